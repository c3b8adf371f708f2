// Named sample queues: this task records 200 ms of a tone into a file
// through a queue, then another task replays the file through a second
// queue and reports what it got. A recording that cannot be written whole
// (a full disk) or a replay that does not give the samples back ends the
// example with status 1.
var RATE = 48000, N = 9600, FILE = "tone.cs16";
var tone = new IQData("tone");
tone.setLength(N);
tone.setSampleRate(RATE);
var s = new Float32Array(2 * N);
for (var i = 0; i < N; i++) {
    s[2 * i] = 0.5 * Math.cos(2 * Math.PI * 1000 * i / RATE);
    s[2 * i + 1] = 0.5 * Math.sin(2 * Math.PI * 1000 * i / RATE);
}
tone.setSamples(0, s);

var rec = Queues.create("record");
// A worker drains the queue into the file.
if (!rec.writeToFile(FILE)) throw "cannot record into " + FILE + ": it cannot be created here";
if (!rec.enqueue(tone)) throw "the queue took no samples";  // the block leaves this object
// The worker puts what is queued into the file and closes it; false when a
// write failed.
if (!rec.stop())
    throw "writing " + FILE + " failed (a full disk?): " + IO.getfsize(FILE) + " bytes written, samples lost";
print("recorded " + N + " samples into " + FILE);

// The replaying task posts its count here before it ends.
MBoxCreate("replayed");
waitTask(createTask("queues_reader.js"));
var got = MBoxPop("replayed");
if (!got.msg_valid) throw "the replay of " + FILE + " failed (its task said why above)";
var replayed = JSON.parse(got.msg_payload).samples;
if (replayed !== N) throw "the replay of " + FILE + " gave " + replayed + " samples of " + N;
print("queues example done");
