// Named sample queues: this task records 200 ms of a tone into a file
// through a queue, then another task replays the file through a second
// queue and reports what it got.
var RATE = 48000, N = 9600;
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
rec.writeToFile("tone.cs16");     // a worker drains the queue into the file
rec.enqueue(tone);                // the block leaves this object
rec.stop();                       // an end block: the file is complete
while (rec.isSendingToFile()) sleep(10);
print("recorded " + N + " samples into tone.cs16");

var replay = createTask("queues_reader.js");
waitTask(replay);
print("queues example done");
