"""Script modules UI (headless: accepts everything, draws nothing) and Panel
(the simulated front-panel display on standard output)."""

from tavexrun import ERR_VALUE_JS, OUT_JS, run_ok, values

PRELUDE = OUT_JS + ERR_VALUE_JS


def run(script, **kw):
    return run_ok(PRELUDE + script, **kw)


def test_ui_is_headless_and_never_fails():
    got = values(run("""
        out([UI.hasGUI(), UI.figure(), UI.figure("title"), UI.figure(1, 2, 3)]);
        var argsets = [[], [1], ["x", {}], [null, undefined, 3.5], [{a: 1}, [1, 2], function () {}, "s", 9]];
        var names = ["plot", "plotSamples", "scale", "centerMap", "zoomMap", "viewSat",
                     "addPOI", "updatePOI", "removePOI", "inspect"];
        var results = [];
        names.forEach(function (n) {
            argsets.forEach(function (a) { results.push(typeof UI[n].apply(UI, a)); });
        });
        out(results.filter(function (t) { return t !== "undefined"; }).length);
        out(results.length);
        out(Object.keys(UI));
        out(UI.FLAG_VERSION);
        """))
    assert got == [
        [False, 0, 0, 0],
        0,
        50,
        ["hasGUI", "figure", "plot", "plotSamples", "scale", "centerMap", "zoomMap", "viewSat", "addPOI",
         "updatePOI", "removePOI", "inspect", "FLAG_VERSION"],
        0.1,
    ]


def test_panel_messages_on_standard_output():
    r = run("""
        out(Panel.lcd("hello panel"));
        out(Panel.lcd(42));
        out(Panel.lcd(undefined, "ignored"));
        out(Panel.tx(true));
        out(Panel.tx(1));
        out(Panel.tx("true"));
        out(Panel.tx(false));
        err(function () { Panel.lcd(); });
        err(function () { Panel.tx(); });
        out([Object.keys(Panel), Panel.FLAG_VERSION]);
        """)
    assert values(r) == [True, True, True, True, True, True, True,
                         {"err": "Panel.lcd() error check parameters."},
                         {"err": "Panel.tx() error check parameters."},
                         [["lcd", "tx", "FLAG_VERSION"], 0.1]]
    panel = [l for l in r.out.splitlines() if l.startswith(">>>>") or l == "]"]
    # The TX texts keep their line end, so the closing bracket opens the next line.
    assert panel == [
        ">>>> Message to LCD Panel: [hello panel]",
        ">>>> Message to LCD Panel: []",
        ">>>> Message to LCD Panel: []",
        ">>>> Message to LCD Panel: [TX,ON", "]",
        ">>>> Message to LCD Panel: [TX,OFF", "]",
        ">>>> Message to LCD Panel: [TX,OFF", "]",
        ">>>> Message to LCD Panel: [TX,OFF", "]",
    ]


def test_every_task_has_both_modules():
    r = run("""
        var t = createTask("child.js");
        waitTask(t);
        """, files={"child.js": """
        print(JSON.stringify([typeof Panel.lcd, typeof UI.hasGUI, UI.figure()]));
        Panel.lcd("from child");
        """})
    assert values(r, "(task:1)> ") == [["function", "function", 0]]
    assert ">>>> Message to LCD Panel: [from child]" in r.out.splitlines()
