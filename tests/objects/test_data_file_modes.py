"""Every data file a script makes (recordings of a queue in each format,
saved IQData and FloatData, WAV files, images, databases, text files) is
created readable and writable, never executable: mode 0644 less the umask."""
import os
import stat
import subprocess
import tempfile

import pytest

from tavexrun import OUT_JS, TAVEX, values, write_file, Run

SCRIPT = OUT_JS + """
function block(n) {
    var iq = new IQData();
    iq.setLength(n, 1);
    var a = new Float32Array(2 * n);
    for (var i = 0; i < 2 * n; i++) a[i] = (i % 7) / 10;
    iq.setSamples(0, a);
    iq.setSampleRate(48000);
    return iq;
}
function waitFor(cond, ms) { for (var t = 0; t < ms && !cond(); t += 10) sleep(10); return cond(); }

["q.cs16", "q.cf32", "q.fc32", "q.cs8", "q.sdr", "q.wav"].forEach(function (name) {
    var q = Queues.create(name);
    q.enqueue(block(100));
    q.stop();
    out([name, q.writeToFile(name), waitFor(function () { return !q.isSendingToFile(); }, 5000)]);
});
["d.cs16", "d.cf32", "d.cs8", "d.wav"].forEach(function (name) { out([name, block(100).saveToFile(name)]); });
out(["f.wav", block(100).getImag().saveToFile("f.wav")]);
var w = new WaveWriter();
out(["w.wav", w.createWavFile("w.wav", 8000, 2), w.addSamples(block(100))]);
w.close();  // always false
var img = new JImage();
img.setDimensions(16, 16);
out(["i.gif", img.saveToFile("i.gif")]);
var db = new SQLite("modes");
out(["s.db", db.open("s.db"), db.execSQL("CREATE TABLE t (x INTEGER)")]);
db.close();
out(["t.txt", IO.fwrite("t.txt", "text") > 0]);
"""

FILES = ["q.cs16", "q.cf32", "q.fc32", "q.cs8", "q.sdr", "q.wav", "d.cs16", "d.cf32", "d.cs8", "d.wav", "f.wav",
         "w.wav", "i.gif", "s.db", "t.txt"]


@pytest.mark.parametrize("mask,mode", [(0o022, 0o644), (0o027, 0o640), (0, 0o644)])
def test_data_files_are_never_executable(mask, mode):
    with tempfile.TemporaryDirectory() as d:
        write_file(d, "boot.js", SCRIPT)
        proc = subprocess.run([TAVEX, "-f", "boot.js"], cwd=d, capture_output=True, text=True, timeout=60,
                              umask=mask)
        r = Run(proc, d)
        assert r.rc == 0, r.err
        made = values(r)
        assert all(all(v is not False for v in row[1:]) for row in made), made
        modes = {name: stat.S_IMODE(os.stat(os.path.join(d, name)).st_mode) for name in FILES}
    assert {n: oct(m) for n, m in modes.items()} == {n: oct(mode) for n in FILES}
