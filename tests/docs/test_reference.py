"""The scripting reference (docs/REFERENCE.md) against what a script can
reach. The program itself is asked: a task walks its global object, each
class's prototype and each module object, and a page script of the web
server does the same in its own heap. Every name found must have an entry
(a "### " heading naming it), and every entry must name something found,
so a method added to a class without an entry, or an entry left for a
method that went, fails here by name. The template functions are checked
against the table of the template engine the same way both ways."""
import http.client
import json
import os
import re
import shutil
import subprocess
import tempfile

from tavexrun import TAVEX, free_port, run_ok, stop, wait_until, write_file

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
REFERENCE = os.path.join(ROOT, "docs", "REFERENCE.md")
TEMPLATE_TABLE = os.path.join(ROOT, "system", "web", "template_builtins.cpp")

# What the heap shows: "name" for a global that is no object, "Class" and
# "Class.method" for a constructor and its prototype's methods, "Module" and
# "Module.member" for an object. A constructor's own length, name and
# prototype are the language's.
WALK = r"""
function walk(G) {
    var out = [];
    Object.getOwnPropertyNames(G).forEach(function (name) {
        var v = G[name];
        out.push(name);
        if (typeof v === 'function' && v.prototype && typeof v.prototype === 'object') {
            Object.getOwnPropertyNames(v).forEach(function (k) {
                if (k !== 'length' && k !== 'name' && k !== 'prototype') out.push(name + '.' + k);
            });
            Object.getOwnPropertyNames(v.prototype).forEach(function (k) {
                if (k !== 'constructor') out.push(name + '.' + k);
            });
        } else if (v !== null && typeof v === 'object') {
            Object.getOwnPropertyNames(v).forEach(function (k) { out.push(name + '.' + k); });
        }
    });
    return out;
}
"""

# Inside a function of its own: the probe adds no global.
TASK_PROBE = "(function (G) {" + WALK + "print('SURFACE ' + JSON.stringify(walk(G)));\n})(this);\n"
PAGE_PROBE = ("(function (G) {" + WALK +
              "sendHeader('application/json'); sendResponse(JSON.stringify(walk(G)));\n})(this);\n")
PAGE_BOOT = """
var w = new WebServer("surface");
w.addHandler("/surface", "page.js");
print("READY");
w.start();
"""

NAME = re.compile(r"^(\*|[A-Za-z_$][\w$]*)(\.[A-Za-z_$][\w$]*)?$")


def task_surface():
    r = run_ok(TASK_PROBE, timeout=120)
    line = [l for l in r.lines() if l.startswith("SURFACE ")][0]
    return set(json.loads(line[len("SURFACE "):]))


def page_surface():
    folder = tempfile.mkdtemp(prefix="tavex-ref-")
    port = free_port()
    write_file(folder, "boot.js", PAGE_BOOT)
    write_file(folder, "page.js", PAGE_PROBE)
    proc = subprocess.Popen([TAVEX, "-w", "-p", str(port), "-f", "boot.js"], cwd=folder,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        answer = [None]

        def fetch():
            try:
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
                c.request("GET", "/surface")
                r = c.getresponse()
                body = r.read().decode()
                c.close()
            except (OSError, http.client.HTTPException):
                return False
            if r.status == 200:
                answer[0] = body
            return r.status == 200

        assert wait_until(fetch, 60), "the page script never answered"
        return set(json.loads(answer[0]))
    finally:
        stop(proc)
        shutil.rmtree(folder, ignore_errors=True)


def reference_text():
    with open(REFERENCE, encoding="utf-8") as f:
        return f.read()


def entries(text):
    """{name: body} of every "### " heading; a heading may name several."""
    found, bad = {}, []
    parts = re.split(r"^### (.*)$", text, flags=re.M)
    for heading, body in zip(parts[1::2], parts[2::2]):
        body = re.split(r"^#{1,3} ", body, maxsplit=1, flags=re.M)[0]
        for name in (n.strip() for n in heading.split(",")):
            if not NAME.match(name):
                bad.append(heading)
            elif name in found:
                bad.append(heading + " (twice)")
            else:
                found[name] = body
    return found, bad


def standard_globals(text):
    """The language's own globals, listed on the reference's one line
    "Standard globals: `a`, `b`, ..."."""
    line = [l for l in text.splitlines() if l.startswith("Standard globals:")]
    assert len(line) == 1, "the reference needs one line 'Standard globals: ...'"
    return set(re.findall(r"`([^`]+)`", line[0]))


def covered(name, documented, standard):
    if name in documented or name.split(".")[0] in standard:
        return True
    # "*.member": a member every module has (FLAG_VERSION).
    return "." in name and "*." + name.split(".", 1)[1] in documented


def test_every_reachable_name_has_an_entry_and_every_entry_is_reachable():
    text = reference_text()
    documented, bad = entries(text)
    assert not bad, "headings that name no script name: %s" % bad
    standard = standard_globals(text)
    surface = task_surface() | page_surface()
    missing = sorted(n for n in surface if not covered(n, documented, standard))
    assert not missing, "reachable but not in docs/REFERENCE.md: %s" % ", ".join(missing)
    unmatched = [n for n in documented if not n.startswith("*.") and n not in surface]
    unmatched += [n for n in documented
                  if n.startswith("*.") and not any(s.endswith(n[1:]) for s in surface)]
    unmatched += [n for n in standard if n not in surface]
    assert not unmatched, "in docs/REFERENCE.md but not reachable: %s" % ", ".join(sorted(unmatched))


def test_every_entry_gives_its_call_form():
    """A function's or method's entry shows it called, `name(` in a code
    span; a class's `new Class(`; anything else its name in one."""
    documented, _ = entries(reference_text())
    without = []
    for name, body in documented.items():
        last = name.split(".")[-1]
        spans = re.findall(r"`([^`]*)`", body)
        if "." not in name and name[:1].isupper() and any("new " + name + "(" in s for s in spans):
            continue
        if any(re.search(r"(^|[^\w$])" + re.escape(last) + r"\(", s) for s in spans):
            continue
        if any(re.search(r"(^|[^\w$])" + re.escape(last) + r"($|[^\w$])", s) for s in spans):
            continue
        without.append(name)
    assert not without, "entries without their call form: %s" % ", ".join(sorted(without))


def test_template_functions_match_the_engine():
    with open(TEMPLATE_TABLE, encoding="utf-8") as f:
        engine = set(re.findall(r'^\s*\{"(\w+)", \d+, \d+, (?:true|false), fn\w+\},', f.read(), flags=re.M))
    assert len(engine) > 20, "the template engine's function table was not found"
    text = reference_text()
    section = text.split("\n## ")
    tpl = [s for s in section if re.match(r"(\d+\. )?Templates\n", s)]
    assert len(tpl) == 1, "the reference needs one section '## N. Templates'"
    documented = set(re.findall(r"^\| `(\w+)\(", tpl[0], flags=re.M))
    assert documented == engine, "template functions: not documented %s, documented but unknown %s" % (
        sorted(engine - documented), sorted(documented - engine))


def anchor(heading):
    """The anchor a Markdown renderer gives a heading (GitHub's form)."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def test_links_reach_headings_and_the_index_lists_every_entry():
    text = reference_text()
    anchors = {anchor(h) for h in re.findall(r"^#{2,3} (.*)$", text, flags=re.M)}
    broken = sorted(set(re.findall(r"\]\(#([^)]+)\)", text)) - anchors)
    assert not broken, "links to no heading: %s" % ", ".join(broken)
    index = text.split("\n## ")
    index = [s for s in index if re.match(r"(\d+\. )?Index of names\n", s)]
    assert len(index) == 1, "the reference needs one section '## N. Index of names'"
    listed = set(re.findall(r"\[`([^`]+)`\]\(#", index[0]))
    documented, _ = entries(text)
    assert listed == set(documented), "index: missing %s, unknown %s" % (
        sorted(set(documented) - listed), sorted(listed - set(documented)))
    see_also = re.findall(r"^See also: (.*)$", text, flags=re.M)
    assert len(see_also) > 20, "the entries that work together link each other ('See also: ...')"
