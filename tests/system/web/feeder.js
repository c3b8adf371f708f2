// Feeds a named queue with CF32 blocks: block i has N samples (i, k), the
// centre frequency 100 + i MHz and the attribute text {"n":i,"ts":..,"gps":..}
// naming what the block carries.
// argv: queue, samples per block, period in ms (0: as fast as the queue
// takes them), blocks (0: until killed).
var q = Queues.create(argv(0));
var n = parseInt(argv(1)), period = parseInt(argv(2)), count = parseInt(argv(3));
var s = new Float32Array(2 * n);
var t0 = Date.now();
for (var i = 0; count == 0 || i < count; i++) {
    var iq = new IQData("feed");
    iq.setLength(n);
    iq.setSampleRate(2400000);
    iq.setCenterFrequency(100 + i);  // MHz
    for (var k = 0; k < n; k++) {
        s[2 * k] = i;
        s[2 * k + 1] = k;
    }
    iq.setSamples(0, s);
    iq.setAttribute({n: i, ts: iq.getTimestamp(), gps: iq.getGPS()});
    q.enqueue(iq);
    if (period > 0) {
        var wait = t0 + (i + 1) * period - Date.now();
        if (wait > 0) sleep(wait);
    }
}
print("fed " + i);
