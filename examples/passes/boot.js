// Satellite passes: the next passes of every satellite of an element-set
// file over a ground station, in time order, with rise (AOS) and set (LOS)
// times, the highest elevation and the Doppler shift range at 437 MHz.
//
// From this folder:
//
//   ../../build/app/tavex -f boot.js --args "48.85;2.35;35"
//
// Arguments: latitude and longitude (degrees, north and east positive),
// altitude (metres), and optionally the hours to look ahead (default 12)
// and the element-set file or URL (default the bundled ../data/sats.tle,
// sets with an epoch of 14 December 2026: use fresh sets for real passes).
// A pass cut by the window (the satellite already up at the start, or
// still up at its end) is marked: its AOS or LOS is the window's edge, not
// a rise or set, and its maximum and Doppler range are those of the part
// inside the window.
var FREQ_HZ = 437e6;

if (argc() < 3) throw "usage: --args \"latitude;longitude;altitude_m[;hours[;file.tle]]\"";
// A number in [lo, hi], else the argument is refused ("48,85" is no number:
// the decimal sign is a point).
function numberArg(i, what, lo, hi) {
    var v = argv(i) === "" ? NaN : Number(argv(i));
    if (!isFinite(v) || v < lo || v > hi) throw what + ": \"" + argv(i) + "\" is not a number from " + lo + " to " + hi;
    return v;
}
var station = {latitude: numberArg(0, "latitude", -90, 90), longitude: numberArg(1, "longitude", -180, 180),
               altitude: numberArg(2, "altitude (m)", -500, 100000)};
var hours = argc() > 3 && argv(3) !== "" ? numberArg(3, "hours", 0.001, 24 * 366) : 12;
var source = argc() > 4 && argv(4) ? argv(4) : "../data/sats.tle";

var observer = new Observer("station");
observer.setPosition(station);
var sets = TLE.loadTLE(source);
// A source that is missing, unreachable or holds no element set: nothing to
// predict, a failure rather than "0 passes".
if (!sets || sets.length === 0) throw "no element sets read from " + source;
print("station " + station.latitude + ", " + station.longitude + ", " + station.altitude + " m; " +
      sets.length + " satellites from " + source + "; next " + hours + " hours");

function utc(ms) { return new Date(ms).toISOString().replace("T", " ").substr(0, 19); }
function pad(s, n) { s = String(s); while (s.length < n) s += " "; return s; }
function khz(hz) { return (hz >= 0 ? "+" : "") + (hz / 1000).toFixed(2); }

var rows = [];
sets.forEach(function (t) {
    var sat = new Satellite(t.name);
    if (!sat.setTLE(t.L1, t.L2)) return;
    sat.predictPasses(observer, hours).forEach(function (p) {
        // The Doppler shift along the pass, from its per-second details.
        var d = sat.getPassDetails(observer, p.aos_secs, p.pass_duration);
        var lo = Infinity, hi = -Infinity;
        d.pass_events.forEach(function (e) {
            var hz = e.dopp1Ghz * FREQ_HZ / 1e9;
            if (hz < lo) lo = hz;
            if (hz > hi) hi = hz;
        });
        rows.push({name: t.name, aos: p.timestamp, los: p.timestamp + p.pass_duration * 1000,
                   el: p.max_elevation, lo: lo, hi: hi,
                   // the predictor puts a cut pass's ends on the window's edges
                   upAtStart: p.aos_secs === 0, upAtEnd: p.los_secs >= hours * 3600 - 0.5});
    });
});
rows.sort(function (a, b) { return a.aos - b.aos; });

print(pad("satellite", 14) + pad("AOS (UTC)", 21) + pad("LOS (UTC)", 21) + pad("max el", 8) +
      "Doppler at 437 MHz (kHz)");
rows.forEach(function (r) {
    print(pad(r.name, 14) + pad(utc(r.aos), 21) + pad(utc(r.los), 21) + pad(r.el.toFixed(1), 8) +
          khz(r.hi) + " .. " + khz(r.lo) + (r.upAtStart ? "  [up at start]" : "") +
          (r.upAtEnd ? "  [up at end]" : ""));
});
print(rows.length + " passes");
