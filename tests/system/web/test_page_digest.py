"""Pages published with authentication: HTTP digest against the fixed
passwords file, which the harness finds in a private mount namespace."""
import hashlib
import os
import subprocess
import time

import pytest

import digestclient
from tavexrun import private_opt
from webharness import Harness, harness_with_conf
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
    h = Harness(str(tmp_path), prefix=private_opt(opt))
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


def ask(web, path, auth=None, method="GET", headers=None):
    h = dict(headers or {})
    if auth:
        h["Authorization"] = auth
    c = web.http()
    c.request(method, path, headers=h)
    r = c.getresponse()
    out = (r.status, r.getheader("WWW-Authenticate"), r.read())
    c.close()
    return out


def test_a_captured_login_works_once(web, passwords):
    requests = pytest.importorskip("requests")
    write_user(passwords, "op", "s3cret")
    st, header, _ = ask(web, "/secret")
    assert st == 401
    ch = digestclient.challenge(header)
    captured = digestclient.answer(ch, "GET", "/secret", 1, "op", "s3cret")
    assert ask(web, "/secret", captured)[0::2] == (200, b"inside")
    assert ask(web, "/secret", captured)[0] == 401  # replayed
    other = digestclient.answer(ch, "GET", "/secret?x=1", 2, "op", "s3cret")
    assert ask(web, "/secret?x=2", other)[0] == 401  # sent for another target
    assert ask(web, "/secret?x=1", other)[0] == 200
    # Clients that follow the challenge.
    assert curl(web, "--digest", "-u", "op:s3cret") == (200, b"inside")
    s = requests.Session()
    s.auth = requests.auth.HTTPDigestAuth("op", "s3cret")
    for _ in range(3):
        r = s.get("http://127.0.0.1:%d/secret" % web.port, timeout=10)
        assert (r.status_code, r.content) == (200, b"inside")


def test_a_protected_page_refuses_other_origins(web, passwords):
    write_user(passwords, "op", "s3cret")
    st, header, _ = ask(web, "/secret")
    ch = digestclient.challenge(header)
    own = "http://127.0.0.1:%d" % web.port
    cases = [({"Origin": "http://127.0.0.1:1"}, 403), ({"Referer": "http://evil.example/x"}, 403),
             ({"Origin": "null"}, 403), ({"Sec-Fetch-Site": "cross-site"}, 403),
             ({"Origin": own, "Sec-Fetch-Site": "same-origin"}, 200), ({"Referer": own + "/index.html"}, 200), ({}, 200)]
    for n, (headers, want) in enumerate(cases, 1):
        for method in ("GET", "POST"):
            auth = digestclient.answer(ch, method, "/secret", 2 * n + (method == "POST"), "op", "s3cret")
            st, _, body = ask(web, "/secret", auth, method, dict(headers, Host="127.0.0.1:%d" % web.port))
            assert st == want, (method, headers, body)
            assert (b"inside" in body) == (want == 200)


@pytest.fixture
def short_nonces(tmp_path):
    """A copy of the harness whose configuration file gives nonces 1 s."""
    return harness_with_conf(tmp_path, "[http_server]\nnonce_lifetime_s = 1\n")


def test_nonces_expire_after_their_configured_lifetime(tmp_path, passwords, short_nonces):
    pages = tmp_path / "pages"
    pages.mkdir()
    h = Harness(str(tmp_path), exe=short_nonces,
                prefix=private_opt(tmp_path / "opt"))
    try:
        h.pages = pages
        h.ask("pages " + str(pages), "pages")
        publish(h, "/secret", 'sendResponse("inside");', auth=True)
        write_user(passwords, "op", "s3cret")
        ch = digestclient.challenge(ask(h, "/secret")[1])
        assert ask(h, "/secret", digestclient.answer(ch, "GET", "/secret", 1, "op", "s3cret"))[0] == 200
        time.sleep(1.5)
        st, header, _ = ask(h, "/secret", digestclient.answer(ch, "GET", "/secret", 2, "op", "s3cret"))
        assert st == 401 and digestclient.challenge(header)["stale"] == "true"
        assert curl(h, "--digest", "-u", "op:s3cret") == (200, b"inside")
    finally:
        h.close()
