"""A real headless Chromium for the page tests (Debian's chromium, chromium-driver and
python3-selenium). Importing this module skips the test when one of them is missing."""
import os
import shutil
import sys

from pvs_e2e import SKIP

SYSTEM_PYTHON = "/usr/bin/python3"
try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.action_chains import ActionChains  # noqa: F401  (for the tests)
    from selenium.webdriver.common.by import By  # noqa: F401
    from selenium.webdriver.common.keys import Keys  # noqa: F401
    from selenium.webdriver.support.ui import Select  # noqa: F401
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


def browser(auth=None, size=(1280, 900)):
    """Headless Chromium; auth: an Authorization header sent with every request, as the
    browser's log-in prompt would."""
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                f"--window-size={size[0]},{size[1]}",
                "--autoplay-policy=no-user-gesture-required",
                "--mute-audio", "--no-first-run", "--disable-extensions",
                "--disable-background-networking", "--disable-component-update"):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(DRIVER), options=options)
    if auth:
        driver.execute_cdp_cmd("Network.enable", {})
        driver.execute_cdp_cmd("Network.setExtraHTTPHeaders", {"headers": {"Authorization": auth}})
    return driver


def viewport(driver, width, height):
    """The page's viewport as a desktop (wide) or a phone (narrow, touch) shows it."""
    phone = width < 600
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
        "width": width, "height": height, "deviceScaleFactor": 1, "mobile": phone})
    driver.execute_cdp_cmd("Emulation.setTouchEmulationEnabled", {"enabled": phone})


def page_errors(driver):
    """SEVERE lines of the page's console, but a live picture that failed for a moment (503)."""
    return [e for e in driver.get_log("browser") if e.get("level") == "SEVERE" and
            not ("/live/" in e.get("message", "") and "503" in e.get("message", ""))]
