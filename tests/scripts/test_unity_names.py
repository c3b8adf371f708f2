"""Each library of the program is compiled a few files at a time as one unit
(a unity build). A name local to one file (anonymous namespace, static,
macro) must then not be declared by another file of the same library: a
batch that holds both fails to compile, and worse, a call may quietly take
the other file's overload. Which files share a batch changes whenever a file
is added, so the whole library is checked, as the sources read."""
import collections
import glob
import os
import re

import pytest

from buildutil import SOURCE

# Types a value of another such type converts to without a word: overloads
# that differ only in them may swap silently.
ARITHMETIC = re.compile(r"^(bool|char|wchar_t|short|int|long|float|double|unsigned|signed|void|\w+_t)$")


def stripped(text):
    """The source without comments, literals, preprocessor lines and attributes."""
    text = re.sub(r"//[^\n]*", "", text)
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    text = re.sub(r'"(\\.|[^"\\])*"', '""', text)
    text = re.sub(r"'(\\.|[^'\\])*'", "''", text)
    text = re.sub(r"^[ \t]*#(?:[^\n]*\\\n)*[^\n]*", "", text, flags=re.M)
    return re.sub(r"__attribute__\s*\(\(.*?\)\)", "", text, flags=re.S)


def split_params(params):
    """Parameter texts, split at the commas outside brackets."""
    out, depth, cur = [], 0, ""
    for c in params:
        if c in "<([":
            depth += 1
        elif c in ">)]":
            depth -= 1
        if c == "," and depth == 0:
            out.append(cur.strip())
            cur = ""
        else:
            cur += c
    if cur.strip() and cur.strip() != "void":
        out.append(cur.strip())
    return out


def param_type(p):
    p = p.split("=")[0].strip()
    m = re.match(r"^(.*[\s*&])\w+$", p)
    return " ".join((m.group(1) if m else p).split()).replace(" *", "*").replace(" &", "&")


def declaration(head, local, out):
    head = " ".join(head.split())
    if head.startswith("using namespace"):
        out.append(("using-namespace", head, head))
    elif not head or not local:
        return
    elif re.match(r"using\s+[\w:]+$", head) or head.startswith("friend "):
        pass  # a using-declaration names one entity, in every file alike
    elif m := re.match(r"(?:template\s*<.*?>\s*)?(?:struct|class|union|enum(?:\s+class)?)\s+(\w+)", head):
        out.append(("type", m.group(1), head))
    elif m := re.match(r"using\s+(\w+)\s*=\s*(.*)$", head):
        out.append(("alias", m.group(1), m.group(2)))
    elif m := re.match(r"typedef\s+(.*?)\b(\w+)$", head):
        out.append(("alias", m.group(2), m.group(1).strip()))
    elif (m := re.match(r"(?:template\s*<.*?>\s*)?([^=(]*?)\b([A-Za-z_]\w*)\s*\((.*)\)[\w\s]*$", head)) \
            and "operator" not in head:
        out.append(("function", m.group(2), tuple(param_type(p) for p in split_params(m.group(3)))))
    elif "operator" in head:
        pass  # operators of different types overload as they should
    elif m := re.match(r"(.*?)\b([A-Za-z_]\w*)\s*(\[[^\]]*\])?\s*(=.*|\{.*)?$", head):
        out.append(("variable", m.group(2), head))


def local_names(path):
    """(kind, name, detail) of what a file declares for itself alone: in an
    anonymous namespace, static at namespace scope, or as a macro."""
    with open(path, errors="replace") as f:
        raw = f.read()
    out = []
    defined = set(re.findall(r"^[ \t]*#[ \t]*define[ \t]+(\w+)", raw, flags=re.M))
    undefined = set(re.findall(r"^[ \t]*#[ \t]*undef[ \t]+(\w+)", raw, flags=re.M))
    out += [("macro", name, "#define") for name in sorted(defined - undefined)]
    scopes, stmt = [], ""  # scopes: "anon", "named" (namespaces) or "body"
    for tok in re.split(r"([{};])", stripped(raw)):
        at_namespace_scope = all(s != "body" for s in scopes)
        local = "anon" in scopes or re.match(r"\s*(template\s*<[^>]*>\s*)?static\b", stmt)
        if tok == "{":
            head = stmt.strip()
            if head == "namespace":
                scopes.append("anon")
            elif re.match(r"(inline\s+)?namespace\s+[\w:]+$", head) or re.match(r'extern\s+""$', head):
                scopes.append("named")
            else:
                if at_namespace_scope:
                    declaration(head, local, out)
                scopes.append("body")
            stmt = ""
        elif tok == "}":
            if scopes:
                scopes.pop()
            stmt = ""
        elif tok == ";":
            if at_namespace_scope:
                declaration(stmt.strip(), local, out)
            stmt = ""
        else:
            stmt += tok
    return out


def unity_libraries(root):
    """(folder, sources) of each library made by tavex_folder_library."""
    libs = []
    for cmake in sorted(glob.glob(os.path.join(root, "**", "CMakeLists.txt"), recursive=True)):
        folder = os.path.dirname(cmake)
        rel = os.path.relpath(folder, root)
        if rel.split(os.sep)[0] in ("tests", "bench") or rel.startswith("build"):
            continue
        with open(cmake) as f:
            m = re.search(r"tavex_folder_library\((\w+)([^)]*)\)", f.read())
        if not m:
            continue
        ex = re.search(r"EXCLUDE\s+(.*?)(?=\s+(?:DEPS|PRIVATE_DEPS)\b|$)", m.group(2), flags=re.S)
        excluded = set(ex.group(1).split()) if ex else set()
        sources = [p for p in sorted(glob.glob(os.path.join(folder, "*.cpp")) + glob.glob(os.path.join(folder, "*.c")))
                   if os.path.basename(p) not in excluded]
        libs.append((rel, sources))
    return libs


def class_like(t):
    base = re.sub(r"\b(const|volatile)\b|[&*]", " ", t).split()
    return bool(base) and not all(ARITHMETIC.match(w) for w in base)


def may_swap(a, b):
    """Whether a call meant for one of two overloads could take the other:
    the same arity, and no position where both take distinct class types."""
    if len(a) != len(b):
        return False
    return not any(x != y and class_like(x) and class_like(y) for x, y in zip(a, b))


def clashes(root):
    found = []
    for lib, sources in unity_libraries(root):
        names = collections.defaultdict(lambda: collections.defaultdict(set))
        for src in sources:
            for kind, name, detail in local_names(src):
                if kind == "using-namespace":
                    found.append("%s: %s: '%s' reaches the files after it" % (lib, os.path.basename(src), name))
                else:
                    names[name][os.path.basename(src)].add((kind, detail))
        for name, by_file in sorted(names.items()):
            files = sorted(by_file)
            clashing = set()
            for i, fa in enumerate(files):
                for fb in files[i + 1:]:
                    for ka, da in by_file[fa]:
                        for kb, db in by_file[fb]:
                            if ka == kb == "alias" and da == db:
                                continue  # the same type under the same name
                            if ka == kb == "function" and da != db and not may_swap(da, db):
                                continue  # overloads no call can mistake
                            clashing |= {fa, fb}
            if clashing:
                found.append("%s: %s: %s" % (lib, name, ", ".join(sorted(clashing))))
    return found


def test_program_libraries_share_no_file_local_name():
    found = clashes(SOURCE)
    assert not found, "file-local names declared twice in one library:\n" + "\n".join(found)


def write_library(root, files):
    lib = os.path.join(root, "lib")
    os.makedirs(lib)
    with open(os.path.join(lib, "CMakeLists.txt"), "w") as f:
        f.write("tavex_folder_library(tavex_lib EXCLUDE skipped.cpp DEPS tavex_base)\n")
    for name, text in files.items():
        with open(os.path.join(lib, name), "w") as f:
            f.write('#include "lib/lib.h"\n#include <string>\n' + text)


NS = "namespace {\n%s\n}  // namespace\n"


@pytest.mark.parametrize("a, b, clash", [
    # Two constants, types or functions of one signature: the batch fails.
    (NS % "constexpr int kLimit = 5;", NS % "constexpr int kLimit = 100;", True),
    ("static const int kLimit = 5;\n", NS % "const char* const kLimit = \"x\";", True),
    (NS % "struct Stop {};", NS % "class Stop { int x; };", True),
    (NS % "bool has(const std::string& t, const char* m) { return true; }",
     NS % "bool has(const std::string& text, const char* marker) {\n    return false;\n}", True),
    (NS % "using U = int;", NS % "using U = long;", True),
    ("#define LIMIT 5\n", "#define LIMIT 6\n", True),
    # Overloads a call could swap: the same arity over numbers and pointers.
    (NS % "int option(duk_context* ctx, const char* key, int def) { return def; }",
     NS % "bool option(duk_context* ctx, const char* key, int* out) { return false; }", True),
    # A using-directive reaches every later file of the batch.
    ("using namespace std;\nint f() { return 0; }\n", "int g() { return 1; }\n", True),
    # Handlers of different classes, other arities, one type under one
    # alias, shared helpers, class members and macros undone: no clash.
    (NS % "duk_ret_t read(duk_context* ctx, JFir& self) { return 0; }",
     NS % "duk_ret_t read(duk_context* ctx, JSquelch& self) { return 0; }", False),
    (NS % "double optNumber(duk_context* ctx, duk_idx_t idx, double def);",
     NS % "double optNumber(duk_context* ctx, duk_idx_t idx, const char* key, double fallback);", False),
    (NS % "using cf = std::complex<float>;", NS % "using cf = std::complex<float>;", False),
    (NS % "using objmethods::argc;", NS % "using objmethods::argc;", False),
    ("const Method* A::methods() { return kA; }\n", "const Method* B::methods() { return kB; }\n", False),
    (NS % "struct A {\n    static int count(int x) { return x; }\n};",
     NS % "struct B {\n    static int count(int x) { return x; }\n};", False),
    ("#define LIMIT 5\nint f() { return LIMIT; }\n#undef LIMIT\n", "#define LIMIT 6\n", False),
    (NS % "constexpr int kLimit = 5;", "int useLimit(int kLimit) {\n    return kLimit;\n}\n", False),
])
def test_scan_tells_clashes_from_harmless_repeats(tmp_path, a, b, clash):
    write_library(str(tmp_path), {"a.cpp": a, "b.cpp": b, "skipped.cpp": a})
    found = clashes(str(tmp_path))
    assert bool(found) == clash, found
    if clash:
        assert all(f.startswith("lib: ") and "a.cpp" in f for f in found), found


def test_excluded_files_are_not_part_of_the_library(tmp_path):
    write_library(str(tmp_path), {"a.cpp": NS % "int kLimit = 1;", "skipped.cpp": NS % "int kLimit = 2;"})
    assert clashes(str(tmp_path)) == []
