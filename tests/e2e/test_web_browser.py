"""The browser interface in a real headless Chromium: the wall shows one tile per enabled
camera with a picture that changes and the lost camera marked, a click opens the camera
page, a recording plays in its video element through range requests, and a camera whose
stream dies is marked as without a stream. Screenshots of the pages go to web_browser/ in
the test's working folder."""
import os
import shutil
import sys
import time

from pvs_e2e import SKIP, check, run, wait_for

SYSTEM_PYTHON = "/usr/bin/python3"
try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
except ImportError:
    # Debian's python3-selenium belongs to the system's interpreter; another one on PATH
    # hands over to it.
    if os.path.exists(SYSTEM_PYTHON) and os.path.realpath(sys.executable) != os.path.realpath(
            SYSTEM_PYTHON) and not os.environ.get("PVS_WEB_REEXEC"):
        os.environ["PVS_WEB_REEXEC"] = "1"
        os.execv(SYSTEM_PYTHON, [SYSTEM_PYTHON] + sys.argv)
    print("python3-selenium is not installed; skipping")
    sys.exit(SKIP)

CHROMIUM = shutil.which("chromium")
DRIVER = shutil.which("chromedriver")
if not CHROMIUM or not DRIVER:
    print("chromium or chromium-driver is not installed; skipping")
    sys.exit(SKIP)

import pvs_web  # noqa: E402  (after the skips: it needs the server's environment)

OUT = os.path.join(os.environ.get("PVS_E2E_OUTPUT", os.getcwd()), "web_browser")


def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1280,900", "--autoplay-policy=no-user-gesture-required",
                "--mute-audio", "--no-first-run", "--disable-extensions",
                "--disable-background-networking", "--disable-component-update"):
        options.add_argument(arg)
    return webdriver.Chrome(service=Service(DRIVER), options=options)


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
    driver = browser()
    try:
        # The log-in a browser's prompt would send, on every request of the page.
        driver.execute_cdp_cmd("Network.enable", {})
        driver.execute_cdp_cmd("Network.setExtraHTTPHeaders",
                               {"headers": {"Authorization": pvs_web.AUTH}})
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
        time.sleep(1)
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
        errors = [e for e in driver.get_log("browser") if e.get("level") == "SEVERE" and
                  not ("/live/" in e.get("message", "") and "503" in e.get("message", ""))]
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
