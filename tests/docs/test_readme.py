"""The README a user reads first: short enough to be read, with the detail
in docs/ pages it links, which the install puts beside it."""
import os
import re
import shutil
import subprocess
import tempfile

from tavexrun import TAVEX

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.path.dirname(os.path.dirname(os.path.abspath(TAVEX)))
MAX_LINES = 450


def local_links(path):
    """The targets of a page's links inside the tree (no URLs, no anchors)."""
    text = open(path, encoding="utf-8").read()
    targets = []
    for target in re.findall(r"\]\(([^)\s]+)\)", text):
        target = target.split("#")[0]
        if target and not re.match(r"^[a-z]+:", target):
            targets.append(target)
    return targets


def test_the_readme_is_short_and_its_pages_exist_and_are_installed():
    readme = os.path.join(ROOT, "README.md")
    lines = open(readme, encoding="utf-8").read().count("\n")
    assert lines <= MAX_LINES, "README.md has %d lines" % lines
    links = local_links(readme)
    pages = sorted({l for l in links if l.startswith("docs/")})
    # The web server's places and the service's details live on pages of their own.
    assert {"docs/WEB.md", "docs/SERVICE.md"} <= set(pages), pages
    assert [p for p in pages if not os.path.isfile(os.path.join(ROOT, p))] == []
    prefix = tempfile.mkdtemp(prefix="tavex-readme-")
    try:
        r = subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], capture_output=True, text=True,
                           timeout=300)
        assert r.returncode == 0, r.stdout + r.stderr
        doc = os.path.join(prefix, "share/doc/tavex")
        missing = [p for p in ["README.md"] + pages if not os.path.isfile(os.path.join(doc, p))]
        assert missing == []
        # Each page's own links lead to installed files too (the README, its
        # anchors' page).
        broken = [(p, t) for p in ["README.md"] + pages for t in local_links(os.path.join(doc, p))
                  if not os.path.exists(os.path.normpath(os.path.join(doc, os.path.dirname(p), t)))]
        assert broken == []
    finally:
        shutil.rmtree(prefix, ignore_errors=True)
