"""Headless Chromium for browser tests (python3-selenium driving Debian's
chromium through its chromedriver)."""
import os
import shlex
import subprocess

import pytest

from namespaces import need_private_mounts

# Runs "$@" in a private mount namespace where the file "$0" is
# /etc/resolv.conf; the machine's own file stays as it is.
_RESOLV_NAMESPACE = ('mount --make-rprivate / && mount --bind "$0" /etc/resolv.conf && exec "$@"')


def _namespace_command():
    # Root makes the mount namespace itself; anyone else in a user namespace
    # of their own, as its root.
    return ["unshare", "-m"] if os.geteuid() == 0 else ["unshare", "-rm"]


def private_resolv_conf(resolv_conf):
    """The command prefix that runs a program with resolv_conf as its
    /etc/resolv.conf; skips the test, with the reason, where this machine
    cannot make such a namespace."""
    need_private_mounts(as_user=os.geteuid() != 0)
    prefix = _namespace_command() + ["sh", "-c", _RESOLV_NAMESPACE, str(resolv_conf)]
    with open(resolv_conf) as f:
        want = f.read()
    try:
        got = subprocess.run(prefix + ["cat", "/etc/resolv.conf"], capture_output=True, text=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired) as e:
        pytest.skip("no private mount namespace for /etc/resolv.conf here: %s" % e)
    if got.returncode != 0 or got.stdout != want:
        pytest.skip("no private mount namespace for /etc/resolv.conf here (%s): %s"
                    % (" ".join(prefix[:2]), (got.stderr.strip() or "the file read differs")[:200]))
    return prefix


def chrome(profile, extra=(), resolv_conf=None):
    """A headless Chromium with its profile in the folder `profile` and the
    extra command-line arguments; the caller quits it. With resolv_conf
    (a file), chromedriver and so Chromium read it as /etc/resolv.conf.
    Skips the test when selenium is missing, or when resolv_conf cannot be
    put in place."""
    webdriver = pytest.importorskip("selenium.webdriver")
    from selenium.webdriver.chrome.service import Service
    opts = webdriver.ChromeOptions()
    opts.binary_location = "/usr/bin/chromium"
    for a in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
              "--user-data-dir=%s" % profile) + tuple(extra):
        opts.add_argument(a)
    driver = "/usr/bin/chromedriver"
    if resolv_conf is not None:
        # Selenium starts one executable: a script that execs chromedriver
        # through the namespace, so stopping it stops chromedriver.
        prefix = private_resolv_conf(resolv_conf)
        driver = str(profile) + "-chromedriver.sh"
        with open(driver, "w") as f:
            f.write('#!/bin/sh\nexec %s /usr/bin/chromedriver "$@"\n' % shlex.join(prefix))
        os.chmod(driver, 0o755)
    d = webdriver.Chrome(service=Service(driver), options=opts)
    d.set_page_load_timeout(30)
    return d
