"""Layers only look down: each folder includes its own headers and those of
the folders below it, never the script runtime, the web side or the program."""
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]

# folder -> the project folders its files may include. A sub-folder named
# here is a layer of its own: base/ may not include base/messaging/ (only
# what passes messages links the broker client), nor may what builds on base.
ALLOWED = {
    "base": {"base"},
    "base/messaging": {"base", "base/messaging"},
    "dsp": {"base", "dsp"},
    "decoders": {"base", "dsp", "decoders"},
    "radio": {"base", "dsp", "radio"},
    "orbit": {"base", "orbit"},
    "gfx": {"gfx"},
    "fsm": {"base", "fsm"},
    "io": {"base", "io"},
    # The HTTP server wrapper stands on the foundation alone.
    "system": {"base", "system"},
    # The web side serves the runtime's tasks, streams and images; it names
    # no script class, no plug-in and not the program.
    "system/web": {"base", "base/messaging", "dsp", "radio", "gfx", "js", "system", "system/web"},
    # The script classes translate between the runtime and every layer below,
    # the web side included (they publish pages and topics).
    "objects": {"base", "dsp", "decoders", "radio", "orbit", "gfx", "io", "fsm", "js", "system", "system/web",
                "objects"},
    # Plug-ins reach the runtime and, through the value-exchange tools, the
    # sample blocks, queues, mailboxes and the FFT guard.
    "plugins": {"base", "base/messaging", "dsp", "radio", "js", "objects", "plugins"},
    # The program links them all.
    "app": {"base", "base/messaging", "dsp", "decoders", "radio", "orbit", "gfx", "fsm", "io", "js", "objects",
            "plugins", "system", "system/web", "app"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def layer_of(name):
    """The deepest folder of ALLOWED holding the file name (a path below the
    project root), else its top folder."""
    parts = name.split("/")[:-1]
    for n in range(len(parts), 0, -1):
        folder = "/".join(parts[:n])
        if folder in ALLOWED:
            return folder
    return parts[0] if parts else ""


def project_includes(path):
    for name in INCLUDE.findall(path.read_text(errors="replace")):
        top = name.split("/", 1)[0]
        if "/" in name and (ROOT / top).is_dir():
            yield name, layer_of(name)


@pytest.mark.parametrize("folder", sorted(ALLOWED))
def test_folder_includes_only_what_lies_below(folder):
    bad = []
    for path in sorted((ROOT / folder).rglob("*")):
        if path.suffix not in (".h", ".cpp", ".c", ".hpp"):
            continue
        if layer_of(path.relative_to(ROOT).as_posix()) != folder:
            continue  # a sub-folder with its own rule
        for name, layer in project_includes(path):
            if layer not in ALLOWED[folder]:
                bad.append(f"{path.relative_to(ROOT)} includes {name}")
    assert not bad, "\n".join(bad)


# The script runtime (js/) stands on the layers below;
# the script classes of objects/, the plug-in side and the web side install
# themselves into it.
RUNTIME_FORBIDS = ("objects/", "plugins/", "system/", "app/")


def test_runtime_names_no_script_class_web_side_or_program():
    bad = []
    for path in sorted((ROOT / "js").rglob("*")):
        if path.suffix not in (".h", ".cpp", ".c", ".hpp"):
            continue
        for name, _ in project_includes(path):
            if name.startswith(RUNTIME_FORBIDS):
                bad.append(f"{path.relative_to(ROOT)} includes {name}")
    assert not bad, "\n".join(bad)


# Only the program and the plug-in side (beside tests and benchmarks) name a
# script class; the runtime reaches them through the classes they install.
OBJECTS_USERS = ("app", "plugins", "objects")
PRODUCT = ("base", "dsp", "decoders", "radio", "orbit", "gfx", "fsm", "io", "js", "system", "objects", "plugins",
           "app")


def test_only_the_program_and_plugins_include_script_classes():
    bad = []
    for folder in PRODUCT:
        for path in sorted((ROOT / folder).rglob("*")):
            rel = path.relative_to(ROOT).as_posix()
            if path.suffix not in (".h", ".cpp", ".c", ".hpp") or rel.startswith(OBJECTS_USERS):
                continue
            for name, layer in project_includes(path):
                if layer == "objects":
                    bad.append(f"{rel} includes {name}")
    assert not bad, "\n".join(bad)


def test_the_check_sees_a_bad_include(tmp_path):
    f = tmp_path / "x.cpp"
    f.write_text('#include "js/jstask.h"\n#include <vector>\n#include "dsp/ddc.h"\n'
                 '#include "base/messaging/mailbox.h"\n#include "objects/iqdata.h"\n')
    assert [layer for _, layer in project_includes(f)] == ["js", "dsp", "base/messaging", "objects"]


# The server wrapper stacks straight: a request body, the pool of places, the
# request that owns both, the server that routes requests. Each file pair
# (name.h, name.cpp) includes only the pairs below it.
WRAPPER_STACK = ["civet_guard", "civet_sockets", "chunk_ext_filter", "civet_chunk_hook", "civet_accepts", "civet_frames", "civet_body", "civet_workers", "civet_request", "civetserver"]


def unit_includes(folder):
    """Per file stem of the folder: the stems of the folder its .h and .cpp include."""
    units = {}
    for path in sorted((ROOT / folder).glob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        mine = units.setdefault(path.stem, set())
        for name, _ in project_includes(path):
            if name.startswith(folder + "/") and "/" not in name[len(folder) + 1:]:
                stem = pathlib.Path(name).stem
                if stem != path.stem:
                    mine.add(stem)
    return units


def include_loops(units):
    """Each loop of units including each other, as a list of stems."""
    loops, state = [], {}

    def visit(u, trail):
        state[u] = "open"
        for v in sorted(units.get(u, ())):
            if state.get(v) == "open":
                loops.append(trail[trail.index(v):] + [v])
            elif v not in state:
                visit(v, trail + [v])
        state[u] = "done"

    for u in sorted(units):
        if u not in state:
            visit(u, [u])
    return loops


def test_the_server_wrapper_has_no_include_loop_and_stacks_straight():
    units = unit_includes("system")
    loops = include_loops(units)
    assert not loops, "include loops: " + "; ".join(" -> ".join(l) for l in loops)
    bad = [f"{u} includes {v}" for i, u in enumerate(WRAPPER_STACK) for v in sorted(units.get(u, ()))
           if v in WRAPPER_STACK[i:]]
    assert not bad, "\n".join(bad)
    # The pool hands the request a place; it writes nothing of the request's.
    assert "friend" not in (ROOT / "system/civet_request.h").read_text()


def test_the_check_sees_an_include_loop():
    assert include_loops({"a": {"b"}, "b": {"c"}, "c": {"a"}, "d": {"a"}}) == [["a", "b", "c", "a"]]
    assert include_loops({"a": {"b"}, "b": set()}) == []


# Reading the body, the form body, parameters and post data are the
# request's own: no server statics a request's way bounces back through.
REQUEST_OPERATIONS = re.compile(
    r"\b(?:static\s+\w[\w:<>\s]*\b(readBody|readFormBody|getParam|getPostData|paramBodyTooLarge)\s*\("
    r"|CivetServer::(readBody|readFormBody|getParam|getPostData|paramBodyTooLarge|FormBody|kMaxParamBody)\b)")


def test_the_requests_operations_are_not_the_servers():
    bad = []
    for folder in PRODUCT + ("tests", "bench"):
        for path in sorted((ROOT / folder).rglob("*")):
            rel = path.relative_to(ROOT).as_posix()
            if path.suffix not in (".h", ".cpp") or rel.startswith("system/civet_request"):
                continue
            for n, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
                if REQUEST_OPERATIONS.search(line):
                    bad.append(f"{rel}:{n}: {line.strip()}")
    assert not bad, "\n".join(bad)


# The process's socket layer (base/socket_hooks.h) is linked only by the two
# sides that reach under a library's sockets, and looks only down itself.
SOCKET_HOOK_USERS = ("base/", "system/", "io/", "tests/", "bench/")


def test_the_socket_layer_is_the_webs_and_zeromqs_alone():
    bad = []
    for folder in PRODUCT:
        for path in sorted((ROOT / folder).rglob("*")):
            rel = path.relative_to(ROOT).as_posix()
            if path.suffix not in (".h", ".cpp", ".c", ".hpp"):
                continue
            names = [n for n, _ in project_includes(path)]
            if "base/socket_hooks.h" in names and not rel.startswith(SOCKET_HOOK_USERS):
                bad.append(f"{rel} includes base/socket_hooks.h")
            if rel.startswith("base/socket_hooks"):
                bad += [f"{rel} includes {n}" for n in names if not n.startswith("base/")]
    assert not bad, "\n".join(bad)
