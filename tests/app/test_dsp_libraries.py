"""liquid-dsp and FFTW are opened when a script first needs a DSP block, not
at every start; FFTW's planner is made thread-safe before either library
gives out a function, since liquid-dsp plans past the program's FFT guard."""
from tavexrun import OUT_JS, run_ok, run_script, values
from test_start_libraries import loaded

DSP_LIBS = ("libliquid.so", "libfftw3f.so", "libfftw3f_threads.so")
SAFE = "`fftwf_make_planner_thread_safe'"


def lines(r, key):
    """Indexes of the loader's debug lines holding key."""
    return [i for i, l in enumerate(r.err.splitlines()) if key in l]


def test_an_empty_script_maps_neither():
    r = run_ok('print("up");', env={"LD_DEBUG": "files"})
    files = loaded(r.err)
    assert any(f.startswith("libSoapySDR.so") for f in files), files  # the listing works
    assert [f for f in files if f.startswith(DSP_LIBS)] == []


# A modem plans its FFT inside liquid-dsp; a power spectrum plans through the
# guard and needs FFTW alone.
CASES = [
    ("""var f = new FSKModem("f"); out(f.configure({"bps": 2, "sps": 2}));
        out(f.demodulate(f.modulate(new Uint8Array([0xE4]))));""",
     [True, [0, 1, 2, 3]], True),
    ("""var t = DSP.powerFFT(DSP.tone(37 * 48000 / 1024, 2048, 48000), 1024, 0, 0);
        var b = new Float32Array(t.getLength()); t.getSamples(0, b);
        var best = 0;
        for (var i = 1; i < b.length; i++) if (b[i] > b[best]) best = i;
        out([b.length, best]);""",
     [[1024, 37 + 512]], False),
]


def test_first_use_opens_them_planner_made_safe_first():
    for script, want, liquid in CASES:
        r = run_ok(OUT_JS + script, env={"LD_DEBUG": "files,bindings"})
        assert values(r) == want, script
        files = loaded(r.err)
        assert any(f.startswith("libfftw3f.so.3") for f in files), files
        assert any(f.startswith("libliquid.so.1") for f in files) == liquid, files
        safe = lines(r, SAFE)
        assert safe, script
        if liquid:
            assert safe[0] < lines(r, "file=libliquid.so.1")[0]


def test_a_missing_one_names_its_package_when_first_needed(tmp_path):
    # A broken copy found first stands for a library that is not installed.
    for name, package in [("libliquid.so.1", "libliquid1"), ("libfftw3f.so.3", "libfftw3-single3")]:
        (tmp_path / name).write_bytes(b"")
        env = {"LD_LIBRARY_PATH": str(tmp_path)}
        assert values(run_ok(OUT_JS + 'out("up");', env=env)) == ["up"]
        r = run_script(OUT_JS + CASES[0][0], env=env)
        assert r.rc == 127 and values(r) == []
        assert ("the Debian package %s is needed" % package) in r.err, r.err
        (tmp_path / name).unlink()
