"""Pages published with authentication: HTTP digest against the fixed
passwords file, which the harness finds in a private mount namespace."""
import hashlib
import os
import subprocess

import pytest

from webharness import Harness
from test_pages import get, publish

PASSWORDS = "/opt/kestro/conf/passwords.txt"
REALM = "Password Required"


@pytest.fixture
def passwords(tmp_path):
    """The passwords file as the harness sees it: the harness runs in a
    mount namespace of its own whose /opt is a folder of this test, so no
    other program's file is touched."""
    opt = tmp_path / "opt"
    (opt / "kestro" / "conf").mkdir(parents=True)
    return str(opt) + PASSWORDS[len("/opt"):]


@pytest.fixture
def web(tmp_path, passwords):
    pages = tmp_path / "pages"
    pages.mkdir()
    opt = str(tmp_path / "opt")
    h = Harness(str(tmp_path), prefix=["unshare", "-m", "sh", "-c",
                                       'mount --make-rprivate / && mount --bind "$0" /opt && exec "$@"', opt])
    h.pages = pages
    h.ask("pages " + str(pages), "pages")
    publish(h, "/secret", 'sendResponse("inside");', auth=True)
    yield h
    h.close()


def write_user(path, user, password):
    ha1 = hashlib.md5(("%s:%s:%s" % (user, REALM, password)).encode()).hexdigest()
    with open(path, "w") as f:
        f.write("%s:%s:%s\n" % (user, REALM, ha1))


def curl(web, *args):
    r = subprocess.run(["curl", "-s", "-m", "10", "-o", "-", "-w", "\n%{http_code}"] + list(args) +
                       ["http://127.0.0.1:%d/secret" % web.port], capture_output=True, timeout=30)
    body, _, code = r.stdout.rpartition(b"\n")
    return int(code), body


def test_no_passwords_file_means_no_access(web, passwords):
    st, _, _, body = get(web, "/secret")
    assert st == 503 and b"No users configured" in body and b"inside" not in body
    assert not os.path.exists(passwords)  # nobody made one


def test_digest(web, passwords):
    write_user(passwords, "op", "s3cret")
    c = web.http()
    c.request("GET", "/secret")
    r = c.getresponse()
    challenge = r.getheader("WWW-Authenticate") or ""
    r.read()
    assert r.status == 401 and challenge.startswith("Digest") and 'realm="%s"' % REALM in challenge
    assert curl(web, "--digest", "-u", "op:s3cret") == (200, b"inside")
    assert curl(web, "--digest", "-u", "op:wrong")[0] == 401
    assert curl(web, "--digest", "-u", "other:s3cret")[0] == 401
    # A passwords "file" that cannot be read as one.
    os.remove(passwords)
    os.mkdir(passwords)
    assert curl(web, "--digest", "-u", "op:s3cret")[0] == 401
