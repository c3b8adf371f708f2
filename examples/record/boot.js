// Record the receiver to a file: receiver -> stream hub -> named queue ->
// this script -> named queue -> writeToFile. The hub hands every block of
// the receiver to the first queue (and to any other queue added as an
// output, such as a decoder's, at the same time); the script moves each
// block on to the second queue, whose writer thread puts it into the file.
// A block moves as a whole (its samples are not copied); the script only
// counts them and cuts the last block of a timed recording, so that the
// file holds the seconds asked for, to the sample. This is the way to
// record: a queue fed with readFromRx has its feeder already, and
// writeToFile refuses it.
//
// On the bundled recording (examples/data/adsb.cs16: 0.3 s at 2 MS/s,
// played over and over in real time by the SoapySDR test module built with
// the tests, which opens it relative to the folder tavex runs in), from
// this folder:
//
//   SOAPY_SDR_PLUGIN_PATH=../../build/tests/doubles/soapy_tavextest \
//       ../../build/app/tavex -f boot.js --args "2;capture.cs16"
//
// Arguments (optional): seconds to record (default 2; 0: until stopped), the
// file (default capture.cs16, next to this script); its suffix chooses the
// format: .cs16, .cs8 or .cf32 (raw interleaved I/Q), .wav (16-bit I/Q WAV),
// .sdr (block records with frequency, rate and time). A file that cannot be
// made, or a write that fails (a full disk), ends the example with one line
// and status 1; so does a receiver that stops sending, or sends too slowly,
// 3 s after the time asked for (the file keeps what came; the line says
// which). Every minute it prints the bytes written so far and the
// receiver's overflows and dropped blocks; stopped by Ctrl-C, it prints them
// once more ("stopped after N s: ...").
//
// On a real radio change RADIO: its SoapySDR query, a centre frequency and
// a sample rate it supports, e.g.
//   {query: "driver=rtlsdr", mhz: 1090, rate: 2000000, gain: 40}
var RADIO = {query: "driver=tavextest,file=../data/adsb.cs16,format=CS16,paced=1",
             mhz: 1090, rate: 2000000, gain: 40};

// An optional number of seconds: empty or absent gives the default; any
// other text that is not a number of seconds (0 or more) is refused.
function secondsArg(i, byDefault) {
    if (argc() <= i || argv(i) === "") return byDefault;
    var s = Number(argv(i));
    if (!isFinite(s) || s < 0) throw "\"" + argv(i) + "\" is not a number of seconds (0 or more)";
    return s;
}

var seconds = secondsArg(0, 2);
var file = argc() > 1 && argv(1) ? argv(1) : "capture.cs16";

var radio = Soapy.makeDevice({query: RADIO.query, device_name: "recorder"});
// Without its receiver, or with a receiver that refuses the settings, the
// example cannot work: a failure, not an end.
if (!radio) throw "no receiver: " + RADIO.query;
if (!radio.setRxSampleRate(RADIO.rate)) throw "sample rate " + RADIO.rate + " S/s refused by " + RADIO.query;
if (!radio.setRxCenterFreq(RADIO.mhz)) throw "tuning to " + RADIO.mhz + " MHz refused by " + RADIO.query;
radio.setGain(RADIO.gain);

var samples = Queues.create("record-samples");
if (!samples.writeToFile(file)) {
    if (!/\.(CS16|CS8|CF32|FC32|WAV|SDR)$/.test(file.toUpperCase()))
        throw "cannot record into " + file + " (suffix .cs16, .cs8, .cf32, .wav or .sdr)";
    throw "cannot record into " + file + ": it cannot be created there";
}
var blocks = Queues.create("record-blocks");
var hub = new Hub();
hub.setInput(radio);
hub.addOutput(blocks);
hub.startHub();
print("recording " + RADIO.mhz + " MHz at " + RADIO.rate + " S/s into " + file + " for " +
      (seconds > 0 ? seconds + " s" : "as long as it runs"));

// One line a minute, so that a long recording is not a blank screen.
var STATUS_MS = 60000;
function status() {
    var s = radio.getStreamStats() || {overflows: 0, droppedBlocks: 0};
    return "after " + Math.round((Date.now() - start) / 1000) + " s: " + IO.getfsize(file) + " bytes in " + file +
           "; receiver: " + s.overflows + " overflows, " + s.droppedBlocks + " dropped blocks";
}
var start = Date.now(), nextStatus = start + STATUS_MS;
// The samples asked for, counted from the receiver's first one at the rate
// its blocks carry: the wall clock would miss the block still on its way
// when the time is up.
var wanted = Infinity, taken = 0;
// A receiver that stops sending cannot hold a timed recording up: it ends
// LATE_MS after its time, with what came.
var LATE_MS = 3000;
var until = seconds > 0 ? start + seconds * 1000 + LATE_MS : Infinity;
// Ctrl-C or SIGTERM ends the sleep between blocks with an error: the
// counts are said before the end.
try {
    while (taken < wanted && Date.now() < until) {
        if (Date.now() >= nextStatus) {
            print(status());
            nextStatus += STATUS_MS;
        }
        // The blocks there are, then a look every 100 ms: no wait without
        // bound, so that the run time and the status lines come also from a
        // receiver that has stopped sending.
        var b = blocks.dequeue(false);
        if (!b || b.getLength() === 0) {
            sleep(100);
            continue;
        }
        if (wanted === Infinity && seconds > 0)
            wanted = Math.max(1, Math.round(seconds * (b.getSampleRate() || RADIO.rate)));
        if (taken + b.getLength() > wanted) b.setLength(wanted - taken);
        taken += b.getLength();
        // False when the writer has stopped (a failed write): said below.
        if (!samples.enqueue(b)) break;
        b = null;
    }
} catch (e) {
    print("stopped " + status());
    throw e;
}
hub.stopHub();
// The stream has ended once the receiver is free; the writer then puts
// what is still queued into the file and closes it.
for (var t = 0; !radio.isAvailable() && t < 5000; t += 20) sleep(20);
blocks.flush();
// False when a write failed: samples are missing from the file.
if (!samples.stop())
    throw "writing " + file + " failed (a full disk?): " + IO.getfsize(file) + " bytes written, samples lost";
if (taken < wanted) {
    // A receiver that stopped makes its reads time out; one whose reads
    // still bring samples sends, but too slowly (a weak USB link, a rate
    // the hardware cannot keep).
    var stats = radio.getStreamStats();
    var slow = stats !== null && stats.timeouts === 0;
    throw (slow ? "the receiver was sending too slowly: " : "the receiver stopped sending: ") + IO.getfsize(file) +
          " bytes recorded into " + file + ", " +
          (wanted !== Infinity ? (wanted - taken) + " of " + wanted + " samples missing"
           : slow ? "not one block came in " + Math.round((Date.now() - start) / 1000) + " s" : "no sample came");
}
print("recorded " + IO.getfsize(file) + " bytes into " + file);
