"""The archive as an operator searches it, in a real headless Chromium: the player follows
a file still being written past the length it had when opened, in view, its row marked
and the list's keyboard focus kept; the events page filters the journal and pages through
it; the day timeline plays the right file at the right second from a click, keys and an
alarm's link; the wall's layouts, pages of tiles, fullscreen tile and count of lost cameras.
Screenshots at desktop and phone size go to web_pages/ in the test's working folder."""
import datetime
import json
import os
import sqlite3
import sys
import threading
import time

from pvs_e2e import check, run, wait_for
from pvs_browser import ActionChains, By, Keys, Select, browser, page_errors, viewport

import pvs_web

OUT = os.path.join(os.environ.get("PVS_E2E_OUTPUT", os.getcwd()), "web_pages")
DESKTOP, PHONE = (1920, 1080), (390, 844)


def shot(driver, name, size):
    viewport(driver, *size)
    time.sleep(0.5)  # for the screenshot: pictures and layout settle
    driver.save_screenshot(os.path.join(OUT, f"{name}_{size[0]}x{size[1]}.png"))


def api(port, path):
    status, _, body = pvs_web.request(port, path)
    check(status == 200, f"{path}: {status} {body[:200]!r}")
    return json.loads(body)


class KeepRecording:
    """A new alarm every few seconds while it is on, so the recording goes on growing."""

    def __init__(self, rig):
        self.rig, self.stop = rig, threading.Event()
        self.thread = threading.Thread(target=self.run)

    def run(self):
        while not self.stop.is_set():
            self.rig.sim("set", "TEMP", "20")
            self.stop.wait(1.5)
            self.rig.sim("set", "TEMP", "80")
            self.stop.wait(1.5)

    def __enter__(self):
        self.thread.start()

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


def growing_file(driver, base, folder):
    viewport(driver, *DESKTOP)
    driver.get(base + "/camera/Cam1")
    rows = wait_for("recordings", lambda: driver.find_elements(By.CSS_SELECTOR, "tr.recording"), 15)
    newest = rows[0]
    growing = max(os.listdir(folder), key=lambda f: os.path.getmtime(os.path.join(folder, f)))
    check(newest.get_attribute("data-key") == growing, "the newest row is another file")
    play = newest.find_element(By.TAG_NAME, "button")
    # From the foot of the page, as a long list leaves it: the player comes into view.
    driver.execute_script("window.scrollTo(0, document.body.scrollHeight);"
                          "arguments[0].focus(); arguments[0].click();", play)
    player = driver.find_element(By.ID, "player")
    check(driver.execute_script("const r = arguments[0].getBoundingClientRect();"
                                "return r.height > 0 && r.top >= 0 && r.top < innerHeight;", player),
          "the player is not in view")
    marked = [r.get_attribute("data-key") for r in
              driver.find_elements(By.CSS_SELECTOR, "tr.recording.current")]
    check(marked == [newest.get_attribute("data-key")], f"marked rows {marked}")
    video = driver.find_element(By.TAG_NAME, "video")
    opening = wait_for("the opening length", lambda: driver.execute_script(
        "const v = arguments[0]; return v.readyState >= 1 && isFinite(v.duration) && "
        "v.duration > 0 ? v.duration : null;", video), 20)
    length_cell = newest.find_elements(By.TAG_NAME, "td")[2]
    length_text = length_cell.text
    try:
        wait_for(f"the growing file to play past its opening length {opening:.1f} s",
                 lambda: driver.execute_script("return arguments[0].currentTime;", video) >
                 opening + 3, opening + 40)
    except AssertionError as e:
        raise AssertionError(f"{e}; the video: " + driver.execute_script(
            "const v = arguments[0]; return JSON.stringify([v.currentTime, v.duration, v.ended,"
            " v.paused, v.src, v.error && v.error.message, current]);", video) +
            str([(f, os.path.getsize(os.path.join(folder, f))) for f in os.listdir(folder)]))
    playing = driver.execute_script("return decodeURIComponent(arguments[0].src);", video)
    check(playing.split("?")[0].endswith("/" + newest.get_attribute("data-key")), f"{playing} plays")
    # The list refreshed meanwhile (the file grew) and left the row and its focus alone.
    wait_for("the list to refresh", lambda: length_cell.text != length_text, 15)
    check(driver.execute_script("return document.activeElement === arguments[0];", play),
          "the refresh took the keyboard focus away")
    check("current" in newest.get_attribute("class").split(), "the playing row lost its mark")
    headers = [th.text for th in driver.find_elements(By.CSS_SELECTOR, "#recordings thead th")]
    check(headers[:4] == ["Время", "Часть", "Длительность", "Размер"], f"headers {headers}")
    parts = [r.find_elements(By.TAG_NAME, "td")[1].text for r in
             driver.find_elements(By.CSS_SELECTOR, "tr.recording")]
    check("0" not in parts, f"parts {parts}")
    driver.execute_script("arguments[0].pause();", video)


def events_page(driver, base, port, rig):
    # The recording over and its rows written: the journal holds still.
    rig.wait_tag("REC", 0, 30)
    wait_for("the alarm's end journaled", lambda: [e["kind"] for e in api(
        port, "/api/events?camera=Cam1&limit=1")["events"]] == ["alarm-ended"], 10)
    viewport(driver, *DESKTOP)
    driver.get(base + "/events")
    fields = {n: driver.find_element(By.NAME, n) for n in ("camera", "kind", "day")}
    more = driver.find_element(By.ID, "more")

    def keys():
        return [int(r.get_attribute("data-key")) for r in
                driver.find_elements(By.CSS_SELECTOR, "#events tbody tr")]

    def choose(camera="", kind="", day=""):
        Select(fields["camera"]).select_by_value(camera)
        Select(fields["kind"]).select_by_value(kind)
        driver.execute_script("arguments[0].value = arguments[1];"
                              "arguments[0].dispatchEvent(new Event('change', {bubbles: true}));",
                              fields["day"], day)

    def settled(expected):
        return wait_for(f"{expected} rows", lambda: len(keys()) == expected and keys(), 10)

    newest = api(port, "/api/events?limit=50")["events"]
    check(settled(len(newest))[0] == newest[0]["id"], "the newest row is not first")
    shot(driver, "events", DESKTOP)
    shot(driver, "events", PHONE)
    viewport(driver, *DESKTOP)
    # More rows than a page holds, from an older day, beside the server's own.
    old = datetime.datetime.now() - datetime.timedelta(days=3)
    old_ms = int(old.replace(hour=12, minute=0, second=0).timestamp() * 1000)
    db = os.path.join(rig.dir, "pellmar_video_server.events.sqlite")
    check(os.path.exists(db), "no journal file")
    with sqlite3.connect(db, timeout=10) as c:
        c.executemany("INSERT INTO events(time_ms, camera, kind, detail) VALUES (?, ?, ?, ?)",
                      [(old_ms + i * 1000, "Cam1", "purge", f"{i} файл(ов)") for i in range(120)])
    # Keyset paging: 50, 100, then the last 20, newest first, none twice.
    choose(kind="purge")
    settled(50)
    check(more.is_displayed(), "no 'more' after a full page")
    more.click()
    settled(100)
    more.click()
    got = settled(120)
    check(got == sorted(got, reverse=True) and len(set(got)) == 120, "rows out of order")
    check(not more.is_displayed(), "'more' after the last row")
    # Filters: camera, kind, day; each alarm links to its moment on its camera's timeline.
    alarms = api(port, "/api/events?camera=Cam1&kind=alarm-began")["events"]
    check(len(alarms) >= 2, f"alarms in the journal: {alarms}")
    today = datetime.date.today().isoformat()
    for camera, kind, day, expected in (("Cam1", "alarm-began", "", len(alarms)),
                                        ("Cam1", "alarm-began", today, len(alarms)),
                                        ("Cam1", "purge", old.date().isoformat(), 120),
                                        ("Cam1", "alarm-began", old.date().isoformat(), 0),
                                        ("Cam2", "alarm-began", "", 0)):
        choose(camera, kind, day)
        if expected:
            check(len(settled(min(expected, 50))) == min(expected, 50), "count")
        else:
            wait_for("no rows", lambda: not keys() and driver.find_element(
                By.ID, "note").text == "Событий нет.", 10)
        check(f"kind={kind}" in driver.current_url, f"the filter is not in the address: "
              f"{driver.current_url}")
    choose("Cam1", "alarm-began", "")
    settled(len(alarms))
    kinds = {td.text for td in driver.find_elements(By.CSS_SELECTOR, "#events td.kind")}
    check(kinds == {"тревога"}, f"kinds shown {kinds}")
    link = driver.find_element(By.CSS_SELECTOR, "#events a.moment").get_attribute("href")
    check(f"/camera/Cam1?day={alarms[0]['time'][:10]}&t=" in link, f"alarm link {link}")
    return link, alarms[0]


def timeline(driver, base, port, alarm_link, alarm):
    today = datetime.date.today().isoformat()
    day = api(port, f"/api/cameras/Cam1/timeline?day={today}")
    spans = [r for r in day["recordings"] if not r["growing"]]
    check(len(spans) >= 2, f"finished recordings today: {day['recordings']}")
    first = spans[0]
    start = datetime.datetime.fromisoformat(first["start"]).timestamp()
    viewport(driver, *DESKTOP)
    driver.get(base + "/camera/Cam1")
    bar = driver.find_element(By.ID, "bar")
    wait_for("the day's recordings on the timeline", lambda: len(driver.find_elements(
        By.CSS_SELECTOR, "#bar .tl-span")) == len(day["recordings"]), 15)
    marks = driver.find_elements(By.CSS_SELECTOR, "#bar .tl-mark")
    check(marks and all("тревога: " in m.get_attribute("title") and "TEMP" in m.get_attribute("title")
                        for m in marks), "alarm marks without their reason")
    for size in (DESKTOP, PHONE):
        shot(driver, "timeline_24h", size)
    viewport(driver, *DESKTOP)
    video = driver.find_element(By.TAG_NAME, "video")

    # Every opening of a file counted, so a check waits for the one its action made.
    driver.execute_script("window.opened = 0; arguments[0].addEventListener("
                          "'loadedmetadata', () => ++window.opened);", video)

    def opened():
        return driver.execute_script("return window.opened;")

    def plays(action, expected_s, what):
        before = opened()
        action()
        src, t = wait_for(what, lambda: driver.execute_script(
            "const v = arguments[0]; return window.opened > arguments[1] && v.readyState >= 2 &&"
            " !v.seeking ? [decodeURIComponent(v.src).split('?')[0], v.currentTime] : null;",
            video, before), 20)
        check(src.endswith("/" + first["file"]) and abs(t - expected_s) < 2,
              f"{what}: {src} at {t:.2f} s, not {first['file']} at {expected_s:.2f} s")

    def cursor():
        return int(bar.get_attribute("aria-valuenow"))

    # Blocks too narrow to hit at 24 hours: a click beside them plays one.
    block = f"#bar .tl-span[data-file='{first['file']}']"
    ActionChains(driver).move_to_element(driver.find_element(By.CSS_SELECTOR, block)).click().perform()
    wait_for("a block marked as playing", lambda: driver.find_elements(
        By.CSS_SELECTOR, "#bar .tl-span.current"), 10)
    # Ten minutes across the bar: a point is a fraction of a second.
    for _ in range(3):
        driver.find_element(By.ID, "zoomin").click()
    check(driver.find_element(By.ID, "zoom").text == "10 мин", "zoom")
    into = 3.5
    view_from, view_to, width = driver.execute_script(
        "return [viewFrom, viewTo, arguments[0].getBoundingClientRect().width];", bar)
    x = ((start + into) * 1000 - view_from) / (view_to - view_from) * width
    plays(lambda: ActionChains(driver).move_to_element_with_offset(
        bar, int(x - width / 2), 0).click().perform(), into + first["offset"],
        "a click on the timeline to play its second")
    link = driver.find_element(By.ID, "export").get_attribute("href")
    check(link.startswith(base + "/export/Cam1?from="), f"export link {link}")
    for size in (DESKTOP, PHONE):
        shot(driver, "timeline_10min", size)
    viewport(driver, *DESKTOP)
    # Keys: space pauses; the cursor goes back before the file; space plays from its start.
    bar.send_keys(" ")
    wait_for("space to pause", lambda: driver.execute_script("return arguments[0].paused;", video), 5)
    was = cursor()
    bar.send_keys(Keys.ARROW_LEFT)
    check(cursor() == was - 10, f"the cursor moved from {was} to {cursor()}")
    plays(lambda: bar.send_keys(" "), first["offset"],
          "space to play the next recording from its start")
    # An alarm mark tapped: its reason, and the recording it began.
    mark = driver.find_element(By.CSS_SELECTOR, "#bar .tl-mark")
    ActionChains(driver).move_to_element(mark).click().perform()
    info = driver.find_element(By.ID, "tlinfo")
    wait_for("the alarm's reason", lambda: "тревога: " in info.text and "TEMP" in info.text, 5)
    # Other days, and back.
    driver.find_element(By.ID, "prevday").click()
    wait_for("the day before", lambda: "day=" + (datetime.date.today() - datetime.timedelta(
        days=1)).isoformat() in driver.current_url and not driver.find_elements(
        By.CSS_SELECTOR, "#bar .tl-span") and info.text == "За этот день записей нет.", 10)
    driver.find_element(By.ID, "nextday").click()
    wait_for("today again", lambda: len(driver.find_elements(By.CSS_SELECTOR, "#bar .tl-span")) ==
             len(day["recordings"]), 10)
    # From the events page: that moment, its reason and its recording.
    driver.get(alarm_link)
    bar = driver.find_element(By.ID, "bar")
    wait_for("the alarm's moment", lambda: driver.find_element(By.ID, "cursor").text ==
             alarm["time"][11:19], 15)
    info = driver.find_element(By.ID, "tlinfo")
    check(alarm["detail"] in info.text, f"the timeline says {info.text!r}")
    video = driver.find_element(By.TAG_NAME, "video")
    wait_for("its recording to play", lambda: driver.execute_script(
        "return arguments[0].readyState >= 2;", video), 20)


def wall(driver, base):
    viewport(driver, *DESKTOP)
    driver.execute_script("localStorage.clear();")
    driver.get(base + "/")

    def layout():
        pressed = driver.find_elements(By.CSS_SELECTOR, ".layouts button[aria-pressed=true]")
        return pressed[0].text if len(pressed) == 1 else None

    def shown():
        return [t.get_attribute("data-camera") for t in
                driver.find_elements(By.CSS_SELECTOR, ".tile") if t.is_displayed()]

    def width(name):
        return driver.execute_script(
            "return document.querySelector(`.tile[data-camera=${arguments[0]}]`)"
            ".getBoundingClientRect().width;", name)

    # Two cameras: the smallest layout that shows both.
    check(layout() == "2×2", f"first layout {layout()}")
    count = driver.find_element(By.ID, "count")
    wait_for("the count of lost cameras", lambda: count.text == "камер: 2 · без связи: 1", 10)
    cam2 = driver.find_element(By.CSS_SELECTOR, ".tile[data-camera=Cam2]")
    wait_for("since when Cam2 is lost",
             lambda: cam2.find_element(By.CSS_SELECTOR, ".lostlink .since").text.startswith("с "), 10)
    wait_for("Cam1's picture", lambda: driver.execute_script(
        "return document.querySelector('.tile img').naturalWidth > 0;"), 20)
    for size in (DESKTOP, PHONE):
        shot(driver, "wall_2x2", size)
    viewport(driver, *DESKTOP)
    for name, columns in (("3×3", 3), ("4×4", 4), ("2×2", 2)):
        driver.find_element(By.XPATH, f"//div[@class='layouts']/button[.='{name}']").click()
        expected = (1920 - 32 - (columns - 1) * 12) / columns
        check(abs(width("Cam1") - expected) < 6, f"{name}: tile {width('Cam1')} px, not {expected}")
        if name != "2×2":
            for size in (DESKTOP, PHONE):
                shot(driver, "wall_" + name.replace("×", "x"), size)
            viewport(driver, *DESKTOP)
    # One at a time: a page per camera; the layout is remembered.
    driver.find_element(By.XPATH, "//div[@class='layouts']/button[.='1']").click()
    check(shown() == ["Cam1"], f"layout 1 shows {shown()}")
    driver.find_element(By.ID, "wallnext").click()
    check(shown() == ["Cam2"], f"its next page shows {shown()}")
    for size in (DESKTOP, PHONE):
        shot(driver, "wall_1", size)
    viewport(driver, *DESKTOP)
    driver.refresh()
    check(layout() == "1" and shown() == ["Cam1"], f"after a reload: {layout()} {shown()}")
    # A tile to fullscreen and back.
    driver.find_element(By.XPATH, "//div[@class='layouts']/button[.='2×2']").click()
    tile = driver.find_element(By.CSS_SELECTOR, ".tile[data-camera=Cam1]")
    before = tile.rect
    tile.find_element(By.CSS_SELECTOR, ".expand").click()
    wait_for("the tile to fill the screen", lambda: driver.execute_script(
        "const r = arguments[0].getBoundingClientRect();"
        "return r.left === 0 && r.top === 0 && r.width === innerWidth && r.height === innerHeight"
        " && document.fullscreenElement === arguments[0];", tile), 5)
    shot(driver, "wall_fullscreen", DESKTOP)
    tile.find_element(By.CSS_SELECTOR, ".expand").click()
    wait_for("the tile back in the wall", lambda: not driver.execute_script(
        "return document.fullscreenElement;") and tile.rect == before, 5)


def test(make):
    rig, port, _, folder = pvs_web.start(make)
    os.makedirs(OUT, exist_ok=True)
    base = f"http://127.0.0.1:{port}"
    driver = None
    try:
        with KeepRecording(rig):
            driver = browser(pvs_web.AUTH)
            growing_file(driver, base, folder)
        alarm_link, alarm = events_page(driver, base, port, rig)
        timeline(driver, base, port, alarm_link, alarm)
        wall(driver, base)
        errors = page_errors(driver)
        check(not errors, f"browser errors: {errors}")
    finally:
        if driver:
            driver.quit()
    print("screenshots in", OUT)
    check(rig.stop_server() == 0, "server did not exit 0 on SIGTERM")


sys.exit(run(test))
