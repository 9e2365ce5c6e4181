"""The browser interface in a real headless Chromium: the wall shows one tile per enabled
camera with a picture that changes and the lost camera marked, a click opens the camera
page, a recording plays in its video element through range requests, and a camera whose
stream dies is marked as without a stream. Screenshots of the pages go to web_browser/ in
the test's working folder."""
import os
import sys
import time

from pvs_e2e import check, run, wait_for
from pvs_browser import By, browser, page_errors

import pvs_web  # noqa: E402  (after the skips: it needs the server's environment)

OUT = os.path.join(os.environ.get("PVS_E2E_OUTPUT", os.getcwd()), "web_browser")


def picture(driver, tile):
    """The tile's picture as pixels (a data URL), or None before one arrived."""
    return driver.execute_script("""
        const img = arguments[0].querySelector('img');
        if (!img.complete || !img.naturalWidth) return null;
        const c = document.createElement('canvas');
        c.width = img.naturalWidth; c.height = img.naturalHeight;
        c.getContext('2d').drawImage(img, 0, 0);
        return c.toDataURL();""", tile)


def test(make):
    rig, port, _, folder = pvs_web.start(make)
    h265 = pvs_web.add_h265_recording(folder)
    os.makedirs(OUT, exist_ok=True)
    base = f"http://127.0.0.1:{port}"
    driver = browser(pvs_web.AUTH)
    try:
        driver.get(base + "/")
        tiles = driver.find_elements(By.CSS_SELECTOR, ".tile")
        check([t.get_attribute("data-camera") for t in tiles] == ["Cam1", "Cam2"],
              f"tiles {[t.get_attribute('data-camera') for t in tiles]}")
        cam1, cam2 = tiles
        first = wait_for("Cam1's picture", lambda: picture(driver, cam1), 20)
        wait_for("Cam1's picture to change", lambda: picture(driver, cam1) not in (None, first), 10)
        wait_for("the states from the API",
                 lambda: cam1.find_element(By.CSS_SELECTOR, ".link").text == "на связи", 10)
        check("lost" in cam2.get_attribute("class").split(), "Cam2's tile is not marked lost")
        check("Связь с камерой потеряна" in cam2.text, f"Cam2's tile says {cam2.text!r}")
        check(pvs_web.HOSTILE in cam2.find_element(By.CSS_SELECTOR, ".desc").text,
              "the description is not shown as text")
        check(driver.execute_script("return window.__xss === undefined && "
                                    "!document.querySelector('.desc img')"),
              "markup of a description became an element")
        time.sleep(1)  # for the screenshot: the pictures settle
        driver.save_screenshot(os.path.join(OUT, "wall.png"))

        cam1.click()
        wait_for("the camera page", lambda: driver.current_url.endswith("/camera/Cam1"), 10)
        rows = wait_for("recordings on the page",
                        lambda: driver.find_elements(By.CSS_SELECTOR, "tr.recording"), 15)
        on_disk = [f for f in os.listdir(folder) if f.endswith(".mp4")]
        check(len(rows) == len(on_disk), f"{len(rows)} rows for {len(on_disk)} files")
        if h265:
            # The oldest row: offered for download with a note, not played.
            check(rows[-1].find_elements(By.CSS_SELECTOR, ".h265") and
                  not rows[-1].find_elements(By.TAG_NAME, "button") and
                  rows[-1].find_element(By.LINK_TEXT, "Скачать"), "H.265 row")
            rows = rows[:-1]
        # The older, finished recording of the camera's own (the list is newest first).
        rows[-1].find_element(By.TAG_NAME, "button").click()
        video = driver.find_element(By.TAG_NAME, "video")

        def playing():
            t, state, err = driver.execute_script(
                "const v=arguments[0]; return [v.currentTime, v.readyState, "
                "v.error ? v.error.code + ' ' + v.error.message : null];", video)
            check(err is None, f"the video element failed: {err}")
            return t > 1.5 and state >= 2
        wait_for("the recording to play", playing, 20)
        check(driver.execute_script("return arguments[0].src;", video).startswith(
            base + "/recordings/Cam1/"), "video source")
        wait_for("the live picture", lambda: picture(
            driver, driver.find_element(By.CSS_SELECTOR, ".camera")), 20)
        driver.save_screenshot(os.path.join(OUT, "camera.png"))
        # The page itself logs no error (a blocked resource or a script fault).
        # A live picture may fail at a moment (503) without harm; nothing else may.
        errors = page_errors(driver)
        check(not errors, f"browser errors: {errors}")

        # Cam1's stream dies while its address still answers: its tile says so.
        driver.get(base + "/")
        rig.cameras[0].terminate()
        rig.cameras[0].wait(10)
        cam1 = driver.find_elements(By.CSS_SELECTOR, ".tile")[0]
        wait_for("Cam1's tile marked as without a stream",
                 lambda: "streamlost" in cam1.get_attribute("class").split(), 30)
        check("Нет видеопотока" in cam1.text and
              cam1.find_element(By.CSS_SELECTOR, ".link").text == "нет видеопотока",
              f"Cam1's tile says {cam1.text!r}")
        driver.save_screenshot(os.path.join(OUT, "wall_stream_lost.png"))
    finally:
        driver.quit()
    print("screenshots in", OUT)
    check(rig.stop_server() == 0, "server did not exit 0 on SIGTERM")


sys.exit(run(test))
