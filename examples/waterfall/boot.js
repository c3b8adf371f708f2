// Waterfall: a receiver feeds a stream hub, the hub two named queues; the
// web server draws one as a GIF waterfall and streams the other as raw IQ,
// and serves the page www/index.html, which shows the listed images.
//
// On the bundled recording (examples/data/ais.cf32: 1.75 s at 48 kHz with AIS
// bursts 10 kHz above the centre, played over and over in real time by the
// SoapySDR test module built with the tests, which opens it relative to the
// folder tavex runs in), from this folder:
//
//   mkdir -p /opt/kestro/scripts/wf
//   SOAPY_SDR_PLUGIN_PATH=../../build/tests/doubles/soapy_tavextest \
//       ../../build/app/tavex -w -p 8080 -f boot.js
//
// then open http://127.0.0.1:8080/ in a browser. The waterfall writes its
// images into /opt/kestro/scripts/wf, which the program does not create;
// www/wf links there, so they are served under /wf/ (the package ships no
// link into /opt: in a copy of the installed example make it with
// "ln -s /opt/kestro/scripts/wf www/wf"). When that folder is
// missing, full or cannot be written by the user the program runs as, the
// example ends with status 1 after a line saying which; a disk that fills
// up later is said once, and the images stop until writes succeed again. Each run
// names its images after its start, so several can run at once; images of
// runs that stopped 10 minutes ago or more are removed at the start. The
// page shows the last 10 s of the listed images as a scrolling waterfall
// with a kHz and a time scale. The other URLs: /waterfall (the images as
// JSON; POST minDB and maxDB sets the colour range, which the page sets
// when it opens, see www/index.html) and /iq (the receiver's samples, raw
// CF32, for as long as the client reads; while nobody reads, they are let
// go, not counted as the receiver's dropped blocks).
//
// Argument (optional): seconds to run (0 or none: until killed). Every minute
// it prints the receiver's overflows and dropped blocks.
//
// On a real radio change RADIO: its SoapySDR query, a centre frequency and
// a sample rate it supports, e.g.
//   {query: "driver=rtlsdr", mhz: 162.0, rate: 1024000, gain: 40}
// and FFT to the width in pixels you want (at most the sample rate's bins).
var RADIO = {query: "driver=tavextest,file=../data/ais.cf32,format=CF32,paced=1,rate_ranges=48000:3.2e6",
             mhz: 161.965, rate: 48000, gain: 30};
var FFT = 512;          // image width: one bin per pixel
var ROWS_PER_S = 50;    // rows per second of signal
var IMAGES = "/opt/kestro/scripts/wf";

// An optional number of seconds: empty or absent gives the default; any
// other text that is not a number of seconds (0 or more) is refused.
function secondsArg(i, byDefault) {
    if (argc() <= i || argv(i) === "") return byDefault;
    var s = Number(argv(i));
    if (!isFinite(s) || s < 0) throw "\"" + argv(i) + "\" is not a number of seconds (0 or more)";
    return s;
}

var seconds = secondsArg(0, 0);

var radio = Soapy.makeDevice({query: RADIO.query, device_name: "waterfall"});
// Without its receiver, or with a receiver that refuses the settings, the
// example cannot work: a failure, not an end.
if (!radio) throw "no receiver: " + RADIO.query;
if (!radio.setRxSampleRate(RADIO.rate)) throw "sample rate " + RADIO.rate + " S/s refused by " + RADIO.query;
if (!radio.setRxCenterFreq(RADIO.mhz)) throw "tuning to " + RADIO.mhz + " MHz refused by " + RADIO.query;
radio.setGain(RADIO.gain);

// The page and the image link come from this folder.
System.setWebRoot("www");
// Each run names its images after its own start, so waterfalls running at
// the same time never write or delete each other's files. The images of a
// run that has written none for 10 minutes are old: they go now (a running
// waterfall writes several a second).
var RUN = "waterfall-rows-" + Date.now();
var OLD_AFTER_MS = 10 * 60 * 1000;

function removeOldImages() {
    var found = IO.ls("www/wf", "waterfall-rows(-[0-9]+)?_[0-9]+\\.gif").files || [];
    var newest = {}, images = [], removed = 0;
    for (var i = 0; i < found.length; i++) {
        if (found[i].type !== "FILE") continue;
        var file = found[i].file, cut = file.lastIndexOf("_");
        var run = file.slice(0, cut), number = Number(file.slice(cut + 1, -4));
        images.push({file: file, run: run});
        if (!(newest[run] >= number)) newest[run] = number;
    }
    var oldest = Date.now() - OLD_AFTER_MS;
    for (var j = 0; j < images.length; j++)
        if (newest[images[j].run] < oldest && IO.fdelete("www/wf/" + images[j].file)) removed++;
    return removed;
}

var removed = removeOldImages();
if (removed > 0) print("removed " + removed + " images of earlier runs from " + IMAGES);

var rows = Queues.create(RUN);
var iq = Queues.create("waterfall-iq");
var hub = new Hub();
hub.setInput(radio);
hub.addOutput(rows);
hub.addOutput(iq);

var web = new WebServer("waterfall");
if (!web.publishSpectrum("/waterfall", RUN, FFT, ROWS_PER_S) || !web.publishQueue("/iq", "waterfall-iq")) {
    throw "the web server did not start: is the port taken?";
}
// The waterfall says it when its image folder is missing, full or this
// user cannot write into it; without images the example has nothing to
// show. A probe made on a full disk goes too.
var probed = IO.fappendstr(IMAGES + "/.probe", "x") > 0;
IO.fdelete(IMAGES + "/.probe");
if (!probed) throw "no waterfall: its images cannot be written into " + IMAGES + " (the line above says why)";
hub.startHub();
print("page /, images /waterfall, raw IQ /iq: " + RADIO.mhz + " MHz, " + RADIO.rate + " S/s CF32");

// The server serves on its own threads; the task prints one line a minute,
// so that a long run is not a blank screen.
var STATUS_MS = 60000;
var start = Date.now();
var end = seconds > 0 ? start + seconds * 1000 : Infinity;
function status() {
    var s = radio.getStreamStats() || {overflows: 0, droppedBlocks: 0};
    return "after " + Math.round((Date.now() - start) / 1000) + " s: receiver: " + s.overflows + " overflows, " +
           s.droppedBlocks + " dropped blocks";
}
// Ctrl-C or SIGTERM ends the sleep with an error: the counts are said
// before the end.
try {
    for (var next = start + STATUS_MS; Date.now() < end;) {
        sleep(Math.min(end, next) - Date.now());
        if (Date.now() >= next && Date.now() < end) {
            print(status());
            next += STATUS_MS;
        }
    }
} catch (e) {
    print("stopped " + status());
    throw e;
}
hub.stopHub();
print("stopped after " + seconds + " s");
