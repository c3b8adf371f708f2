// APRS: one AX.25 UI frame built from the arguments, as 1200 baud AFSK
// audio in a 48 kHz WAV file that a packet decoder (direwolf's atest, or a
// transmitter fed with the file) reads.
//
// From this folder:
//
//   ../../build/app/tavex -f boot.js --args "N0CALL-7;APRS;>hello from tavex"
//   atest aprs.wav
//
// Arguments: source call sign with optional SSID, destination (APRS or a
// call sign), the information field (an APRS status when it starts with
// '>', a position as "!4851.00N/00221.00E-comment", ...), and optionally
// the output file (default aprs.wav, next to this script). A file that
// cannot be written whole (a full disk) ends it with status 1.
var RATE = 48000;

if (argc() < 3) throw "usage: --args \"FROM[-SSID];TO[-SSID];information[;file.wav]\"";
// The SSID travels in the text ("N0CALL-7"): a separate number would not
// enter the frame.
var from = argv(0).toUpperCase(), to = argv(1).toUpperCase(), info = argv(2);

// An AX.25 address holds 1 to 6 letters or digits and an SSID from 0 to 15;
// anything else would reach the air as another station's address.
function checkAddress(what, call) {
    if (!/^[A-Z0-9]{1,6}(-([0-9]|1[0-5]))?$/.test(call))
        throw what + " \"" + call + "\" is not an AX.25 address (1 to 6 letters or digits, optionally -0 to -15)";
}
checkAddress("source", from);
checkAddress("destination", to);
var file = argc() > 3 ? argv(3) : "aprs.wav";

var bytes = new Uint8Array(info.length);
for (var i = 0; i < info.length; i++) bytes[i] = info.charCodeAt(i) & 0xFF;

var frame = new AX25(1200);
frame.setFrom(from);
frame.setTo(to);
frame.setData(bytes);
frame.setSampleRate(RATE);
var audio = frame.modulate();

var wav = new WaveWriter();
if (!wav.createWavFile(file, RATE)) throw "cannot write " + file;
// The new file is its header: what follows are the samples, 2 bytes each.
var header = IO.getfsize(file);
var added = wav.addSamples(audio);  // true when every sample went in
wav.close();                        // (answers false whatever happened)
// The file says what reached the disk. A full disk takes part of the frame.
var audioBytes = Math.max(IO.getfsize(file) - header, 0), whole = 2 * audio.getLength();
if (!added || !(audioBytes >= whole))
    throw "writing " + file + " failed (a full disk?): " + audioBytes + " of " + whole +
          " bytes of audio written, the frame is incomplete";
print(from + ">" + to + ":" + info + " written to " + file + " (" +
      (audio.getLength() / RATE).toFixed(2) + " s of audio)");
