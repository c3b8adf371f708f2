"""Files of the document root are files: an executable .cgi is not run and
an .shtml does not pull in other files or run commands, unless the
configuration file names the patterns of the core's CGI and server-side
includes."""
import os

import pytest

from webharness import Harness, harness_with_conf
from test_pages import get


@pytest.fixture
def root(tmp_path):
    """A root with a CGI program and an include page that reach outside it;
    each leaves a mark when it runs."""
    secret = tmp_path / "outside" / "secret.txt"
    secret.parent.mkdir()
    secret.write_text("TOP-SECRET")
    www = tmp_path / "www"
    www.mkdir()
    cgi = www / "run.cgi"
    cgi.write_text("#!/bin/sh\ntouch %s\nprintf 'Content-Type: text/plain\\r\\n\\r\\nCGI RAN'\n" % (tmp_path / "cgi-ran"))
    os.chmod(str(cgi), 0o755)
    (www / "note.shtml").write_text('<!--#include abspath="%s" -->|<!--#exec "touch %s" -->'
                                    % (secret, tmp_path / "ssi-ran"))
    return tmp_path


def fetch(root, exe=None):
    h = Harness(str(root / "www"), exe=exe)
    try:
        return get(h, "/run.cgi")[3], get(h, "/note.shtml")[3]
    finally:
        h.close()


def test_cgi_and_includes_are_off(root):
    cgi, ssi = fetch(root)
    # Each comes as it is on disk, and nothing ran.
    assert cgi == (root / "www" / "run.cgi").read_bytes() and not (root / "cgi-ran").exists()
    assert ssi == (root / "www" / "note.shtml").read_bytes() and not (root / "ssi-ran").exists()


def test_the_configuration_file_can_turn_them_on(root):
    exe = harness_with_conf(root, "[http_server]\ncgi_pattern = **.cgi$\nssi_pattern = **.shtml$\n")
    cgi, ssi = fetch(root, exe)
    assert cgi == b"CGI RAN" and (root / "cgi-ran").exists()
    assert b"TOP-SECRET" in ssi and (root / "ssi-ran").exists()
