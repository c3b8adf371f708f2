"""Mailbox globals seen from scripts: two tasks talking, capacity, waiting,
value conversion, argument rules and the end of a box's owner."""
import json

from tavexrun import free_port, run_script


def payloads(lines):
    return [json.loads(l) for l in lines]


def test_two_tasks_exchange_messages_and_the_childs_boxes_go_with_it():
    child = """
        MBoxCreate("child-box");
        MBoxPost("inbox", "one");
        MBoxPost("inbox", {n: 2});
        var reply = MBoxPopWait("child-box", 5000);
        MBoxPost("inbox", "got " + reply.msg_payload + " from " + reply.msg_from);
    """
    r = run_script("""
        MBoxCreate("inbox");
        var tid = createTask("child.js");
        var got = [];
        got.push(MBoxPopWait("inbox", 5000));
        got.push(MBoxPopWait("inbox", 5000));
        while (!MBoxExists("child-box")) sleep(10);
        MBoxPost("child-box", "ack");
        got.push(MBoxPopWait("inbox", 5000));
        waitTask(tid);
        print(JSON.stringify({tid: tid, got: got, child_box: MBoxExists("child-box"),
                              inbox: MBoxExists("inbox")}));
    """, files={"child.js": child}, timeout=30)
    assert r.rc == 0, r.err
    (res,) = payloads(r.lines())
    tid = res["tid"]
    assert tid > 0
    assert [m["msg_payload"] for m in res["got"]] == ["one", '{"n":2}', "got ack from 0"]
    assert all(m["msg_valid"] and m["msg_from"] == tid for m in res["got"])
    assert res["child_box"] is False
    assert res["inbox"] is True


def test_capacity_drop_oldest_and_lowered_capacity():
    r = run_script("""
        MBoxCreate("c");
        for (var i = 0; i < 20; i++) MBoxPost("c", "m" + i);
        var full20 = MBoxIsFull("c");
        MBoxPost("c", "m20");
        var first = MBoxPop("c").msg_payload;
        var rest = 0;
        while (MBoxCheck("c")) { MBoxPop("c"); rest++; }
        for (var i = 0; i < 8; i++) MBoxPost("c", "k" + i);
        var setOk = MBoxSetCapacity("c", 5);
        var fullLowered = MBoxIsFull("c");
        MBoxPost("c", "k8");
        var kept = [];
        while (MBoxCheck("c")) kept.push(MBoxPop("c").msg_payload);
        var refused = [MBoxSetCapacity("c", "x"), MBoxSetCapacity("c", NaN), MBoxSetCapacity("c", {valueOf: function () { return 3; }})];
        var noBound = MBoxSetCapacity("c", -1);
        for (var i = 0; i < 100; i++) MBoxPost("c", "u" + i);
        var unbounded = 0;
        while (MBoxCheck("c")) { MBoxPop("c"); unbounded++; }
        print(JSON.stringify({full20: full20, first: first, rest: rest, setOk: setOk,
                              setMissing: MBoxSetCapacity("nope", 3), fullLowered: fullLowered,
                              kept: kept, unbounded: unbounded, fullMissing: MBoxIsFull("nope"),
                              refused: refused, noBound: noBound}));
    """)
    assert r.rc == 0, r.err
    (res,) = payloads(r.lines())
    assert res == {"full20": True, "first": "m1", "rest": 19, "setOk": True, "setMissing": False,
                   "fullLowered": True, "kept": ["k4", "k5", "k6", "k7", "k8"], "unbounded": 100,
                   "fullMissing": False, "refused": [False, False, False], "noBound": True}
    warn = "Warning : Posting message from task #0 -  MBox [c] has 20 messages pending and is full, " \
           "oldest message deleted.\n"
    assert r.err.count(warn) == 1
    # The second overflow of the same box within 10 s is held back; the
    # box's end counts it.
    assert "MBox [c] has 8 messages pending and is full" not in r.err
    # Each refused capacity said so, and left the box as it was.
    assert r.err.count("MBoxSetCapacity() : mailbox [c] capacity must be a number of messages") == 3
    assert "oldest message deleted. [1 more like this since " in r.err


def test_popwait_times_out_and_returns_when_the_box_goes():
    child = """
        MBoxCreate("tmp");
        sleep(200);
    """
    r = run_script("""
        MBoxCreate("e");
        var t0 = timestamp();
        var empty = MBoxPopWait("e", 50);
        var waited = timestamp() - t0;
        createTask("child.js");
        while (!MBoxExists("tmp")) sleep(10);
        var gone = MBoxPopWait("tmp", 0);
        print(JSON.stringify({empty: empty, waited: waited, gone: gone,
                              missing: MBoxPopWait("never", 0)}));
    """, files={"child.js": child}, timeout=30)
    assert r.rc == 0, r.err
    (res,) = payloads(r.lines())
    empty = {"msg_valid": False, "msg_from": -1}
    assert res["empty"] == empty and res["gone"] == empty and res["missing"] == empty
    assert res["waited"] >= 50


def test_post_turns_values_into_text():
    r = run_script("""
        MBoxCreate("v");
        var results = [MBoxPost("v", 3), MBoxPost("v", 2.5), MBoxPost("v", true), MBoxPost("v", false),
                       MBoxPost("v", {a: [1, "x"]}), MBoxPost("v", [1, 2]), MBoxPost("v", ""),
                       MBoxPost("v", "caf\u00e9"), MBoxPost("v", 1e200)];
        var bad = [MBoxPost("v", function () {}), MBoxPost("v", null), MBoxPost("v", undefined)];
        var got = [];
        while (MBoxCheck("v")) got.push(MBoxPop("v"));
        print(JSON.stringify({results: results, bad: bad, got: got}));
    """)
    assert r.rc == 0, r.err
    (res,) = payloads(r.lines())
    assert res["results"] == [True] * 9
    assert res["bad"] == [False] * 3
    texts = [m["msg_payload"] for m in res["got"]]
    assert texts[:8] == ["3.000000", "2.500000", "true", "false", '{"a":[1,"x"]}', "[1,2]", "", "caf\u00e9"]
    assert texts[8] == "%f" % 1e200  # not cut short
    assert all(m["msg_valid"] and m["msg_from"] == 0 for m in res["got"])
    out = r.out
    assert out.count("Task 0 (boot)  :: postMessage() Warning could not encode in JSON given object.\n") == 1
    assert out.count("Task 0 (boot) :: postMessage() Sending empty message ???.\n") == 3


def test_argument_rules_and_errors():
    r = run_script("""
        function attempt(f) { try { return f(); } catch (e) { return "threw " + (e instanceof TypeError ? "TypeError" : e); } }
        var res = {
            create: [MBoxCreate("a"), MBoxCreate("a"), MBoxCreate(), MBoxCreate("")],
            pop0: typeof MBoxPop(), pop2: typeof MBoxPop("a", "b"),
            popwait1: typeof MBoxPopWait("a"),
            check2: MBoxCheck("a", "b"), exists0: MBoxExists(), sending2: MBoxSendingMessages("a", 1),
            full0: MBoxIsFull(), setcap1: MBoxSetCapacity("a"), post1: MBoxPost("a"),
            exists: [MBoxExists("a"), MBoxExists("b")],
            sending: MBoxSendingMessages("a"),
            popEmpty: MBoxPop("a"),
            missing: attempt(function () { return MBoxPost("missing", 1); }),
            nameType: attempt(function () { return MBoxCheck(5); }),
            timeoutType: attempt(function () { return MBoxPopWait("a", "x"); })
        };
        print(JSON.stringify(res));
    """)
    assert r.rc == 0, r.err
    (res,) = payloads(r.lines())
    assert res["create"] == [True, False, False, False]
    assert res["pop0"] == res["pop2"] == res["popwait1"] == "undefined"
    assert not any([res["check2"], res["exists0"], res["sending2"], res["full0"], res["setcap1"], res["post1"]])
    assert res["exists"] == [True, False]
    assert res["sending"] is False
    assert res["popEmpty"] == {"msg_valid": False, "msg_from": -1}
    assert res["missing"] == "threw  MBoxPost() : mailbox [missing] does not exist"
    assert res["nameType"] == "threw TypeError"
    assert res["timeoutType"] == "threw TypeError"


def test_pop_that_cannot_hold_the_message_leaves_it_in_the_box():
    # A 12 MB message, then a heap filled to the brim: both pops fail and keep
    # the message; once the heap has room again it arrives whole.
    r = run_script("""
        MBoxCreate("big");
        MBoxPost("big", "m".repeat(12000000));
        Duktape.gc();
        var filler = [], chunk = 1 << 20;
        // At most 256 kB left: far below the message, yet room for the
        // errors and small objects the script still makes.
        while (chunk >= 262144) {
            try { filler.push(new ArrayBuffer(chunk)); } catch (e) { chunk >>= 1; }
        }
        function attempt(f) { try { f(); return "no error"; } catch (e) { return e.name; } }
        var res = {pop: attempt(function () { MBoxPop("big"); }),
                   popWait: attempt(function () { MBoxPopWait("big", 100); })};
        res.kept = MBoxCheck("big");
        filler = null;
        Duktape.gc();
        var m = MBoxPop("big");
        res.length = m.msg_payload.length;
        res.whole = m.msg_payload === "m".repeat(12000000);
        res.after = MBoxCheck("big");
        print(JSON.stringify(res));
    """, timeout=60)
    assert r.rc == 0, r.err
    (res,) = payloads(r.lines())
    assert res == {"pop": "RangeError", "popWait": "RangeError", "kept": True, "length": 12000000,
                   "whole": True, "after": False}


def test_bridge_options_as_the_bridge_reads_them_without_a_broker():
    """Only what the bridge cannot do as asked (retain) is refused, with no
    box made; a key it does not read is said once and left; a host that is
    no text is this machine; a missing host or an unreachable broker leaves
    the box, unbridged, and answers false."""
    port = free_port()
    r = run_script("""
        var p = %d;
        var hostile = new Proxy({host: "127.0.0.1", port: p, topic: "t"}, {ownKeys: function () { throw "boom"; }});
        print(JSON.stringify([
            MBoxCreate("nohost", {port: p, topic: "t", mode: "write"}),
            MBoxCreate("numhost", {host: 127, port: p, topic: 5, mode: "write"}),
            MBoxCreate("retain", {host: "127.0.0.1", port: p, topic: "t", mode: "write", retain: true}),
            MBoxCreate("noretain", {host: "127.0.0.1", port: p, topic: "t", mode: "write", retain: false}),
            MBoxCreate("clientid", {host: "127.0.0.1", port: p, topic: "t", mode: "write", clientid: "me"}),
            MBoxCreate("hostile", hostile)]));
        print(JSON.stringify(["nohost", "numhost", "retain", "noretain", "clientid", "hostile"].map(function (n) { return MBoxExists(n); })));
        print(JSON.stringify([MBoxPost("clientid", "kept"), MBoxPop("clientid").msg_payload]));
    """ % port)
    assert r.rc == 0, r.err
    assert [json.loads(l) for l in r.lines()] == [[False] * 6, [True, True, False, True, True, True], [True, "kept"]]
    err = r.err
    assert err.count("MBoxCreate() : mailbox [retain] not made: the MQTT bridge does not retain messages "
                     "('retain' true)\n") == 1, err
    assert err.count("MBoxCreate() : mailbox [clientid]: MQTT option 'clientid' is not read, ignored\n") == 1, err
    assert err.count("MBoxCreate() : mailbox [hostile]: MQTT option '?' is not read, ignored\n") == 1, err
    assert "ERROR : Could not connect to MQTT on (no host):%d, check parameters.\n" % port in err
    assert "ERROR : Could not connect to MQTT on localhost:%d, check parameters.\n" % port in err
    assert "[noretain]" not in err, err


def test_a_burst_of_refusals_counts_each_reason_on_its_own():
    """Refusals in a loop: each reason is said, and its held-back count goes
    on its own line, never on another reason's text."""
    port = free_port()
    r = run_script("""
        for (var i = 0; i < 20; i++) {
            MBoxCreate("r" + i, {host: "127.0.0.1", port: %d, topic: "t", mode: "write", retain: true});
            MBoxCreate("c" + i, {port: %d, topic: "t", mode: "write", clientid: "x"});
        }
    """ % (port, port), timeout=120)
    assert r.rc == 0, r.err
    retain = [l for l in r.err.splitlines() if "does not retain" in l]
    unread = [l for l in r.err.splitlines() if "'clientid' is not read" in l]
    assert len(retain) >= 1 and len(unread) >= 1, r.err
    # Every line is its own reason's: its count, if any, counts that reason.
    counted = [l for l in r.err.splitlines() if "more like this" in l and "MBoxCreate()" in l]
    assert len(counted) >= 2, r.err
    for l in counted:
        assert ("does not retain" in l) != ("is not read" in l), l
    # The broker out of reach is said a few times and counted too.
    assert 1 <= r.err.count("ERROR : Could not connect to MQTT on (no host):%d" % port) < 20, r.err
