"""liquid-dsp and FFTW are linked as the loader links them; FFTW's planner is
made thread-safe at start, before any task can plan, since liquid-dsp plans
past the program's FFT guard."""
from tavexrun import OUT_JS, run_ok, values

SAFE = "`fftwf_make_planner_thread_safe'"


def lines(r, key):
    """Indexes of the loader's debug lines holding key."""
    return [i for i, l in enumerate(r.err.splitlines()) if key in l]


# A modem plans its FFT inside liquid-dsp; a power spectrum plans through the
# guard and needs FFTW alone.
CASES = [
    ("""var f = new FSKModem("f"); out(f.configure({"bps": 2, "sps": 2}));
        out(f.demodulate(f.modulate(new Uint8Array([0xE4]))));""",
     [True, [0, 1, 2, 3]]),
    ("""var t = DSP.powerFFT(DSP.tone(37 * 48000 / 1024, 2048, 48000), 1024, 0, 0);
        var b = new Float32Array(t.getLength()); t.getSamples(0, b);
        var best = 0;
        for (var i = 1; i < b.length; i++) if (b[i] > b[best]) best = i;
        out([b.length, best]);""",
     [[1024, 37 + 512]]),
]


def test_blocks_that_plan_work_and_the_planner_is_made_safe():
    for script, want in CASES:
        r = run_ok(OUT_JS + script, env={"LD_DEBUG": "bindings"})
        assert values(r) == want, script
        # Bound when called, or all at load: either way it is called.
        assert lines(r, SAFE), script
