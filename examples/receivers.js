// Receivers: lists the RTL-SDR dongles, opens the first one found (or the
// SoapySDR device named by the first argument, e.g. --args "driver=rtlsdr")
// and tunes it. Without a radio it says so and ends.
function describe(r) {
    print("opened " + r.getKey() + ": " + r.getMinRxFreq() + " to " + r.getMaxRxFreq() + " MHz, gain " +
          r.getMinGain() + " to " + r.getMaxGain() + " dB");
    r.setRxSampleRate(2048000);
    r.setRxCenterFreq(433.92);
    r.setGain(30);
    print("tuned to " + r.getRxCenterFreq() + " MHz at " + r.getRxSampleRate() + " S/s");
    r.dump();
}

var dongles = RTLSDR.list();
print("RTL-SDR receivers: " + dongles.length);
dongles.forEach(function (d) { print("  #" + d.index + " " + d.manufacturer + " " + d.product + " serial " + d.serial); });

var radio;
if (argc() > 0) {
    radio = Soapy.makeDevice({query: argv(0)});
} else if (dongles.length > 0) {
    radio = RTLSDR.makeDevice({index: dongles[0].index});
}
if (radio) describe(radio);
else print("no receiver opened");
print("receivers example done");
