"""Every error text of the DSP module and the DSP script classes, thrown by
scripts run by the program, as one table. (CS8 blocks and empty
two-channel blocks cannot be made by scripts: their texts are checked in
dsp_objects_test.cpp.)"""
from tavexrun import OUT_JS, run_ok, values

SETUP = OUT_JS + """
function thrown(f) {
    try { f(); out("no error"); }
    catch (e) { out(typeof e === "string" ? e : e.name); }
}
var t = DSP.tone(1000, 4800, 48000);
var one = DSP.tone(1000, 100, 48000); one.setCenterFrequency(100);
var two = new IQData("two"); two.setLength(100, 2);
var two100 = new IQData("two"); two100.setLength(100, 2); two100.setCenterFrequency(100);
var f = new JFir("f"); f.setCutoff(0.2);
var g = new JFir("g");
var small = new JFir("s"); small.configure({max_insize: 100, max_outsize: 100}); small.setCutoff(0.2);
var a = new JFFTAccumulator("a"); a.configure({fft_size: 64, accumulate: 1});
var q = new JSquelch();
var s = new StatChangeDetector(100, 16);
var p = new PowerChangeDetector(100, 256);
"""

# (call, what it throws: the text, or the name of the engine error)
ERRORS = [
    # DSP: generation and transforms
    ("DSP.resample(t)", "DSP.resample() at least 2 arguments required"),
    ("DSP.resample(t, '0.5')", "TypeError"),
    ("DSP.offset(t, 0, 1)", "DSP.offset() wrong channel number"),
    ("DSP.rmsprofile(t, 10, -1)", "DSP.rmsprofile() wrong channel number"),
    ("DSP.fmdemod(t, 1)", "DSP.fmdemod() wrong channel number"),
    ("DSP.shift(t, 10, 2)", "DSP.shift() wrong channel number"),
    ("DSP.quadric(t, 0, 1)", "DSP.quadric() wrong channel number"),
    ("DSP.square(t, 1)", "DSP.square() wrong channel number"),
    ("DSP.resample(t, 0.5, 1)", "DSP.resample() wrong channel number"),
    # DSP: filtering, spectra and array analysis
    ("DSP.filter(t, 0.5)", "DSP.filter() cutoff value not consistent (0.500), this value is expected to be in Hz.\n"),
    ("DSP.filter(t, 1000, 1, 0, 1)", "DSP.filter() wrong channel number"),
    ("DSP.powerFFT(t, 0, 0, 0)", "DSP.powerFFT() fft size argument not valid"),
    ("DSP.powerFFT(t, 1023, 0, 0)", "DSP.powerFFT() fft size must be a multiple of two"),
    ("DSP.powerFFT(t, 1024, 4800, 0)", "DSP.powerFFT(start_at=4800) cannot start after end of input IQData"),
    ("DSP.powerFFT(t, 64, 0, 0, 1)", "DSP.powerFFT() wrong channel number"),
    ("DSP.powerFFT(t, 1024)", "DSP.powerFFT() at least 4 arguments required"),
    ("DSP.decompose(t, 8, 0, 1)", "DSP.decompose() wrong channel number"),
    ("DSP.musicDOA(one, 0.5)", "DSP.musicDOA() a double channel IQ is required"),
    ("DSP.musicDOA(two, 0.5)", "DSP.musicDOA() central frequency cannot be 0"),
    ("DSP.musicDOA(two100, 0)", "DSP.musicDOA() spacing between elements is required"),
    # JFir
    ("f.configure()", "JFir::configure() error check parameters."),
    ("f.configure(5)", "JFir::configure() error check parameters."),
    ("f.configure({fft_size: 4})", "JFir::configure() error check parameters."),
    ("f.configure({max_insize: 0})", "JFir::configure() error check parameters."),
    ("f.setCutoff()", "JFir::setCutoff() error check parameters."),
    ("f.setCutoff(0)", "JFir::setCutoff(0.000000) cutoff value must be in ]0, .5["),
    ("f.setCutoff(0.5)", "JFir::setCutoff(0.500000) cutoff value must be in ]0, .5["),
    ("f.setTaps()", "JFir::setTaps() error check parameters."),
    ("f.setTaps([1, 2])", "JFir.setTaps() we expect a Float32Array of complex numbers (real,imag, real, imag...)"),
    ("f.setTaps(new Float32Array(3))", "JFir.setTaps() we expect complex numbers (real,imag, real, imag...)"),
    ("f.makeMatchedFilter(1, 2)", "JFir::makeMatchedFilter() error check parameters."),
    ("f.makeMatchedFilter('ab')",
     "JFir.makeMatchedFilter() we expect a Float32Array of complex numbers (real,imag, real, imag...)"),
    ("f.makeMatchedFilter(new Float32Array(5))",
     "JFir.makeMatchedFilter() we expect complex numbers (real,imag, real, imag...)"),
    ("f.setLO(1)", "JFir::setLO( offset, samplerate ) error check parameters."),
    ("f.setLO(600000, 1000000)", "JFir::setLO(600000.000000) offset value must be in ]-0.5, .5[ * 1000000.000000"),
    ("f.setLO(-600000, 1000000)",
     "JFir::setLO(-600000.000000) offset value must be in ]-0.5, .5[ * 1000000.000000"),
    ("small.write(DSP.tone(1000, 2000, 48000))",
     "JFir[s]::write() data does not fit in buffer, consider a larger 'in size' in configure"),
    ("g.write(t)", "JFir[g]::write() data does not fit in buffer, consider a larger 'in size' in configure"),
    ("f.write(5)", "Error"),
    ("new JFir(5).setCutoff(0.1)", "Error"),
    # JFFTAccumulator
    ("a.configure()", "JFFTAccumulator::configure() error check parameters."),
    ("a.configure({fft_size: 0})", "JFFTAccumulator::configure(fft_size<=0 !) error check parameters."),
    ("a.configure({accumulate: -1})", "JFFTAccumulator::configure(accumulate<=0 !) error check parameters."),
    ("a.setRef()", "JFFTAccumulator::setRef() error check parameters."),
    ("a.getData()", "JFFTAccumulator::getData() error check parameters."),
    ("a.getAccumulatorData()", "JFFTAccumulator::getAccumulatorData() error check parameters."),
    ("a.push(5)", "Error"),
    # JSquelch
    ("q.setThreshold(1, 2)", "JSquelch::setThreshold( snr ) error check parameters."),
    ("q.write()", "JSquelch::write( IQ ) error check parameters."),
    ("q.write(5)", "Error"),
    # Change detectors
    ("s.setRx()", "StatChangeDetector::setRX( policy ) error check parameters."),
    ("s.pushIQ()", "StatChangeDetector::pushIQ( IQ ) error check parameters."),
    ("s.ignore(1)", "StatChangeDetector::ignore( from, to) error check parameters."),
    ("s.setPolicy()", "StatChangeDetector::setPolicy( policy ) error check parameters."),
    ("p.runDetections()", "PowerChangeDetector::runDetection() configuration not finished, set Receiver first"),
]


def test_every_error_text():
    calls = "\n".join("thrown(function () { %s; });" % c for c, _ in ERRORS)
    got = values(run_ok(SETUP + calls, timeout=60))
    assert [(c, g) for (c, _), g in zip(ERRORS, got)] == [(c, e) for c, e in ERRORS]
    assert len(got) == len(ERRORS)
