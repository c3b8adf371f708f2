// AIS: a receiver near 162 MHz feeds a named queue; a DDC cuts AIS channel A
// (161.975 MHz) out of each block at 48 kHz and an AIS decoder turns it
// into vessel records, each printed as one JSON line.
//
// On the bundled recording (examples/data/ais.cf32: 1.75 s of four vessels
// at 48 kHz from a receiver tuned 10 kHz below the channel, played over and
// over in real time by the SoapySDR test module built with the tests, which
// opens it relative to the folder tavex runs in), from this folder:
//
//   SOAPY_SDR_PLUGIN_PATH=../../build/tests/doubles/soapy_tavextest \
//       ../../build/app/tavex -f boot.js --args "3"
//
// Argument (optional): seconds to run (0 or none: until killed). Every minute
// it prints the updates so far and the receiver's overflows and dropped
// blocks, so that a quiet channel is not a blank screen; stopped by Ctrl-C,
// it prints them once more ("stopped after N s: ...").
//
// On a real radio change RADIO: its SoapySDR query, a centre frequency and
// a sample rate it supports, e.g.
//   {query: "driver=rtlsdr", mhz: 162.0, rate: 288000, gain: 40}
// (the DDC then decimates to 48 kHz); for channel B set CHANNEL_MHZ to 162.025.
var RADIO = {query: "driver=tavextest,file=../data/ais.cf32,format=CF32,paced=1,rate_ranges=48000:3.2e6",
             mhz: 161.965, rate: 48000, gain: 30};
var CHANNEL_MHZ = 161.975;

// An optional number of seconds: empty or absent gives the default; any
// other text that is not a number of seconds (0 or more) is refused.
function secondsArg(i, byDefault) {
    if (argc() <= i || argv(i) === "") return byDefault;
    var s = Number(argv(i));
    if (!isFinite(s) || s < 0) throw "\"" + argv(i) + "\" is not a number of seconds (0 or more)";
    return s;
}

var seconds = secondsArg(0, 0);

var radio = Soapy.makeDevice({query: RADIO.query, device_name: "ais"});
// Without its receiver, or with a receiver that refuses the settings, the
// example cannot work: a failure, not an end.
if (!radio) throw "no receiver: " + RADIO.query;
if (!radio.setRxSampleRate(RADIO.rate)) throw "sample rate " + RADIO.rate + " S/s refused by " + RADIO.query;
if (!radio.setRxCenterFreq(RADIO.mhz)) throw "tuning to " + RADIO.mhz + " MHz refused by " + RADIO.query;
radio.setGain(RADIO.gain);

var blocks = Queues.create("ais-blocks");
blocks.readFromRx(radio);

var ddc = new DDC("ais-a");
ddc.setOutBandwidth(48000);
ddc.setCenter((CHANNEL_MHZ - RADIO.mhz) * 1e6);
var ais = new AIS();

var updates = 0;
var STATUS_MS = 60000;
function status() {
    var s = radio.getStreamStats() || {overflows: 0, droppedBlocks: 0};
    return "after " + Math.round((Date.now() - start) / 1000) + " s: " + updates + " vessel updates; receiver: " +
           s.overflows + " overflows, " + s.droppedBlocks + " dropped blocks";
}
var start = Date.now(), nextStatus = start + STATUS_MS;
var end = seconds > 0 ? start + seconds * 1000 : Infinity;
// Ctrl-C or SIGTERM ends the sleep between blocks with an error: the
// counts are said before the end.
try {
    while (Date.now() < end) {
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
        ddc.write(b);
        b = null;  // back to the receiver before the next wait
        for (var c = ddc.read(); c && c.getLength() > 0; c = ddc.read()) ais.process(c);
        while (ais.hasData()) {
            print(JSON.stringify(ais.getData()));
            updates++;
        }
    }
} catch (e) {
    print("stopped " + status());
    throw e;
}
blocks.stop();
print(updates + " vessel updates");
