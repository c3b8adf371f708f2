// ADS-B without a radio: renders a few well-known Mode S frames as 2 MS/s
// baseband, feeds them through an "ADSB" receiver and prints every aircraft
// update. With a receiver, the blocks would come from a JSRadio at 1090 MHz.
var RATE = 2000000;

// Pulse-position form: preamble pulses at 0, 1, 3.5 and 4.5 us, then one
// bit per microsecond with the pulse in the first half for a one.
function render(frames) {
    var lead = 100, gap = 300, tail = 400;
    var n = lead + tail;
    frames.forEach(function (hex) { n += 16 + 8 * hex.length + gap; });
    var s = new Float32Array(2 * n);
    var pos = lead;
    frames.forEach(function (hex) {
        [0, 2, 7, 9].forEach(function (k) { s[2 * (pos + k)] = 0.5; });
        var bits = 4 * hex.length;
        for (var i = 0; i < bits; i++) {
            var one = (parseInt(hex.charAt(i >> 2), 16) >> (3 - (i & 3))) & 1;
            s[2 * (pos + 16 + 2 * i + (one ? 0 : 1))] = 0.5;
        }
        pos += 16 + 2 * bits + gap;
    });
    var iq = new IQData("adsb-example");
    iq.setLength(n);
    iq.setSampleRate(RATE);
    iq.setSamples(0, s);
    return iq;
}

var adsb = new ADSB();

function report() {
    while (adsb.hasData()) {
        var a = adsb.getData();
        var line = "aircraft " + a.icao + " update " + a.update_type;
        if (a.flight) line += " flight " + a.flight + " (type " + a.aircraft_type + ")";
        if (a.squawk) line += " squawk " + a.squawk;
        line += " alt " + a.alt_ft + " ft speed " + a.speed_kn + " kn track " + a.track;
        if (a.pos_valid) line += " at " + a.lat.toFixed(4) + " N " + a.lon.toFixed(4) + " E";
        print(line);
    }
}

// Identification of KLM1023 and a velocity report of another aircraft.
adsb.process(render(["8D4840D6202CC371C32CE0576098", "8D485020994409940838175B284F"]));
report();

// A position needs an odd and an even message less than a second apart;
// the newer of the two decides the answer, so the even one comes last.
adsb.process(render(["8D40621D58C386435CC412692AD6"]));
sleep(20);
adsb.process(render(["8D40621D58C382D690C8AC2863A7"]));
report();

var none = adsb.getData();
print("nothing waiting: icao = " + none.icao);
