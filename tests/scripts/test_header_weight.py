"""The DSP and state-machine headers are included by most of the program:
the linear-algebra and JSON libraries, slow to parse, stay in the files that
use them instead of reaching every file through these headers."""
import concurrent.futures
import glob
import os
import subprocess

from buildutil import SOURCE

# Parts of an included file's path that mark a heavy library (the JSON
# library's forward declarations are light and allowed).
HEAVY = ("/eigen3/", "/nlohmann/json.hpp")


def included_files(header):
    """Every file the compiler opens for the header alone, or the error."""
    r = subprocess.run(["c++", "-std=c++17", "-fsyntax-only", "-H", "-x", "c++", "-I", SOURCE, header],
                       capture_output=True, text=True, timeout=300)
    if r.returncode != 0:
        return None, r.stderr
    return [line.lstrip(".").strip() for line in r.stderr.splitlines() if line.startswith(".")], ""


def heavy_includes(headers):
    found = {}
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        for header, (files, err) in zip(headers, pool.map(included_files, headers)):
            rel = os.path.relpath(header, SOURCE)
            if files is None:
                found[rel] = ["does not compile alone: " + err[:300]]
                continue
            heavy = sorted({f for f in files if any(h in f for h in HEAVY)})
            if heavy:
                found[rel] = heavy[:3]
    return found


def test_dsp_and_fsm_headers_leave_linear_algebra_and_json_out():
    headers = sorted(glob.glob(os.path.join(SOURCE, "dsp", "*.h")) + glob.glob(os.path.join(SOURCE, "fsm", "*.h")))
    assert len(headers) > 10
    found = heavy_includes(headers)
    assert not found, "headers that pull a heavy library in:\n" + "\n".join(
        "%s: %s" % (h, ", ".join(f)) for h, f in sorted(found.items()))


def test_scan_sees_a_heavy_library_through_another_header(tmp_path):
    (tmp_path / "inner.h").write_text("#pragma once\n#include <nlohmann/json.hpp>\n")
    (tmp_path / "outer.h").write_text('#pragma once\n#include "inner.h"\n')
    (tmp_path / "light.h").write_text("#pragma once\n#include <nlohmann/json_fwd.hpp>\n#include <vector>\n")
    found = heavy_includes([str(tmp_path / "outer.h"), str(tmp_path / "light.h")])
    assert list(found) == [os.path.relpath(str(tmp_path / "outer.h"), SOURCE)], found
