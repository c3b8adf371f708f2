// ADS-B: a receiver at 1090 MHz and 2 MS/s feeds a stream hub, the hub a
// named queue, and this task hands every block to an ADSB decoder. Each
// aircraft update is printed as one JSON line and, when a broker is given,
// posted to an MQTT topic (never waiting for the broker: see the loop).
//
// On the bundled recording (examples/data/adsb.cs16: 0.3 s of six aircraft,
// played over and over in real time by the SoapySDR test module built with
// the tests, which opens it relative to the folder tavex runs in), from
// this folder:
//
//   SOAPY_SDR_PLUGIN_PATH=../../build/tests/doubles/soapy_tavextest \
//       ../../build/app/tavex -f boot.js --args "3"
//
// Arguments (all optional): seconds to run (0 or none: until killed), the
// MQTT broker as host:port, the topic (default "tavex/adsb"), the
// receiver's SoapySDR query (default RECEIVER, the bundled recording), e.g.
//   --args "0;127.0.0.1:1883;tavex/adsb"
//   --args "0;;;driver=rtlsdr"
// Every minute it prints the updates so far and the receiver's overflows and
// dropped blocks, so that a quiet sky is not a blank screen; stopped by
// Ctrl-C, it prints them once more ("stopped after N s: ...").
//
// On a real radio give its SoapySDR query, e.g. "driver=rtlsdr", as the
// fourth argument (the systemd unit's RECEIVER) or in RECEIVER, and give
// GAIN_DB a value for your antenna. The recording comes in reads of 131072
// samples, as an RTL-SDR hands them over.
var RECEIVER = "driver=tavextest,file=../data/adsb.cs16,format=CS16,paced=1,mtu=131072";
var GAIN_DB = 40;

// An optional number of seconds: empty or absent gives the default; any
// other text that is not a number of seconds (0 or more) is refused.
function secondsArg(i, byDefault) {
    if (argc() <= i || argv(i) === "") return byDefault;
    var s = Number(argv(i));
    if (!isFinite(s) || s < 0) throw "\"" + argv(i) + "\" is not a number of seconds (0 or more)";
    return s;
}

// "host" or "host:port" (port 1 to 65535, default 1883); anything else is refused.
function brokerArg(text) {
    var m = /^([^:\s]+)(?::(\d{1,5}))?$/.exec(text);
    var port = m && m[2] !== undefined ? Number(m[2]) : 1883;
    if (!m || port < 1 || port > 65535) throw "\"" + text + "\" is not a broker as host:port";
    return {host: m[1], port: port};
}

var seconds = secondsArg(0, 0);
var broker = argc() > 1 ? argv(1) : "";
var at = broker ? brokerArg(broker) : null;
var topic = argc() > 2 && argv(2) ? argv(2) : "tavex/adsb";
if (argc() > 3 && argv(3)) RECEIVER = argv(3);

var radio = Soapy.makeDevice({query: RECEIVER, device_name: "adsb"});
// Without its receiver, or with a receiver that refuses the settings, the
// example cannot work: a failure, not an end.
if (!radio) throw "no receiver: " + RECEIVER;
if (!radio.setRxSampleRate(2000000)) throw "sample rate 2000000 S/s refused by " + RECEIVER;
if (!radio.setRxCenterFreq(1090)) throw "tuning to 1090 MHz refused by " + RECEIVER;
radio.setGain(GAIN_DB);

var mqtt = false;
if (broker) {
    // login and pass without a value: the broker login of conf/tavex.conf
    // beside the program ([mqtt] login, pass), none when it sets none.
    mqtt = MBoxCreate("adsb", {host: at.host, port: at.port, topic: topic, mode: "write", login: null, pass: null});
    // Asked to post and cannot: a failure, not a run without it.
    if (!mqtt) throw "no bridge to broker " + broker + " (the MQTT line above says why)";
    print("posting to " + topic + " on " + broker);
}

var blocks = Queues.create("adsb-blocks");
var hub = new Hub();
hub.setInput(radio);
hub.addOutput(blocks);
hub.startHub();

// Never waits long for the broker: a burst of updates may fill the publish
// queue for a moment, so a full queue gets up to 100 ms to make room; if it
// has not, the broker is away or slow, and updates are counted, not posted,
// without any wait, until the queue has room again. The receiver is read on.
var lagging = false;
function post(update) {
    for (var t0 = Date.now(); !lagging && Date.now() - t0 < 100 && MBoxIsFull("adsb");) sleep(5);
    lagging = MBoxIsFull("adsb");
    if (lagging || !MBoxPost("adsb", update)) unposted++;
}

var adsb = new ADSB();
var updates = 0, unposted = 0;
var STATUS_MS = 60000;
function status() {
    var s = radio.getStreamStats() || {overflows: 0, droppedBlocks: 0};
    return "after " + Math.round((Date.now() - start) / 1000) + " s: " + updates + " aircraft updates" +
           (mqtt ? " (" + unposted + " not posted, the broker away or slow)" : "") + "; receiver: " +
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
        adsb.process(b);
        // Back to the receiver now rather than after the next wait: it reuses
        // the block's memory instead of taking fresh pages.
        b = null;
        while (adsb.hasData()) {
            var a = adsb.getData();
            print(JSON.stringify(a));
            if (mqtt) post(a);
            updates++;
        }
    }
} catch (e) {
    print("stopped " + status());
    throw e;
}
hub.stopHub();
// Whatever is still on its way to the broker goes out before the end.
for (var t = 0; mqtt && MBoxSendingMessages("adsb") && t < 5000; t += 20) sleep(20);
print(updates + " aircraft updates");
