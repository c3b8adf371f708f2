// Record the receiver to a file: receiver -> stream hub -> named queue ->
// writeToFile. The hub hands every block of the receiver to the queue (and
// to any other queue added as an output, such as a decoder's, at the same
// time); the queue's writer thread puts the blocks into the file, so no
// sample passes through the script. This is the way to record: a queue fed
// with readFromRx has its feeder already, and writeToFile refuses it.
//
// On the bundled recording (examples/data/adsb.cs16: 0.3 s at 2 MS/s,
// played over and over in real time by the SoapySDR test module built with
// the tests, which opens it relative to the folder tavex runs in), from
// this folder:
//
//   SOAPY_SDR_PLUGIN_PATH=../../build/tests/doubles/soapy_tavextest \
//       ../../build/app/tavex -f boot.js --args "2;capture.cs16"
//
// Arguments (optional): seconds to record (default 2), the file (default
// capture.cs16, next to this script); its suffix chooses the format: .cs16,
// .cs8 or .cf32 (raw interleaved I/Q), .wav (16-bit I/Q WAV), .sdr (block
// records with frequency, rate and time).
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

var seconds = secondsArg(0, 2) || 2;
var file = argc() > 1 && argv(1) ? argv(1) : "capture.cs16";

var radio = Soapy.makeDevice({query: RADIO.query, device_name: "recorder"});
// Without its receiver, or with a receiver that refuses the settings, the
// example cannot work: a failure, not an end.
if (!radio) throw "no receiver: " + RADIO.query;
if (!radio.setRxSampleRate(RADIO.rate)) throw "sample rate " + RADIO.rate + " S/s refused by " + RADIO.query;
if (!radio.setRxCenterFreq(RADIO.mhz)) throw "tuning to " + RADIO.mhz + " MHz refused by " + RADIO.query;
radio.setGain(RADIO.gain);

var samples = Queues.create("record-samples");
if (!samples.writeToFile(file)) throw "cannot record into " + file + " (suffix .cs16, .cs8, .cf32, .wav or .sdr)";
var hub = new Hub();
hub.setInput(radio);
hub.addOutput(samples);
hub.startHub();
print("recording " + RADIO.mhz + " MHz at " + RADIO.rate + " S/s into " + file + " for " + seconds + " s");

sleep(seconds * 1000);
hub.stopHub();
// The stream has ended once the receiver is free; the writer then puts
// what is still queued into the file and closes it.
for (var t = 0; !radio.isAvailable() && t < 5000; t += 20) sleep(20);
samples.stop();
print("recorded " + IO.getfsize(file) + " bytes into " + file);
