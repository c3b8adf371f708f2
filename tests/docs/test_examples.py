"""The reference's examples, run. Every example in docs/REFERENCE.md is a
```js block followed by a line "Output:" and a ```text block: the test runs
the block as a boot script (tavex -f boot.js) in a folder of its own that
holds the examples' recordings (examples/data, linked), with the SoapySDR
test module on SOAPY_SDR_PLUGIN_PATH, and compares what the program says
after its start-up lines (standard output and error, empty lines, colours
and the closing "No running task, ending." left out) with the text block,
as Python's doctest does. The console's lines ("(boot:0)> ...") go through
a thread of their own, so they are compared in their order among
themselves, and the program's other lines (warnings, errors) among
themselves. In the text block a line "..." stands for any lines, and "..."
inside a line for any text. A difference fails, naming the example by its
heading and showing both texts."""
import concurrent.futures
import os
import re
import shutil
import subprocess
import tempfile

from tavexrun import TAVEX, time_bound_ms

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
REFERENCE = os.path.join(ROOT, "docs", "REFERENCE.md")
DATA = os.path.join(ROOT, "examples", "data")

EXAMPLE = re.compile(r"^```js\n(.*?)^```\nOutput:\n```text\n(.*?)^```$", re.M | re.S)
CONSOLE = re.compile(r"^\([\w.-]+:\d+\)> ")
COLOUR = re.compile(r"\x1b\[[0-9;]*m")


def examples():
    """[(heading, line, code, expected)] in the reference's order."""
    with open(REFERENCE, encoding="utf-8") as f:
        text = f.read()
    found = []
    for m in EXAMPLE.finditer(text):
        before = text[:m.start()]
        heading = re.findall(r"^#{2,3} (.*)$", before, flags=re.M)
        found.append((heading[-1] if heading else "?", before.count("\n") + 1, m.group(1), m.group(2)))
    return found


def unmarked_blocks():
    """```js blocks without an Output: block after them: an example that
    shows nothing checks nothing."""
    with open(REFERENCE, encoding="utf-8") as f:
        text = f.read()
    starts = {m.start() for m in EXAMPLE.finditer(text)}
    return [text[:m.start()].count("\n") + 1 for m in re.finditer(r"^```js$", text, flags=re.M)
            if m.start() not in starts]


def line_matches(want, got):
    parts = [re.escape(p) for p in want.split("...")]
    return re.fullmatch(".*".join(parts), got) is not None


def output_matches(want, got):
    """doctest's ELLIPSIS: a "..." line takes any lines (none too)."""
    if not want:
        return not got
    if want[0] == "...":
        return any(output_matches(want[1:], got[i:]) for i in range(len(got) + 1))
    return bool(got) and line_matches(want[0], got[0]) and output_matches(want[1:], got[1:])


def same_output(want, got):
    """The console's lines in their order, and the others in theirs."""
    def console(lines, yes):
        return [l for l in lines if l == "..." or bool(CONSOLE.match(l)) == yes]
    return all(output_matches(console(want, yes), console(got, yes)) for yes in (True, False))


def run_example(code):
    folder = tempfile.mkdtemp(prefix="tavex-doc-")
    try:
        for name in os.listdir(DATA):
            os.symlink(os.path.abspath(os.path.join(DATA, name)), os.path.join(folder, name))
        with open(os.path.join(folder, "boot.js"), "w") as f:
            f.write(code)
        try:
            p = subprocess.run([TAVEX, "-f", "boot.js"], cwd=folder, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True, errors="replace",
                               timeout=time_bound_ms(30000) / 1000)
            said = p.stdout
        except subprocess.TimeoutExpired as e:
            said = (e.output or b"").decode(errors="replace") + "\n(did not end in time)"
        lines = said.splitlines()
        boot = [i for i, l in enumerate(lines) if l.startswith("[INFO] Booting with file")]
        lines = lines[boot[0] + 1:] if boot else lines
        return [COLOUR.sub("", l).rstrip() for l in lines if l.strip() and l != "No running task, ending."]
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def test_every_js_block_shows_its_output():
    assert not unmarked_blocks(), "```js blocks with no Output: block after them, lines %s" % unmarked_blocks()


def test_every_example_prints_what_the_reference_shows():
    found = examples()
    assert len(found) > 30, "the reference's examples were not found"
    # Each example is a program of its own: a few at a time keep the whole
    # run short on two cores.
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        outputs = list(pool.map(lambda e: run_example(e[2]), found))
    wrong = []
    for (heading, line, code, expected), got in zip(found, outputs):
        want = expected.splitlines()
        if not same_output(want, got):
            wrong.append("%s (line %d)\n--- the reference shows:\n%s\n--- the program said:\n%s"
                         % (heading, line, "\n".join(want), "\n".join(got)))
    assert not wrong, "%d of %d examples differ:\n\n%s" % (len(wrong), len(found), "\n\n".join(wrong))
