"""Sizes, offsets, sample counts and times past what 32 bits hold, through
the script classes: recordings past 2 and 4 GiB (sparse files, so only the
marked samples take disk), blocks appended across 4 GiB, times past 2038 as
Date.UTC() gives them, and SQLite integers past 2^31, 2^32 and 2^53 as
Python's sqlite3 sees them. On a 32-bit build each of these wraps somewhere
unless offsets, counts and times are 64-bit all the way."""
import json
import os
import resource
import sqlite3
import struct

import numpy as np
import pytest

from tavexrun import OUT_JS, run_ok, values

GIB = 1 << 30
T2040 = 2208988800000  # Date.UTC(2040, 0, 1): seconds past 2^31
RATE = 2_000_000
MARK = 16  # samples of each marked piece

PRELUDE = OUT_JS + """
function samples(iq) {
    var n = iq.getLength(), a = new Float32Array(2 * n);
    iq.getSamples(0, a);
    return Array.prototype.slice.call(a);
}
"""


def need_file_size(size):
    """Skips the test, saying why, where files may not grow to size bytes
    (a file-size limit, ulimit -f)."""
    soft, _ = resource.getrlimit(resource.RLIMIT_FSIZE)
    if soft != resource.RLIM_INFINITY and soft < size:
        pytest.skip("the file-size limit here (ulimit -f: %d bytes) is below the %d bytes this test writes"
                    % (soft, size))


def sparse(path, size, pieces):
    """A file of `size` bytes, holes but for the (offset, bytes) pieces."""
    need_file_size(size)
    with open(path, "wb") as f:
        f.truncate(size)
        for at, data in pieces:
            f.seek(at)
            f.write(data)


def rf64_header(data_bytes, rate):
    fmt = struct.pack("<HHIIHH", 1, 2, rate, rate * 4, 4, 16)
    ds64 = struct.pack("<QQQI", 80 - 8 + data_bytes, data_bytes, data_bytes // 4, 0)
    head = b"RF64" + b"\xff\xff\xff\xff" + b"WAVE" + b"ds64" + struct.pack("<I", 28) + ds64
    head += b"fmt " + struct.pack("<I", 16) + fmt + b"data" + b"\xff\xff\xff\xff"
    assert len(head) == 80
    return head


RNG = np.random.default_rng(76)

# name, bytes per sample, header bytes, samples in the file, dtype of a value, scale to float
FILES = [
    ("big.cs16", 4, 0, GIB + 1024, np.int16, 2.0 ** -15),
    ("big.cf32", 8, 0, GIB // 2 + 4096, np.float32, 1.0),
    ("big.wav", 4, 80, GIB + 1024, np.int16, 2.0 ** -15),
]


@pytest.mark.parametrize("name,width,head,count,dtype,scale", FILES, ids=[f[0] for f in FILES])
def test_iqfile_reads_past_2_and_4_gib(tmp_path, name, width, head, count, dtype, scale):
    # Pieces straddling byte 2^31 and 2^32 of the samples, and the last ones.
    marks = [(1 << 31) // width - MARK // 2, (1 << 32) // width - MARK // 2, count - MARK]
    if dtype == np.int16:
        pieces = [RNG.integers(-32768, 32767, size=2 * MARK, dtype=np.int16) for _ in marks]
    else:
        pieces = [RNG.uniform(-1, 1, size=2 * MARK).astype(np.float32) for _ in marks]
    sparse(tmp_path / name, head + count * width,
           ([(0, rf64_header(count * width, RATE))] if head else []) +
           [(head + m * width, p.tobytes()) for m, p in zip(marks, pieces)])
    r = run_ok(PRELUDE + f"""
        var f = new IQFile();
        out(f.open("{name}"));
        out(f.getSampleCount());
        f.setSampleRate({RATE});
        f.setStartTimestamp(Date.UTC(2040, 0, 1));
        var marks = {marks};
        for (var k = 0; k < marks.length; k++) {{
            out(f.goto(marks[k]));
            var iq = f.getSamples(1000);
            out([samples(iq), iq.getTimestamp(), f.getOffset()]);
            out(samples(f.getSampleRange(marks[k], marks[k] + {MARK})));
        }}
        out([f.goto({count}), f.getSamples(1).getLength(), f.getOffset()]);
        out(f.goto({count + 1}));
    """, folder=str(tmp_path), timeout=120)
    v = values(r)
    assert v[:2] == [True, count]
    for k, (m, p) in enumerate(zip(marks, pieces)):
        want = (p.astype(np.float64) * scale).astype(np.float32).tolist()
        got, stamp, offset = v[2 + 3 * k + 1]
        assert v[2 + 3 * k] is True
        # 1000 asked, all but the marked piece holes (zero), the last cut at the end.
        n = min(1000, count - m)
        assert len(got) == 2 * n and offset == m + n
        assert got[:2 * MARK] == want and not any(got[2 * MARK:])
        assert stamp == int(float(m) * 1000.0 / float(RATE) + float(T2040))
        assert v[2 + 3 * k + 2] == want
    assert v[2 + 3 * len(marks)] == [True, 0, count]
    assert v[-1] is False


def test_blocks_appended_across_4_gib(tmp_path):
    # A recording already 8 bytes short of 4 GiB grows by two blocks.
    start = (1 << 32) - 8
    need_file_size(start + 2 * 200 * 8)
    sparse(tmp_path / "rec.cs16", start, [])
    sparse(tmp_path / "rec.cf32", start, [])
    r = run_ok(PRELUDE + """
        var iq = new IQData();
        iq.setLength(100);
        var a = new Float32Array(200);
        for (var i = 0; i < 200; i++) a[i] = (i - 100) / 128;
        iq.setSamples(0, a);
        out([iq.appendToFile("rec.cs16"), iq.appendToFile("rec.cs16")]);
        out([iq.appendToFile("rec.cf32"), iq.appendToFile("rec.cf32")]);
    """, folder=str(tmp_path), timeout=120)
    assert values(r) == [[True, True], [True, True]]
    ramp = (np.arange(200) - 100) / 128
    for name, dtype, want in [("rec.cs16", "<i2", np.round(ramp * 32767).astype(np.int16)),
                              ("rec.cf32", "<f4", ramp.astype(np.float32))]:
        path = tmp_path / name
        width = np.dtype(dtype).itemsize
        assert os.path.getsize(path) == start + 2 * 200 * width
        got = np.fromfile(path, dtype, offset=start)
        assert not any(np.fromfile(path, dtype, count=8 // width, offset=start - 8))
        np.testing.assert_allclose(got, np.concatenate([want, want]), atol=1)


def test_dates_past_2038_in_block_stamps_and_dump(tmp_path):
    sparse(tmp_path / "a.cs16", 4000, [])
    r = run_ok(PRELUDE + """
        var f = new IQFile();
        f.open("a.cs16");
        f.setSampleRate(1000);
        // Past 2^31 seconds and past 2^32 seconds (2106) since 1970.
        var times = [Date.UTC(2040, 0, 1, 12, 30, 15), Date.UTC(2107, 5, 1), Date.now()];
        for (var k = 0; k < times.length; k++) {
            f.setStartTimestamp(times[k]);
            var iq = f.getSampleRange(250, 260);
            out([iq.getTimestamp() - times[k], new Date(iq.getTimestamp()).toISOString()]);
            if (k < 2) iq.dump();
        }
    """, folder=str(tmp_path), env={"TZ": "UTC"})
    v = [json.loads(l) for l in r.lines() if l.startswith("[")]
    assert [x[0] for x in v] == [250, 250, 250]
    assert [x[1] for x in v[:2]] == ["2040-01-01T12:30:15.250Z", "2107-06-01T00:00:00.250Z"]
    stamps = [l for l in r.lines() if l.startswith(" Timestamp  :")]
    assert stamps == [" Timestamp  : 01/01/2040 - 12:30:15 +250 ms",
                      " Timestamp  : 01/06/2107 - 00:00:00 +250 ms"]


BIG = [2 ** 31, 2 ** 32 + 1, 2 ** 53 + 1, 2 ** 63 - 1, -2 ** 63, T2040]


def test_sqlite_integers_past_32_and_53_bits(tmp_path):
    literals = ", ".join(f"({n})" for n in BIG)
    r = run_ok(PRELUDE + f"""
        var db = new SQLite("big");
        out(db.open("big.db"));
        out(db.execSQL("CREATE TABLE t(n INTEGER); INSERT INTO t VALUES {literals};"));
        // A script number as large as a time stamp: exact in a double.
        out(db.execSQL("INSERT INTO t VALUES (" + Date.UTC(2040, 0, 1) + ");"));
        out(db.execSQL("SELECT n, typeof(n) AS k, n / 2 AS half FROM t ORDER BY rowid;"));
        out(db.execSQL("SELECT sum(n) AS s FROM t WHERE n > 0 AND n < 9007199254740993;"));
        db.close();
    """, folder=str(tmp_path))
    v = values(r)
    assert v[:3] == [True, [], []]
    with sqlite3.connect(str(tmp_path / "big.db")) as con:
        stored = [row[0] for row in con.execute("SELECT n FROM t ORDER BY rowid")]
    assert stored == BIG + [T2040]
    # SQLite's integer division truncates towards zero.
    assert v[3] == [{"n": str(n), "k": "integer", "half": str(n // 2 if n >= 0 else -(-n // 2))} for n in stored]
    assert v[4] == [{"s": str(2 ** 31 + 2 ** 32 + 1 + 2 * T2040)}]


def test_file_past_what_memory_holds_reads_as_undefined(tmp_path):
    # 8 TiB and 10 bytes (sparse): no string holds it. Its length in 32 bits
    # is 10, which must not pass for the whole file.
    with open("/proc/sys/vm/overcommit_memory") as f:
        if f.read().strip() == "1":
            pytest.skip("memory overcommitted without limit: the 8 TiB buffer could be granted")
    if "TSAN_OPTIONS" in os.environ or "LSAN_OPTIONS" in os.environ:
        pytest.skip("a sanitizer's allocator ends the process on a request this large instead of failing it")
    size = (1 << 43) + 10
    sparse(tmp_path / "huge.txt", size, [(0, b"0123456789")])
    (tmp_path / "small.txt").write_bytes(b"0123456789")
    r = run_ok(PRELUDE + """
        out([IO.fread("huge.txt"), IO.fread("small.txt")]);
        out(IO.getfsize("huge.txt"));
        out(IO.ls(".", "huge.*").files.map(function (e) { return [e.file, e.size]; }));
    """, folder=str(tmp_path))
    assert values(r) == [[None, "0123456789"], size, [["huge.txt", size]]]


def test_spectrum_csv_times_past_32_bits(tmp_path):
    sparse(tmp_path / "a.cs16", 4 * 4096, [])
    r = run_ok(PRELUDE + """
        var f = new IQFile();
        f.open("a.cs16");
        f.setSampleRate(1000);
        f.setStartTimestamp(Date.UTC(2040, 0, 1));
        var iq = f.getSampleRange(2000, 4000);
        out([iq.getTimestamp(), iq.CSVSpectrum(256, "s.csv"), Date.now()]);
    """, folder=str(tmp_path))
    stamp, ok, now = values(r)[0]
    assert ok is True and stamp == T2040 + 2000
    with open(tmp_path / "s.csv") as f:
        head, row = f.read().splitlines()
    assert head.startswith("datenow,sys_timestamp,timestamp,")
    fields = row.split(",")
    # The program's clock a moment before the script read it, and the block's stamp.
    assert now - 60000 <= int(fields[1]) <= now and int(fields[2]) == T2040 + 2000
