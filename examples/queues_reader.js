// Started by queues.js: replays the recording in blocks of 2400 samples and
// posts what it got to the mailbox "replayed".
var q = Queues.create("replay");
if (!q.readFromFile("tone.cs16", {block_size: 2400, sample_rate: 48000, center_freq: 0}))
    throw "cannot replay tone.cs16";
var blocks = 0, samples = 0;
for (;;) {
    var b = q.dequeue(true);
    if (b.getLength() === 0) break;   // end of the recording
    blocks++;
    samples += b.getLength();
}
print("replayed " + samples + " samples in " + blocks + " blocks");
Queues.delete("replay");
MBoxPost("replayed", {samples: samples, blocks: blocks});
