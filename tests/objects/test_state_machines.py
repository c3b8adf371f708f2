"""State machines from scripts: definitions from files and URLs, the tasks
that entering and leaving states start, and handles in several tasks."""
import json
import os
import re
import subprocess
import sys

import pytest

from tavexrun import ERR_TEXT_JS, OUT_JS, run_script, values

PRELUDE = OUT_JS + ERR_TEXT_JS
PEER = os.path.join(os.path.dirname(__file__), "..", "js", "peers", "http_peer.py")

EXAMPLE = {
    "scripts": "fsm",
    "states": [{"name": "idle", "on_enter": "idle.js"},
               {"name": "busy", "on_enter": "busy.js", "on_leave": "done.js"}],
    "transitions": [{"from": "idle", "to": "busy", "on": "job.*"},
                    {"from": "busy", "to": "idle", "on": "finished"}],
    "start": "idle",
}
CONTEXT_KEYS = ["fsm_name", "trigged_by_event", "current_state", "event_type", "state_uuid", "fsm_uuid"]
LEAVE_KEYS = CONTEXT_KEYS[:4] + ["time_spent"] + CONTEXT_KEYS[4:]

# A state script that tells which machine, state and event started it.
SAYS = """var c = JSON.parse(argv(0));
print(c.fsm_name + " " + c.current_state + " " + c.event_type + " " + c.trigged_by_event);
"""

STATE_LINE = re.compile(r"^\(([^()]*:(?:enter|leave)):(\d+)\)> (.*)$")


def state_lines(r):
    """(task name, task id, text) of every state task's console line, by id."""
    got = []
    for line in r.out.splitlines():
        m = STATE_LINE.match(line)
        if m:
            got.append((m.group(1), int(m.group(2)), m.group(3)))
    return sorted(got, key=lambda t: t[1])


def texts(r):
    return [t for _, _, t in state_lines(r)]


def run(script, **kw):
    r = run_script(PRELUDE + script, **kw)
    assert r.rc == 0, r.out + r.err
    return r


def machine(states, transitions, start, scripts=""):
    """A definition text; states are (name, on_enter, on_leave) with None for none."""
    st = []
    for name, on_enter, on_leave in states:
        s = {"name": name}
        if on_enter:
            s["on_enter"] = on_enter
        if on_leave:
            s["on_leave"] = on_leave
        st.append(s)
    tr = [{"from": f, "to": t, "on": on} for f, t, on in transitions]
    return json.dumps({"scripts": scripts, "states": st, "transitions": tr, "start": start})


# ---------------------------------------------------------------------------
# the example machine

def test_example_machine_starts_its_scripts_as_tasks():
    state_script = """print(argv(0));
        var me = System.ps().filter(function (d) { return d.tid === getTID(); })[0];
        print("parent " + me.parent_tid);
        """
    r = run("""
        var m = Machines.make("m", "def.json");
        out(System.ps().length);
        out(m.postEvent("job1"));
        sleep(1500);
        out(m.postEvent("finished"));
        out(m.postEvent("nojob"));
        """, files={"def.json": json.dumps(EXAMPLE), "fsm/idle.js": state_script, "fsm/busy.js": state_script,
                    "fsm/done.js": state_script})
    assert values(r) == [1, True, True, True]
    lines = state_lines(r)
    tasks = []
    for name, tid, _ in lines:
        if (name, tid) not in tasks:
            tasks.append((name, tid))
    # Ids rise in creation order; "nojob" starts nothing.
    assert tasks == [("idle:enter", 1), ("busy:enter", 2), ("busy:leave", 3), ("idle:enter", 4)]
    contexts = {}
    for name, tid, text in lines:
        if text.startswith("parent "):
            assert text == "parent 0", (name, tid)
        else:
            contexts[tid] = text
    assert sorted(contexts) == [1, 2, 3, 4]
    for tid, text in contexts.items():
        assert ": " not in text and ", " not in text, text  # compact
    decoded = {tid: json.loads(t, object_pairs_hook=lambda kv: kv) for tid, t in contexts.items()}
    ctx = {tid: dict(kv) for tid, kv in decoded.items()}
    for tid in (1, 2, 4):
        assert [k for k, _ in decoded[tid]] == CONTEXT_KEYS
    assert [k for k, _ in decoded[3]] == LEAVE_KEYS
    assert [(c["current_state"], c["event_type"], c["trigged_by_event"]) for _, c in sorted(ctx.items())] == [
        ("idle", "enter", "reset"), ("busy", "enter", "job1"), ("busy", "leave", "finished"),
        ("idle", "enter", "finished")]
    assert all(c["fsm_name"] == "m" for c in ctx.values())
    assert len({c["fsm_uuid"] for c in ctx.values()}) == 1
    assert ctx[1]["state_uuid"] == ctx[4]["state_uuid"]
    assert ctx[2]["state_uuid"] == ctx[3]["state_uuid"] != ctx[1]["state_uuid"]
    # Written as the JSON library writes doubles; at least the stay.
    spent = re.search(r'"time_spent":(\d+\.\d+),', contexts[3])
    assert spent, contexts[3]
    assert 1.5 <= float(spent.group(1)) < 60


# ---------------------------------------------------------------------------
# transition matching

def test_transition_matching():
    every = lambda names: [(n, "st.js", None) for n in names]
    files = {
        "st.js": SAYS,
        "m1.json": machine(every(["s", "A", "B", "C"]),
                           [("s", "A", "a.*"), ("s", "B", "ab.*"), ("s", "C", "abc"),
                            ("A", "s", "back"), ("B", "s", "back"), ("C", "s", "back")], "s"),
        "m2.json": machine(every(["s", "O"]), [("s", "O", "open")], "s"),
        "m3.json": machine(every(["s", "W"]), [("s", "W", ".*")], "s"),
        "m4.json": machine([("s", "st.js", "st.js")], [("s", "s", "again")], "s"),
        "m5.json": machine(every(["s", "A", "B"]), [("s", "A", "("), ("s", "B", "go")], "s"),
    }
    r = run("""
        function mk(n) { return Machines.make(n, n + ".json"); }
        var m1 = mk("m1");
        ["abc", "back", "abd", "back"].forEach(function (e) { m1.postEvent(e); });
        var m2 = mk("m2"); m2.postEvent("reopen"); m2.postEvent("open");
        var m3 = mk("m3"); m3.postEvent("anything at all");
        var m4 = mk("m4"); m4.postEvent("again"); m4.postEvent("again");
        var m5 = mk("m5");
        err(function () { m5.postEvent("x"); });
        err(function () { m5.postEvent("x"); });
        out(m5.postEvent("go"));
        """, files=files)
    v = values(r)
    assert len(v) == 3 and v[2] is True, r.out
    assert all(e.startswith("ERR:") and e != "ERR:" for e in v[:2]), v  # the pattern's error, from postEvent
    per_machine = {}
    for t in texts(r):
        per_machine.setdefault(t.split()[0], []).append(t)
    assert per_machine == {
        "m1": ["m1 s enter reset", "m1 C enter abc", "m1 s enter back", "m1 A enter abd", "m1 s enter back"],
        "m2": ["m2 s enter reset", "m2 O enter open"],
        "m3": ["m3 s enter reset", "m3 W enter anything at all"],
        "m4": ["m4 s enter reset"],
        "m5": ["m5 s enter reset", "m5 B enter go"],
    }


# ---------------------------------------------------------------------------
# definition files

DEF_ERROR = "ERR:Machines.make(name, path) definition file error"
GOOD = machine([("a", "a.js", None), ("b", None, None)], [("a", "b", "go")], "a")
DEFINITIONS = [
    (GOOD, "loaded"),
    ('{"start": "a", "transitions": [], "states": [{"name": "a"}], "scripts": "x"}', "loaded"),
    ('{"scripts": "", "states": [], "transitions": [], "start": "a"}', "loaded"),
    ('{"scripts": "", "states": null, "transitions": null, "start": ""}', "loaded"),
    ('{"scripts": "", "states": {"k": {"name": "a"}}, "transitions": {"t": {"from": "a", "to": "a", "on": "x"}},'
     ' "start": "a"}', "loaded"),
    ('{"scripts": "", "states": [], "transitions": [], "start": "", "other": [1, 2]}', "loaded"),
    ('{"states": [], "transitions": [], "start": ""}', DEF_ERROR),
    ('{"scripts": "", "transitions": [], "start": ""}', DEF_ERROR),
    ('{"scripts": "", "states": [], "start": ""}', DEF_ERROR),
    ('{"scripts": "", "states": [], "transitions": []}', DEF_ERROR),
    ('{"scripts": null, "states": [], "transitions": [], "start": ""}', DEF_ERROR),
    ('{"scripts": "", "states": [], "transitions": [], "start": 1}', DEF_ERROR),
    ('{"scripts": 3, "states": [], "transitions": [], "start": ""}', DEF_ERROR),
    ('{"scripts": "", "states": [{"name": 1}], "transitions": [], "start": ""}', DEF_ERROR),
    ('{"scripts": "", "states": [{"name": "a", "on_enter": 2}], "transitions": [], "start": ""}', DEF_ERROR),
    ('{"scripts": "", "states": [{"name": "a", "on_leave": null}], "transitions": [], "start": ""}', DEF_ERROR),
    ('{"scripts": "", "states": [{"on_enter": "a.js"}], "transitions": [], "start": ""}', DEF_ERROR),
    ('{"scripts": "", "states": ["a"], "transitions": [], "start": ""}', DEF_ERROR),
    ('{"scripts": "", "states": "a", "transitions": [], "start": ""}', DEF_ERROR),
    ('{"scripts": "", "states": [{"name": "a"}], "transitions": [{"from": "a", "to": "a"}], "start": ""}',
     DEF_ERROR),
    ('{"scripts": "", "states": [{"name": "a"}], "transitions": [{"from": "a", "to": 1, "on": "x"}],'
     ' "start": ""}', DEF_ERROR),
    (GOOD + " // trailing comment", DEF_ERROR),
    (GOOD + " " + GOOD, DEF_ERROR),
    (GOOD + "\n\n", "loaded"),
    ("[" + GOOD + "]", DEF_ERROR),
    ("not json", DEF_ERROR),
    ("", DEF_ERROR),
]


def test_definition_files_load_or_fail():
    files = {"d%d.json" % i: text for i, (text, _) in enumerate(DEFINITIONS)}
    r = run("""
        for (var i = 0; i < %d; i++) {
            try { Machines.make("d", "d" + i + ".json"); out("loaded"); }
            catch (e) { print("ERR:" + e); }
        }
        """ % len(DEFINITIONS), files=files)
    assert values(r) == [want for _, want in DEFINITIONS]
    assert texts(r) == []  # loading starts nothing


def test_definitions_shape_the_machine(tmp_path):
    folder = str(tmp_path)
    says = lambda what: 'print("%s " + JSON.parse(argv(0)).current_state);' % what
    files = {
        "home.json": machine([("h", "x.js", None)], [], "h", scripts="fsm"),
        "abs.json": machine([("h", "x.js", None)], [], "h", scripts=folder + "/abs/"),
        "plain.json": machine([("h", "x.js", None)], [], "h", scripts=""),
        "fsm/x.js": says("fsm"),
        "abs/x.js": says("abs"),
        "x.js": says("plain"),
        "dup_states.json": machine([("a", "first.js", None), ("a", "second.js", None)], [], "a"),
        "first.js": says("first"),
        "second.js": says("second"),
        "dup_transitions.json": machine([("a", None, None), ("b", "b.js", None), ("c", "c.js", None)],
                                        [("a", "b", "go"), ("a", "c", "go")], "a"),
        "b.js": says("b"),
        "c.js": says("c"),
        "unknown.json": machine([("a", None, None), ("b", "b.js", None)],
                                [("zz", "b", "go"), ("a", "zz", "x"), ("a", "b", "go")], "a"),
        "empty_start.json": machine([("a", "a.js", None)], [("a", "a", ".*")], ""),
        "unknown_start.json": machine([("a", "a.js", None)], [("a", "a", ".*")], "zz"),
        "a.js": says("never"),
    }
    r = run("""
        ["home", "abs", "plain", "dup_states"].forEach(function (n) { out(Machines.make(n, n + ".json").reset()); });
        var d = Machines.make("d", "dup_transitions.json"); d.postEvent("go");
        var u = Machines.make("u", "unknown.json"); u.postEvent("x"); u.postEvent("go");
        ["empty_start", "unknown_start"].forEach(function (n) {
            var m = Machines.make(n, n + ".json");
            out([m.isValid(), m.reset(), m.postEvent("x"), m.postEvent("y"), m.reset()]);
        });
        """, files=files, folder=folder)
    assert values(r) == [True] * 4 + [[True, False, True, True, False]] * 2
    assert sorted(texts(r)) == sorted(["fsm h", "abs h", "plain h", "first a", "b b", "b b"])


# ---------------------------------------------------------------------------
# where definitions come from

@pytest.fixture
def peer(tmp_path):
    """The HTTP peer serving tmp_path/served; yields its base URL."""
    served = tmp_path / "served"
    served.mkdir()
    proc = subprocess.Popen([sys.executable, PEER], cwd=str(served), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    try:
        port = int(proc.stdout.readline())
        yield "http://127.0.0.1:%d" % port, served
    finally:
        proc.stdin.close()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(10)


def test_definitions_from_files_next_to_the_script_and_from_urls(peer, tmp_path):
    base, served = peer
    (served / "def.json").write_text(machine([("w", "web.js", None)], [], "w"))
    (served / "bad.json").write_text("{")
    folder = tmp_path / "run"
    folder.mkdir()
    files = {
        # A task's relative path resolves next to its own root script.
        "def.json": "this is not the one",
        "sub/child.js": PRELUDE + 'out(Machines.make("c", "def.json").reset());',
        "sub/def.json": machine([("c", "child_state.js", None)], [], "c"),
        # Only a path that begins as a URL is one.
        "sub/http:/host/def.json": machine([("l", "local.js", None)], [], "l"),
        "child_state.js": SAYS,
        "web.js": SAYS,
        "local.js": SAYS,
    }
    r = run("""
        var t = createTask("sub/child.js");
        waitTask(t);
        out(Machines.make("w", "%(base)s/file/def.json").reset());
        out(Machines.make("l", "sub/http://host/def.json").reset());
        err(function () { Machines.make("m", "nosuch.json"); });
        err(function () { Machines.make("m", "%(base)s/status/404"); });
        err(function () { Machines.make("m", "%(base)s/file/nosuch.json"); });
        err(function () { Machines.make("m", "%(base)s/slow/3"); });
        err(function () { Machines.make("m", "%(base)s/file/bad.json"); });
        """ % {"base": base}, files=files, folder=str(folder))
    assert values(r, prefix="(task:1)> ") == [True]
    cannot = "ERR:Machines.make(name, path) cannot find FSM definition file"
    assert values(r) == [True, True, cannot, cannot, cannot, cannot, DEF_ERROR]
    assert sorted(texts(r)) == ["c c enter reset", "l l enter reset", "w w enter reset"]


# ---------------------------------------------------------------------------
# the module's and the handles' texts

def test_module_and_handle_texts():
    files = {
        "def.json": json.dumps(EXAMPLE),
        "nostart.json": '{"scripts": "", "states": [], "transitions": []}',
        "never.json": machine([("a", "a.js", None)], [], ""),
        "bad.json": "{",
        "fsm/idle.js": SAYS, "fsm/busy.js": SAYS, "fsm/done.js": SAYS,
    }
    r = run("""
        err(function () { Machines.make("m"); });
        err(function () { Machines.make("m", "def.json", 3); });
        err(function () { Machines.make(); });
        err(function () { Machines.make("", "def.json"); });
        err(function () { Machines.make(5, "def.json"); });
        err(function () { Machines.make("m", 5); });
        err(function () { Machines.make("m", ""); });
        err(function () { Machines.make("m", "def.json\\u0000x"); });
        err(function () { Machines.make("m", "nosuch.json"); });
        err(function () { Machines.make("m", "bad.json"); });
        err(function () { Machines.make("m", "nostart.json"); });
        out([Machines.FLAG_VERSION, typeof StateMachine, StateMachine.prototype.hasOwnProperty("postEvent")]);
        var m = Machines.make("m", "def.json");
        err(function () { m.postEvent(); });
        err(function () { m.postEvent(""); });
        err(function () { m.postEvent(5); });
        err(function () { m.postEvent({ toString: function () { return "job"; } }); });
        var none = new StateMachine("no-such-uuid");
        out([none.isValid(), none.reset(), none.postEvent("x"), none.postEvent("")]);
        err(function () { none.postEvent(); });
        var empty = new StateMachine();
        out([empty.isValid(), empty.reset(), empty.postEvent("x")]);
        err(function () { empty.postEvent(""); });
        out([new StateMachine(5).isValid(), new StateMachine(m).isValid()]);
        try { StateMachine("x"); out("no error"); } catch (e) { out(e.name); }
        var never = Machines.make("n", "never.json");
        out([never.isValid(), never.reset(), never.postEvent("x")]);
        out([m.isValid(), m.reset(), m.reset()]);
        """, files=files)
    params = "ERR:Machines.make(name, path) error check parameters."
    post = "ERR:StateMachine::postEvent( event_name ) error check parameters."
    assert values(r) == [
        params, params, params,
        "ERR:Machines.make(name, path) name not valid",
        "ERR:Machines.make(name, path) name not valid",
        "ERR:Machines.make(name, path) path not valid",
        "ERR:Machines.make(name, path) path not valid",
        "ERR:Machines.make(name, path) path not valid",
        "ERR:Machines.make(name, path) cannot find FSM definition file",
        DEF_ERROR, DEF_ERROR,
        [0.1, "function", True],
        post, post, post, post,
        [False, False, False, False],
        post,
        [False, False, False],
        post,
        [False, False],
        "TypeError",
        [True, False, True],
        [True, True, True],
    ]
    assert texts(r) == ["m idle enter reset", "m idle enter reset"]


# ---------------------------------------------------------------------------
# handles in several tasks

WAIT_GONE_JS = """function waitGone(name) {
    for (var i = 0; i < 1500; i++) {
        if (!System.ps().some(function (d) { return d.task_name === name; })) return true;
        sleep(20);
    }
    return false;
}
"""


def test_handles_in_several_tasks_drive_one_machine():
    idle = OUT_JS + """var c = JSON.parse(argv(0));
        new SharedMap("fsm").store("uuid", c.fsm_uuid);
        var h = new StateMachine(c.fsm_uuid);
        out([h.isValid(), h.postEvent("job1")]);
        """
    r = run(WAIT_GONE_JS + """
        var m = Machines.make("m", "def.json");
        out(m.reset());
        out(waitGone("idle:enter"));
        // The other task's event moved the machine: "finished" now leaves busy.
        out(m.postEvent("finished"));
        out(waitGone("busy:leave") && waitGone("idle:enter"));
        m = null;
        Duktape.gc();
        var again = new StateMachine(new SharedMap("fsm").load("uuid"));
        out(again.isValid());
        var a = Machines.make("m", "def.json"), b = Machines.make("m", "def.json");
        out([a.postEvent("job1"), b.postEvent("job1")]);
        """, files={"def.json": json.dumps(EXAMPLE), "fsm/idle.js": idle, "fsm/busy.js": SAYS, "fsm/done.js": SAYS})
    assert values(r) == [True, True, True, True, True, [True, True]]
    # The state script's handle was valid and its event started busy; the
    # boot's "finished" then left busy. Entering idle again, the script
    # moved the machine on once more. The two machines of one file each
    # started on their own, their scripts' events then finding them busy.
    idle_said = "[true,true]"
    assert [(name, said) for name, _, said in state_lines(r)] == [
        ("idle:enter", idle_said), ("busy:enter", "m busy enter job1"),
        ("busy:leave", "m busy leave finished"), ("idle:enter", idle_said),
        ("busy:enter", "m busy enter job1"),
        ("idle:enter", idle_said), ("busy:enter", "m busy enter job1"),
        ("idle:enter", idle_said), ("busy:enter", "m busy enter job1")]
    assert [tid for _, tid, _ in state_lines(r)] == list(range(1, 10))


def test_a_kill_of_the_boot_task_reaches_state_tasks():
    forever = 'print("up"); while (true) sleep(20);'
    r = run_script(PRELUDE + """
        var m = Machines.make("m", "def.json");
        out(m.postEvent("job1"));
        out(System.ps().map(function (d) { return d.task_name; }));
        System.kill(getTID());
        sleep(100000);
        """, files={"def.json": json.dumps(EXAMPLE), "fsm/idle.js": forever, "fsm/busy.js": forever},
        timeout=60)
    assert values(r)[:2] == [True, ["boot", "idle:enter", "busy:enter"]]
    for name in ("idle:enter", "busy:enter"):
        assert re.search(r"Task \d+ \[%s\] killed" % name, r.err), r.err


# ---------------------------------------------------------------------------
# hostile arguments

def test_hostile_arguments():
    r = run("""
        var m = Machines.make("m", "def.json");
        var sym = Symbol("s");
        err(function () { m.postEvent(sym); });
        err(function () { Machines.make(sym, "def.json"); });
        err(function () { Machines.make("m", { toString: function () { return "def.json"; } }); });
        out([new StateMachine(sym).isValid(), new StateMachine({}).isValid()]);
        // A long event name is matched without exhausting the stack.
        out(m.postEvent("job" + new Array(200001).join("x")));
        out(m.postEvent("finished"));
        // Text that cannot be written into a state context fails the post.
        err(function () { m.postEvent("job\\ud800"); });
        out(m.postEvent("finished"));
        var u = Machines.make("\\ud800", "def.json");
        err(function () { u.postEvent("job"); });
        var h = new StateMachine();
        Duktape.fin(h)(h);
        out([h.isValid(), h.reset(), h.postEvent("x")]);
        m.postEvent.call({}, "x");
        out(m.postEvent.call(m, "nojob"));
        """, files={"def.json": json.dumps(EXAMPLE), "fsm/idle.js": SAYS, "fsm/busy.js": SAYS,
                    "fsm/done.js": SAYS})
    v = values(r)
    post = "ERR:StateMachine::postEvent( event_name ) error check parameters."
    assert v[:4] == [post, "ERR:Machines.make(name, path) name not valid",
                     "ERR:Machines.make(name, path) path not valid", [False, False]]
    assert v[4:6] == [True, True]
    assert v[6].startswith("ERR:") and v[6] != post
    assert v[7] is True
    assert v[8].startswith("ERR:") and v[8] != post
    assert v[9:] == [[False, False, False], True]
    # idle on the reset, busy on the long name, out of busy on "finished";
    # the name that cannot be written entered busy without a task; out of
    # busy again on "finished".
    assert [x.split(" ", 3)[:3] for x in texts(r)] == [
        ["m", "idle", "enter"], ["m", "busy", "enter"], ["m", "busy", "leave"], ["m", "idle", "enter"],
        ["m", "busy", "leave"], ["m", "idle", "enter"]]
