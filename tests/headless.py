"""Headless Chromium for browser tests (python3-selenium driving Debian's
chromium through its chromedriver)."""
import pytest


def chrome(profile, extra=()):
    """A headless Chromium with its profile in the folder `profile` and the
    extra command-line arguments; the caller quits it. Skips the test when
    selenium is missing."""
    webdriver = pytest.importorskip("selenium.webdriver")
    from selenium.webdriver.chrome.service import Service
    opts = webdriver.ChromeOptions()
    opts.binary_location = "/usr/bin/chromium"
    for a in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
              "--user-data-dir=%s" % profile) + tuple(extra):
        opts.add_argument(a)
    d = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
    d.set_page_load_timeout(30)
    return d
