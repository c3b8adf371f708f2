"""What every script class shows a script: its constructor's length, its
prototype's methods in order with their lengths, and what each method
answers on an object without a native part (no arguments, one, two). The
record in class_surface.json is the reference: a change to any of these is
a change of the classes' behaviour (a wanted one is recorded by running the
test with TAVEX_RECORD_SURFACE=1)."""
import json
import os

from tavexrun import run_ok

RECORD = os.path.join(os.path.dirname(__file__), "class_surface.json")

PROBE = r"""
var G = this;
function answer(fn, self, args) {
    try {
        var v = fn.apply(self, args);
        // A clock reading (a block's time stamp when it has none) is no constant.
        if (typeof v === 'number' && v > 1e12) return 'number clock';
        if (v === null || typeof v !== 'object') return typeof v + ' ' + String(v);
        return 'object ' + (v.constructor && v.constructor.name) + ' ' + Object.keys(v).join(',');
    } catch (e) {
        if (e instanceof Error) return 'throws ' + e.name + ': ' + e.message;
        return 'throws ' + typeof e + ' ' + String(e);
    }
}
var out = {};
Object.keys(G).sort().forEach(function (name) {
    var C = G[name];
    if (typeof C !== 'function' || !C.prototype || name === 'print') return;
    var proto = C.prototype, cls = {length: C.length, methods: []};
    Object.getOwnPropertyNames(proto).forEach(function (m) {
        var f = proto[m];
        if (typeof f !== 'function' || m === 'constructor') return;
        cls.methods.push([m, f.length, answer(f, Object.create(proto), []),
                          answer(f, Object.create(proto), [1]), answer(f, Object.create(proto), ['x', 2])]);
    });
    if (cls.methods.length) out[name] = cls;
});
print('SURFACE ' + JSON.stringify(out));
"""


def record_text(surface):
    """One line per method, so that a change reads as a one-line diff."""
    classes = []
    for name in sorted(surface):
        methods = ",\n".join("   " + json.dumps(m) for m in surface[name]["methods"])
        classes.append(' %s: {"length": %d, "methods": [\n%s]}' % (json.dumps(name), surface[name]["length"], methods))
    return "{\n" + ",\n".join(classes) + "\n}\n"


def surface():
    r = run_ok(PROBE, timeout=120)
    line = [l for l in r.lines() if l.startswith("SURFACE ")][0]
    return json.loads(line[len("SURFACE "):])


def test_every_class_shows_and_answers_as_recorded():
    got = surface()
    if os.environ.get("TAVEX_RECORD_SURFACE"):
        with open(RECORD, "w") as f:
            f.write(record_text(got))
    with open(RECORD) as f:
        want = json.load(f)
    assert sorted(got) == sorted(want)
    for name in want:
        assert got[name]["length"] == want[name]["length"], name
        for g, w in zip(got[name]["methods"], want[name]["methods"]):
            assert g == w, name
        assert len(got[name]["methods"]) == len(want[name]["methods"]), name
