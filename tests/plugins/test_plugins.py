"""Plug-in libraries loaded by scripts of the real program: loading, the
value-exchange tools slot by slot, classes across tasks and libraries, and
the lifetimes of what plug-ins keep."""
import os
import re
import shutil
import signal
import subprocess

import pytest

from tavexrun import (ERR_TEXT_JS, OUT_JS, TAVEX, program_with_conf, run_script, time_bound_ms, values, wait_until,
                      write_file)

PLUGINS = os.environ.get("TAVEX_PLUGIN_DIR", "")

pytestmark = pytest.mark.skipif(not os.path.isfile(os.path.join(PLUGINS, "testplug.so")),
                                reason="TAVEX_PLUGIN_DIR holds no testplug.so")

HEAD = OUT_JS + ERR_TEXT_JS + "var DIR = %r;\n" % PLUGINS


def run(script, **kw):
    r = run_script(HEAD + script, **kw)
    assert r.rc == 0, r.err
    return r


def probe(script):
    """Runs script with a PlugProbe p and returns its out() values."""
    return values(run("""
        loadPluginLib(DIR, "testplug"); ImportObject("testplug", "PlugProbe");
        var p = new PlugProbe();
        """ + script))


NOT_CONSTRUCTOR = "error (rc -6)"  # the engine's TypeError for a native constructor called without new

LISTING = ("[INFO] loadPluginLib() Name = testplug\n This library contains the following objects:\n"
           " - plugin: PlugProbe / Version [1.2]\n - plugin: Twin / Version [1.2]\n")


def test_loading_lists_the_classes_and_replaces_an_entry_loaded_twice():
    r = run("""
        out(loadPluginLib(DIR, "testplug"));
        out(loadPluginLib(DIR, "testplug"));
        out(ImportObject("testplug", "PlugProbe"));
        out(typeof PlugProbe);
        out(PlugProbe.prototype.className);
    """)
    assert r.out.count(LISTING) == 2
    # setTools runs once per load; what it throws is ignored
    assert r.out.count("setTools testplug\n") == 2
    assert values(r) == [True, True, True, "function", "PlugProbe"]


def test_a_load_asks_for_the_factory_twice_and_keeps_the_second():
    r = run("""
        loadPluginLib(DIR, "testplug"); ImportObject("testplug", "PlugProbe");
        out(new PlugProbe().factory());
        out("loaded");
    """)
    assert values(r) == [1, "loaded"]
    # Both calls come before the tools and the listing.
    assert r.out.index("setTools testplug") > r.out.rindex("GetPluginFactory testplug")
    assert r.out.count("GetPluginFactory testplug\n") == 2


def test_quiet_mode_loads_without_the_listing():
    r = run('out(loadPluginLib(DIR, "testplug"));', options=["--verbose=false"])
    assert values(r) == [True]
    assert "This library contains" not in r.out


def test_a_name_loaded_again_from_another_file_takes_the_new_library(tmp_path):
    # the second library under the first one's name: its classes, while
    # objects made from the first still release through the first
    shutil.copy(os.path.join(PLUGINS, "testplug_b.so"), str(tmp_path / "testplug.so"))
    r = run("""
        loadPluginLib(DIR, "testplug"); ImportObject("testplug", "Twin");
        var old = new Twin();
        out(ImportObject("testplug", "Hollow"));
        out(loadPluginLib(%r, "testplug"));
        out(ImportObject("testplug", "Hollow"));
        out(ImportObject("testplug", "PlugProbe"));
        ImportObject("testplug", "Twin");
        out([old.lib(), new Twin().lib()]);
    """ % (str(tmp_path) + "/"))
    assert values(r) == [False, True, True, False, ["testplug", "testplug_b"]]
    assert "[INFO] loadPluginLib() Name = testplug_b\n" in r.out
    assert re.search(r"release Twin #\d+ by testplug\n", r.out)
    assert re.search(r"release Twin #\d+ by testplug_b\n", r.out)


@pytest.mark.parametrize("call, result, stderr", [
    ('loadPluginLib(DIR, "noentry")', False, "has no GetPluginFactory"),
    ('loadPluginLib(DIR, "missing")', False, "Error loading plugin : " + os.path.join(PLUGINS, "missing.so")),
    ('loadPluginLib(DIR.slice(0, -1), "testplug")', False, "Error loading plugin : "),
    ('loadPluginLib(DIR, "test\\u0000plug")', False, "a folder or name with a zero byte inside names no file"),
    ('ImportObject("testplug", "PlugProbe")', False, None),
    ('loadPluginLib(DIR, "testplug") && ImportObject("testplug", "Nothing")', False, None),
    ('loadPluginLib(DIR, "testplug") && ImportObject("other", "PlugProbe")', False, None),
])
def test_refusals_answer_false(call, result, stderr):
    r = run("out(%s);" % call)
    assert values(r) == [result]
    if stderr:
        assert stderr in r.err
        if "Error loading plugin : " in stderr and "GetPluginFactory" not in stderr:
            # the dynamic loader's own text follows
            assert re.search(r"Error loading plugin : .*(cannot open|No such file)", r.err)


@pytest.mark.parametrize("call, text", [
    ("loadPluginLib(DIR)", " loadPluginLib() : check parameters."),
    ("loadPluginLib(DIR, 3)", " loadPluginLib() : check parameters."),
    ("ImportObject('testplug')", " ImportObject() : check parameters."),
    ("ImportObject(1, 'PlugProbe')", " ImportObject() : check parameters."),
    ("loadPluginLib(Symbol('d'), 'testplug')", " loadPluginLib() : check parameters."),
    ("ImportObject('testplug', {toString: function () { throw 'called'; }})", " ImportObject() : check parameters."),
])
def test_wrong_arguments_throw(call, text):
    assert values(run("err(function () { %s; });" % call)) == ["ERR:" + text]


def test_constructor_takes_no_arguments_and_needs_new():
    assert probe("""
        out(p.stackSize(1, 2, 3));
        out(p.noArgs(1, 2, 3));
        out(p.stackSize());
        err(function () { PlugProbe(); });
        var q = new PlugProbe(5, "x");
        out(q.self() === p.self() + 1);
    """) == [3, 0, 0, "ERR:TypeError:" + NOT_CONSTRUCTOR, True]


# read(kind, index, ...args): the get slot of that kind on the value at index,
# its result pushed back with the matching push slot.
READS = [
    ('"double", 2, 2.5', 2.5),
    ('"double", 2, "x"', None),  # NaN reads back as null in JSON
    ('"double", 2, true', None),
    ('"int", 2, 7.9', 7),
    ('"int", 2, -1e20', -2147483648),
    ('"int", 2, 1e20', 2147483647),
    ('"int", 2, "12"', 0),
    ('"int", 2, NaN', 0),
    ('"bool", 2, true', True),
    ('"bool", 2, 1', False),
    ('"string", 2, "abc"', "abc"),
    ('"string", 2, 5', None),
    ('"string", 2, Symbol("s")', None),
    ('"string", -1, "last"', "last"),
    ('"double", 3, 1', "ERR:Invalid stack request from plugin"),
    ('"int", 2', "ERR:Invalid stack request from plugin"),
    ('"bool", -4, 1', "ERR:Invalid stack request from plugin"),
    ('"string", 9', "ERR:Invalid stack request from plugin"),
    ('"bytes", 2', "ERR:Invalid stack request from plugin"),
    ('"iq", 2', "ERR:Invalid stack request from plugin"),
    ('"bytesInfo", 2, new Uint8Array([1, 2, 3])', "3:data"),
    ('"bytesInfo", 2, new ArrayBuffer(0)', "0:null"),
    ('"bytesInfo", 2, new Uint8Array(0)', "0:null"),
    ('"bytesInfo", 2, "text"', "ERR:Wrong data type in stack"),
    ('"bytesInfo", 2, [1, 2]', "ERR:Wrong data type in stack"),
    ('"bytesInfo", 2, null', "ERR:Wrong data type in stack"),
    ('"iqInfo", 2, {}', "ERR:Invalid stack request #1 from plugin : no IQData present"),
    ('"iqInfo", 2, new IQData()', "ERR:Invalid stack request #2 from plugin : no IQData present"),
]


@pytest.mark.parametrize("args, expected", READS)
def test_get_slots_check_the_index_and_read_wrong_types_as_neutral(args, expected):
    got = probe("err(function () { out(p.read(%s)); });" % args)
    if isinstance(expected, str) and expected.startswith("ERR:"):
        assert got == [expected]
    else:
        assert got == [expected, "no error"]


def test_byte_arrays_copy_every_kind_of_buffer():
    got = probe("""
        function hex(b) { return Duktape.enc('hex', b); }
        var ab = new ArrayBuffer(8); var u = new Uint8Array(ab); for (var i = 0; i < 8; i++) u[i] = i + 1;
        out(hex(p.read("bytes", 2, Duktape.dec('hex', 'a1b2c3'))));
        out(hex(p.read("bytes", 2, ab)));
        out(hex(p.read("bytes", 2, new Uint8Array(ab, 2, 3))));
        out(hex(p.read("bytes", 2, new Int16Array([1, -1]))));
        out(hex(p.read("bytes", 2, new DataView(ab, 5, 2))));
        // the second argument, also when the first is a buffer too
        out(hex(p.read("bytes", 3, new Uint8Array([9]), new Uint8Array([7, 8]))));
        var copy = p.read("bytes", 2, u); copy[0] = 99; out(u[0]);
        out(p.read("bytes", 2, new ArrayBuffer(0)).length);
    """)
    assert got == ["a1b2c3", "0102030405060708", "030405", "0100ffff", "0607", "0708", 1, 0]


def test_iqdata_copies_samples_metadata_and_attributes_and_keeps_the_id():
    got = probe("""
        function samples(o) { var a = new Float32Array(2 * o.getLength()); o.getSamples(0, a); return [].slice.call(a); }
        var iq = new IQData();
        iq.setLength(4); iq.setSamples(0, new Float32Array([0.5, 0, 1.5, -1, 2.5, -2, 3.5, -3]));
        iq.setSampleRate(48000); iq.setCenterFrequency(145);  // MHz
        iq.setAttribute({k: 1});
        var info = JSON.parse(p.read("iqInfo", 2, iq));
        out([info.type, info.channels, info.length, info.rate, info.centre, info.first, info.last,
             info.attributes, info.scale, info.offset]);
        out(info.id === JSON.parse(p.read("iqInfo", 2, iq)).id);
        var two = new IQData(); two.setLength(3, 2);
        info = JSON.parse(p.read("iqInfo", 2, two));
        out([info.channels, info.length, info.capacity >= 3]);
        var back = p.read("iq", 2, iq);
        out(back instanceof IQData);
        out([back.getLength(), back.getChannelCount(), back.getSampleRate(), back.getCenterFrequency()]);
        out(samples(back));
        back.setSamples(0, new Float32Array([7, 7]));
        out(samples(iq)[0]);
        out(p.read("iq", 2, two).getChannelCount());
    """)
    assert got[0] == [0, 1, 4, 48000, 145000000, 0.5, -3, "{'k':1}", 1, 0]
    assert got[1:] == [True, [2, 3, True], True, [4, 1, 48000, 145], [0.5, 0, 1.5, -1, 2.5, -2, 3.5, -3],
                       0.5, 2]


def test_thrown_values_reach_the_script():
    got = probe("""
        err(function () { p.throwText("from plug-in"); });
        try { p.throwText({ code: 7 }); } catch (e) { out(e); }
        try { p.throwText(); } catch (e) { out(e === undefined); }
        out(p.self() > 0);
    """)
    assert got == ["ERR:from plug-in", {"code": 7}, True, True]


def test_queues_found_by_name_or_made_with_25_blocks():
    got = probe("""
        var q = Queues.create("made", true);
        out(p.queueInfo("made", false));
        out(p.queueInfo("absent", false));
        out(Queues.exists("absent"));
        out(p.queueInfo("byplugin", true));
        out(Queues.exists("byplugin"));
        out(p.keepQueue("made"));
        q.enqueue((function () { var iq = new IQData(); iq.setLength(8); return iq; })());
        out(q.getSize());
    """)
    assert got == [25, -1, False, 25, True, True, 1]


def test_mailboxes_are_shared_with_the_script_globals():
    got = probe("""
        out(p.mboxSame("fromplug"));
        out(MBoxExists("fromplug"));
        out(p.mboxPost("fromplug", "hello"));
        var m = MBoxPop("fromplug");
        out([m.msg_valid, m.msg_from, m.msg_payload]);
        MBoxCreate("scriptbox");
        MBoxPost("scriptbox", "x");
        out(p.mboxSame("scriptbox"));
        out(p.mboxPop("scriptbox"));
        out(p.mboxPop("scriptbox"));
    """)
    # the script's post reaches the plug-in's pop with the poster's task id
    assert got == [True, True, True, [True, 77, "hello"], True, "0:x", None]


def test_fft_plans_through_the_process_guard():
    assert probe("out(p.fft(64)); out(p.fft(1)); err(function () { p.fft(0); });") == [
        64, 1, "ERR:fft(n): n from 1 to 65536"]


def test_instances_are_released_at_collection_and_at_task_end():
    r = run("""
        loadPluginLib(DIR, "testplug"); ImportObject("testplug", "PlugProbe");
        var kept = new PlugProbe();
        (function () { new PlugProbe(); })();
        Duktape.gc(); Duktape.gc();
        print("collected");
    """)
    made = re.findall(r"create PlugProbe #(\d+) by testplug", r.out)
    gone = re.findall(r"release PlugProbe #(\d+) by testplug", r.out)
    assert len(made) == 2 and sorted(gone) == sorted(made)
    before = r.out.split("collected")[0]
    assert "release PlugProbe #%s by testplug" % made[1] in before
    assert "release PlugProbe #%s by testplug" % made[0] not in before


def test_this_and_its_instance_cannot_be_forged_from_script():
    r = run("""
        loadPluginLib(DIR, "testplug"); ImportObject("testplug", "PlugProbe"); ImportObject("testplug", "Twin");
        var p = new PlugProbe(), t = new Twin();
        var id = p.self();
        PlugProbe.prototype.className = "Twin";
        p.THIS_REFPTR = t; delete p.className;
        out(p.self() === id);
        out(p.named("PlugProbe") === id);
        out(p.named("Twin"));
        out(new PlugProbe().self() === id + 2);
        // another class's method on this object, and a method on foreign objects
        out(Twin.prototype.self.call(p));
        out(p.self.call(t));
        out(p.self.call({}));
        out(p.self.call(PlugProbe.prototype));
        err(function () { Duktape.fin(p, function () {}); });
        out(p.self() === id);
    """)
    assert values(r)[:8] == [True, True, None, True, None, None, None, None]
    assert values(r)[8].startswith("ERR:TypeError")
    assert values(r)[9] is True
    assert "foreign instance" not in r.err


def test_null_instances_and_rebinding():
    r = run("""
        loadPluginLib(DIR, "testplug_b"); ImportObject("testplug_b", "Hollow");
        var h = new Hollow();
        out(h.isEmpty());
        loadPluginLib(DIR, "testplug"); ImportObject("testplug", "PlugProbe");
        var p = new PlugProbe();
        var first = p.self();
        out(p.rebind() === p);
        out(p.self() === first + 1);
        out("rebound");
    """)
    assert values(r) == [True, True, True, "rebound"]
    made = re.findall(r"create PlugProbe #(\d+)", r.out)
    before = r.out.split("rebound")[0]
    assert "release PlugProbe #%s by testplug" % made[0] in before
    assert r.out.count("release PlugProbe #%s by testplug" % made[1]) == 1


def test_a_displaced_instance_is_the_plugins_to_use_and_release():
    r = run("""
        loadPluginLib(DIR, "testplug"); ImportObject("testplug", "PlugProbe");
        var p = new PlugProbe();
        var first = p.self();
        out(p.rebindKeep() === p);
        Duktape.gc();
        out("kept");
        out(p.dropKept() === first);
        out(p.self() === first + 1);
        p = null;
        Duktape.gc();
        out("collected");
    """)
    assert values(r) == [True, "kept", True, True, "collected"], r.err
    made = re.findall(r"create PlugProbe #(\d+)", r.out)
    kept = r.out.index("kept")
    # tavex released neither while the plug-in used the old one; each goes once.
    assert r.out.index("release PlugProbe #%s by testplug" % made[0]) > kept
    assert r.out.index("release PlugProbe #%s by testplug" % made[1]) > kept
    for m in made:
        assert r.out.count("release PlugProbe #%s by testplug\n" % m) == 1
    assert "foreign instance" not in r.err


def test_an_instance_given_back_in_the_same_call_is_kept():
    r = run("""
        loadPluginLib(DIR, "testplug"); ImportObject("testplug", "PlugProbe");
        var p = new PlugProbe();
        var first = p.self();
        out(p.swapBack() === p);
        out(p.self() === first);
        out("swapped");
        p = null;
        Duktape.gc();
        out("collected");
    """)
    assert values(r) == [True, True, "swapped", "collected"]
    made = re.findall(r"create PlugProbe #(\d+)", r.out)
    swapped, collected = r.out.index("swapped"), r.out.index("collected")
    # The one given and taken back goes at once; the kept one with its object.
    assert r.out.index("release PlugProbe #%s by testplug" % made[1]) < swapped
    assert swapped < r.out.index("release PlugProbe #%s by testplug" % made[0]) < collected
    for m in made:
        assert r.out.count("release PlugProbe #%s by testplug\n" % m) == 1
    assert "foreign instance" not in r.err


def test_two_libraries_one_class_name_two_tasks():
    r = run("""
        loadPluginLib(DIR, "testplug"); loadPluginLib(DIR, "testplug_b");
        ImportObject("testplug", "Twin");
        var a = new Twin();
        var tid = createTask("second.js");
        waitTask(tid);
        out([a.lib(), a.self() > 0]);
        var b = new Twin();
        out(b.lib());
    """, files={"second.js": """
        ImportObject("testplug_b", "Twin");
        var x = new Twin();
        print(x.lib());
    """})
    assert values(r) == [["testplug", True], "testplug"]
    assert "(task:1)> testplug_b" in r.out
    for lib in ("testplug", "testplug_b"):
        made = re.findall(r"create Twin #(\d+) by %s\n" % lib, r.out)
        gone = re.findall(r"release Twin #(\d+) by %s\n" % lib, r.out)
        assert made and sorted(made) == sorted(gone)
    assert "foreign instance" not in r.err


def test_kept_box_and_queue_outlive_their_owners():
    r = run("""
        loadPluginLib(DIR, "testplug");
        createTask("keeper.js");
        for (var i = 0; i < 1000 && !MBoxExists("ready"); i++) sleep(10);
        MBoxPost("ready", "go");
    """, files={"keeper.js": """
        function out(v) { print(JSON.stringify(v)); }
        ImportObject("testplug", "PlugProbe");
        var p = new PlugProbe();
        out(p.keepBox("ownerless"));
        var q = Queues.create("doomed", true);
        out(p.keepQueue("doomed"));
        out(Queues.delete("doomed"));
        out(p.useQueue());
        // Only now may the boot task end: the box above goes with it.
        MBoxCreate("ready");
        MBoxPopWait("ready", 5000);
        // Ended for good, its boxes deleted: not only no longer running.
        waitTask(0);
        out(MBoxExists("ownerless"));
        out(p.useBox("late"));
        out(p.useQueue());
    """}, timeout=60)
    # the orphaned box still takes the post, which no one can read any more;
    # the deleted queue lives on but refuses blocks: the first use takes back
    # the end block the delete left for its readers, the last finds nothing
    assert values(r, "(task:1)> ") == [True, True, True, True, False, True, False]


def test_a_damaged_library_is_refused_before_loading(tmp_path):
    # Each in a process of its own: the dynamic loader would end it with SIGBUS.
    from crafted_plugins import cut_libraries
    for what, data in cut_libraries(open(os.path.join(PLUGINS, "testplug.so"), "rb").read()).items():
        (tmp_path / "cut.so").write_bytes(data)
        r = run_script(HEAD + 'out(loadPluginLib(%r, "cut"));' % (str(tmp_path) + "/"))
        assert r.rc == 0, "%s: %d %s" % (what, r.rc, r.err)
        assert values(r) == [False], what
        assert "Error loading plugin : " + str(tmp_path / "cut.so") in r.err, what
    # A whole copy still loads.
    shutil.copy(os.path.join(PLUGINS, "testplug.so"), str(tmp_path / "cut.so"))
    assert values(run('out(loadPluginLib(%r, "cut"));' % (str(tmp_path) + "/"))) == [True]


def test_a_pipe_is_no_library(tmp_path):
    os.mkfifo(str(tmp_path / "pipe.so"))
    r = run('out(loadPluginLib(%r, "pipe"));' % (str(tmp_path) + "/"))
    assert values(r) == [False]
    assert "not a regular file" in r.err


@pytest.mark.parametrize("check, says", [
    # The kernel cannot run it (as an arm program without qemu registered):
    # its exec fails and the library is not to blame.
    ('exec "$0.gone" "$@"', "cannot check it: the check program did not start"),
    # It started (its first byte) and ended without an answer.
    ("printf B >&3; exit 3", "loading it ended the check program"),
])
def test_a_check_program_without_an_answer_is_said_apart_from_the_library(tmp_path, check, says):
    program = program_with_conf(str(tmp_path), "")
    checker = write_file(os.path.dirname(program), "tavex_plugin_check", "#!/bin/sh\n%s\n" % check)
    os.chmod(checker, 0o755)
    r = run_script(HEAD + 'out(loadPluginLib(DIR, "testplug"));', program=program)
    assert r.rc == 0 and values(r) == [False], r.err
    assert r.err == "Error loading plugin : %stestplug.so: %s\n" % (PLUGINS, says)


def test_each_user_mistake_is_refused_with_one_line_naming_it(tmp_path):
    """One task loads a library with each mistake in turn (a crash or an
    end would end them all), then a sound one."""
    from crafted_plugins import mistaken_libraries
    folder = str(tmp_path) + "/"
    whole = open(os.path.join(PLUGINS, "testplug.so"), "rb").read()
    (tmp_path / "text.so").write_text("notes saved under the name of a library\n" * 4)
    (tmp_path / "cut.so").write_bytes(whole[:len(whole) // 3])
    cases = [  # (folder, name, what the line says)
        (folder, "text", "invalid ELF header"),
        (folder, "cut", "(truncated?)"),
        (PLUGINS, "needsgone", "needsgone.so: libtavexgone.so: cannot open shared object file"),
        (PLUGINS, "missingsym", "missingsym.so: undefined symbol: tavexNoSuchFunction"),
        (PLUGINS, "noentry", "noentry.so has no GetPluginFactory"),
        (PLUGINS, "throwing", "throwing.so: its start-up code threw an exception (no radio attached)"),
        # AddressSanitizer takes the check program's crash for itself and
        # ends it with a report: the line then says the check program ended.
        (PLUGINS, "crashing", "crashing.so: loading it ended the check program" if "LSAN_OPTIONS" in os.environ
         else "crashing.so: loading it crashed (Segmentation fault"),
    ]
    for k, (name, (data, says)) in enumerate(sorted(mistaken_libraries(whole).items())):
        (tmp_path / ("m%d.so" % k)).write_bytes(data)
        cases.append((folder, "m%d" % k, says))
    calls = "".join("out(loadPluginLib(%r, %r));\n" % (d, n) for d, n, _ in cases)
    r = run_script(HEAD + calls + 'out(loadPluginLib(DIR, "testplug"));', options=["--verbose=false"])
    assert r.rc == 0, r.err[-2000:]
    assert values(r) == [False] * len(cases) + [True], r.err
    lines = r.err.splitlines()
    assert len(lines) == len(cases), r.err
    for (d, n, says), line in zip(cases, lines):
        assert line.startswith("Error loading plugin : " + d + n + ".so"), line
        assert says in line, (says, line)


def signalled(folder, script, sig=signal.SIGTERM):
    """Runs HEAD + script in folder in the background until it prints
    "waiting", then sends it sig; its exit status and whole output."""
    write_file(folder, "boot.js", HEAD + script)
    with open(os.path.join(folder, "out.txt"), "w") as out:
        p = subprocess.Popen([TAVEX, "-f", "boot.js", "--verbose=false"], cwd=folder, stdout=out,
                             stderr=subprocess.STDOUT)
    output = lambda: open(os.path.join(folder, "out.txt")).read()
    try:
        assert wait_until(lambda: "waiting" in output() or p.poll() is not None, 30), output()
        p.send_signal(sig)
        rc = p.wait(30)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait(10)
    return rc, output()


def test_a_throwing_plugin_leaves_the_loader_free_and_sigterm_ends_the_program(tmp_path):
    """A library whose start-up code throws is refused, other tasks load
    libraries after it, and SIGTERM then ends the program as ever."""
    write_file(str(tmp_path), "other.js", "var DIR = %r; print('other ' + loadPluginLib(DIR, 'testplug'));" % PLUGINS)
    rc, output = signalled(str(tmp_path), """
        out(loadPluginLib(DIR, "throwing"));
        waitTask(createTask("other.js"));
        print("waiting");
        while (true) sleep(100);
    """)
    assert "(boot:0)> false" in output and "(task:1)> other true" in output, output
    assert rc == -signal.SIGTERM, output
    assert "still ending" not in output

def test_a_lock_taken_at_start_up_is_given_back_by_the_checks_exit_code(tmp_path):
    """The check program ends as a process ends: the library's exit code
    gives back the lock file its start-up took, the program's own load takes
    it again, and another task's libraries load after it."""
    r = run_script(HEAD + """
        out(loadPluginLib(DIR, "startup_lock"));
        waitTask(createTask("other.js"));
        out("done");
    """, files={"other.js": """
        var w = new WaveWriter();
        print("other " + w.createWavFile("other.wav", 8000));
    """}, folder=str(tmp_path), timeout=time_bound_ms(20000) / 1000, options=["--verbose=false"])
    assert r.rc == 0, r.err
    assert values(r) == [True, "done"], r.err
    assert "(task:1)> other " in r.out
    assert "Error loading plugin" not in r.err
    # Taken by the program's own load, given back at its end.
    assert not (tmp_path / "plugin.lock").exists()


def test_a_stop_signal_runs_the_exit_code_so_the_next_start_loads_the_plugin_again(tmp_path):
    """The lock file the library's start-up took is given back when a stop
    signal ends the program, as at an ordinary end: the next start loads it."""
    script = """
        out(loadPluginLib(DIR, "startup_lock"));
        print("waiting");
        while (true) sleep(100);
    """
    for run in range(2):
        rc, output = signalled(str(tmp_path), script)
        assert "(boot:0)> true" in output, (run, output)
        assert rc == -signal.SIGTERM, output
        assert "Error loading plugin" not in output
        assert not (tmp_path / "plugin.lock").exists(), (run, output)


def test_a_task_in_a_call_the_kill_cannot_reach_is_said_and_does_not_hold_the_end(tmp_path):
    """A library call that hears no kill: one line a second after the kill,
    and the program ends with its boot instead of waiting for the call."""
    r = run_script(HEAD + """
        var t = createTask("held.js");
        while (!MBoxExists("held")) sleep(20);
        var t0 = Date.now();
        System.kill(t);
        while (isTaskRunning(t) && Date.now() - t0 < 20000) sleep(20);
        out(isTaskRunning(t));
    """, files={"held.js": """
        var DIR = %r;
        loadPluginLib(DIR, "testplug"); ImportObject("testplug", "PlugProbe");
        var p = new PlugProbe();
        MBoxCreate("held");
        p.hold(60000);
    """ % PLUGINS}, folder=str(tmp_path), timeout=time_bound_ms(40000) / 1000, options=["--verbose=false"],
        env={"TESTPLUG_HOLD": "1"})
    assert r.rc == 0, r.err
    assert values(r) == [True]
    said = re.findall(r"Task 1 \[task\] still runs 1000 ms after its kill: it is in a call the kill cannot reach; "
                      r"the program's end does not wait for it\n", r.err)
    assert len(said) == 1, r.err


def test_a_start_up_that_forks_a_helper_is_checked_once_the_check_program_ended(tmp_path):
    """The helper keeps the check program's answer pipe open for a minute;
    the check ends with the check program, not with the pipe."""
    try:
        r = run_script(HEAD + """
            var t0 = Date.now();
            out(loadPluginLib(DIR, "startup_fork"));
            out(Date.now() - t0 < %d);
        """ % time_bound_ms(8000), folder=str(tmp_path), timeout=60, options=["--verbose=false"])
        assert r.rc == 0 and values(r) == [True, True], r.out + r.err
        assert "Error loading plugin" not in r.err
    finally:
        helpers = tmp_path / "plugin.helpers"
        for pid in (helpers.read_text().split() if helpers.exists() else []):
            try:
                os.kill(int(pid), signal.SIGKILL)
            except OSError:
                pass


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_a_start_up_that_ignores_the_stop_signals_leaves_them_to_the_program(tmp_path, sig):
    rc, output = signalled(str(tmp_path), """
        out(loadPluginLib(DIR, "startup_ignore_stop"));
        print("waiting");
        while (true) sleep(100);
    """, sig)
    assert "(boot:0)> true" in output
    assert rc == -sig, output
    assert "Terminating.\n" in output and "still ending" not in output, output
    assert ("plugin %sstartup_ignore_stop.so changed the handling of SIGINT, SIGTERM, the blocked signals while it "
            "loaded: the program's is back\n" % PLUGINS) in output


def test_a_start_up_that_throws_in_the_program_only_is_said_in_one_line(tmp_path):
    """It started in the check and throws when the program loads it: the
    exception leaves the dynamic loader locked (nothing can unlock it), so
    the line says that a stop signal ends the program."""
    rc, output = signalled(str(tmp_path), """
        out(loadPluginLib(DIR, "startup_once"));
        print("waiting");
        while (true) sleep(100);
    """)
    assert "(boot:0)> false" in output
    said = [l for l in output.splitlines() if "Error loading plugin" in l]
    assert said == ["Error loading plugin : %sstartup_once.so: its start-up code threw an exception (started before) "
                    "in the program, not in the check: the dynamic loader stays locked, so library loads and the "
                    "program's end wait for a stop signal" % PLUGINS], output
    assert rc == -signal.SIGTERM, output
