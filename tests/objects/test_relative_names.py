"""Where relative file names go: the IO module, a queue's files, element
sets and state machines beside the task's script; sample files, WAV
writers, images and databases in the program's working folder."""
import os
import shutil

from tavexrun import ERR_TEXT_JS, OUT_JS, run_cmd, values

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

SCRIPT = OUT_JS + ERR_TEXT_JS + """
function waitFor(cond, ms) { for (var t = 0; t < ms && !cond(); t += 10) sleep(10); return cond(); }
var iq = DSP.tone(1000, 10, 8000);
var q = Queues.create("rec");
q.enqueue(DSP.tone(1000, 10, 8000));
q.stop();
var w = new WaveWriter(), f = new FloatData("f"), img = new JImage(), db = new SQLite("db");
f.setLength(8); f.setSampleRate(8000);
img.setDimensions(4, 4);
out({
    io: IO.fwrite("io.txt", "x") == 1 && IO.fread("io-in.txt") == "beside the script",
    queue: q.writeToFile("queue.cs16") && waitFor(function () { return !q.isSendingToFile(); }, 5000),
    feed: Queues.create("feed").readFromFile("feed.cs16"),
    tle: TLE.loadTLE("sats.tle").length > 0,
    saved: iq.saveToFile("block.cf32"),
    loaded: new IQData("l").loadFromFile("load.cs16"),
    wave: w.createWavFile("wave.wav", 8000),
    float: f.saveToFile("float.wav"),
    iqfile: new IQFile().open("read.cs16"),
    image: img.saveToFile("img.gif"),
    sqlite: db.open("db.sqlite")
});
db.close();
w.close();
"""


def test_relative_names_take_the_folder_their_class_says(tmp_path):
    """Run as sub/boot.js from tmp_path: each file lands, and is found, in
    the folder the reference gives its class."""
    sub = tmp_path / "sub"
    sub.mkdir()
    (sub / "boot.js").write_text(SCRIPT)
    (sub / "io-in.txt").write_text("beside the script")
    (sub / "feed.cs16").write_bytes(b"\1\0\1\0" * 100)
    shutil.copy(os.path.join(ROOT, "examples", "data", "sats.tle"), sub / "sats.tle")
    for name in ("load.cs16", "read.cs16"):
        (tmp_path / name).write_bytes(b"\1\0\1\0" * 100)
    r = run_cmd(["-f", "sub/boot.js"], cwd=str(tmp_path))
    assert r.rc == 0, r.err
    got = values(r)[0]
    assert got == {k: True for k in got} and len(got) == 11, (got, r.err)
    made = {"sub": {"io.txt", "queue.cs16"}, "working": {"block.cf32", "wave.wav", "float.wav", "img.gif", "db.sqlite"}}
    assert made["sub"] <= set(os.listdir(sub)) and not made["working"] & set(os.listdir(sub)), os.listdir(sub)
    assert made["working"] <= set(os.listdir(tmp_path)) and not made["sub"] & set(os.listdir(tmp_path)), \
        os.listdir(tmp_path)
