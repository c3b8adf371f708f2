"""Script classes QPSKModem, BPSKModem, GMSKModem and FSKModem: counts,
answers without a native part, refused configurations and loopback."""
from tavexrun import ERR_TEXT_JS, OUT_JS, run_ok, values

PRELUDE = OUT_JS + ERR_TEXT_JS


def run(script, **kw):
    return run_ok(PRELUDE + script, **kw)


def test_counts_table():
    r = run("""
        function len(x) { return typeof x === "number" ? x : x.getLength(); }
        var q = new QPSKModem("q"); out(q.getSamplesPerSymbol()); out(q.configure({}));
        out([len(q.modulate(new Uint8Array(1))), len(q.modulateBits(new Uint8Array(1))), q.modulate(new Uint8Array(0))]);
        var g = new GMSKModem("g"); out(g.configure({}));
        out([len(g.modulate(new Uint8Array(10))), len(g.modulateBits(new Uint8Array(10)))]);
        var f = new FSKModem("f"); out(f.configure({}));
        out([len(f.modulate(new Uint8Array(2))), len(f.modulateBits(new Uint8Array(2)))]);
        """)
    assert values(r) == [1, True, [32, 4, 0], True, [320, 40], True, [64, 8]]


def test_without_native_part_and_refusals():
    r = run("""
        var bare = new QPSKModem(5);
        out(bare.getSamplesPerSymbol()); out(bare.configure({})); out(bare.modulate(new Uint8Array(1)));
        var q = new QPSKModem("q");
        out(q.configure({"sps": 0})); out(q.configure({"bt": 1.5})); out(q.getSamplesPerSymbol());
        out(q.configure({"delay": -4}));
        var g = new GMSKModem("g");
        out(g.configure({"sps": 8})); out(g.configure({"sps": 1})); out(g.configure({"delay": -1}));
        out(g.configure({"bt": 1})); out(g.getSamplesPerSymbol()); out(g.configure(3)); out(g.configure());
        out(g.configure({})); out(g.getSamplesPerSymbol());
        var f = new FSKModem("f");
        err(function () { f.configure(); });
        err(function () { f.configure({"rrc": 1}); });
        err(function () { f.modulate(7); });
        out(f.configure({"rrc": -1})); out(f.configure({"sps": 4096})); out(f.configure({"spacing": 0.5}));
        out(f.configure({"bps": 2, "sps": 2})); out(f.getSamplesPerSymbol());
        out(f.demodulate(f.modulate(new Uint8Array([0xE4]))));
        out(new GMSKModem("x").demodulate(new IQData()));
        """)
    assert values(r) == [
        0, "undefined", "undefined",
        False, False, 1, True,
        True, False, False, False, 8, False, "undefined", True, 4,
        "ERR:FSKModem::configure() error check parameters.",
        "ERR:FSKModem::configure({..., 'rrc': 1.000000 }) error : rrc in [0...1[",
        "ERR:FSKModem::modulate() error check parameters.",
        True, False, False, True, 4, [0, 1, 2, 3], "undefined"]


def test_loopback_in_pieces():
    r = run("""
        var bits = [];
        for (var i = 0; i < 64; i++) bits.push((i * 5 + (i >> 2)) & 1);
        var f = new FSKModem("f"); f.configure({});
        var iq = f.modulateBits(new Uint8Array(bits));
        out(JSON.stringify(f.demodulate(iq)) === JSON.stringify(bits));
        var q = new BPSKModem("b"); q.configure({"sps": 1});
        out(JSON.stringify(q.demodulate(q.modulateBits(new Uint8Array(bits)))) === JSON.stringify(bits));
        """)
    assert values(r) == [True, True]


def test_gfsk_configure_texts_and_modulation():
    r = run("""
        var g = new GFSK();
        err(function () { g.configure(); });
        err(function () { g.configure({"modulation_index": 1.0001}); });
        err(function () { g.configure({"modulation_index": -0.1}); });
        err(function () { g.configure({"beta": 1}); });
        err(function () { g.configure({"rx_decim": 2, "rx_clock_mm": 4, "sps": 10}); });
        out(g.configure({"rx_decim": 2, "rx_clock_mm": 4, "sps": 8}));
        out(g.configure({"bit_rate": 9600, "sample_rate": 96000, "sps": 10, "beta": 0.5}));
        var iq = g.modulateBits(new Uint8Array([1, 0, 1]));
        out([iq.getLength(), iq.getSampleRate()]);
        out(g.modulateBits(new Uint8Array(0)));
        out(g.configure({"modulation_index": 1, "beta": -0.2}));
        var bare = new GFSK(5);
        out(bare.modulateBits(new Uint8Array([1])));
        try { bare.configure({}); } catch (e) { out(e === undefined); }
        try { bare.demodulate(new IQData()); } catch (e) { out(e === undefined); }
        out(g.demodulate(new IQData()));
        """)
    assert values(r) == [
        "ERR:GFSK::configure() error check parameters.",
        "ERR:GFSK::configure({..., 'modulation_index': 1.000100 }) error : modulation_index in [0...1[",
        "ERR:GFSK::configure({..., 'modulation_index': -0.100000 }) error : modulation_index in [0...1[",
        "ERR:GFSK::configure({..., 'beta': 1.000000 }) error : beta in [0...1[",
        "ERR:GFSK::configure({..., 'rx_decim': 2, 'rx_clock_mm' : 4 }) error",
        True, True, [30, 96000], 0, True, "undefined", True, True, "undefined"]
