"""numpy and json.dumps model of the websocket messages, beside
BM_WSPost_tavex and BM_WSSpectrum_tavex (bench_ws_messages), which it runs.
Run from the build folder:

    /usr/bin/python3 ../bench/web/ws_messages.py

Post: the header by json.dumps, the envelope, and one copy appended to each
of 1, 10 and 100 client deques of 5 (each client then takes it). Spectrum:
4 rows of N = 1024 and 4096 samples, window, FFT, dB, mean, truncation and
the payload by json.dumps, on 1 thread and on 4 threads (numpy releases the
GIL inside its FFT). Both sides are the best of three repetitions, each a
rate over a loop of half a second or more: posts per second of CPU time,
messages per second of wall time.
"""
import collections
import json
import os
import platform
import sys
import threading
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import benchlib  # noqa: E402

BENCH = os.path.join(os.getcwd(), "bench", "web", "bench_ws_messages")


def envelope(user_type, payload):
    head = json.dumps({"data_type": 201, "user_type": user_type, "length": len(payload)}, separators=(",", ":"))
    return head.encode() + b"\0" + payload + b"\0"


def post_rate(clients, seconds=benchlib.MIN_TIME):
    """Posts per second of process (CPU) time, as Google Benchmark's rate."""
    queues = [collections.deque(maxlen=5) for _ in range(clients)]
    text = b'{"n":12345,"text":"a message of some length for every client"}'
    n = 0
    t0 = time.process_time()
    while time.process_time() < t0 + seconds:
        for _ in range(100):
            m = envelope(1, text)
            for q in queues:
                q.append(bytes(m))
            for q in queues:
                q.popleft()
        n += 100
    return n / (time.process_time() - t0)


def spectrum(x, n, rate=2400000, centre=100000000):
    i = np.arange(n)
    w = (0.4265907136715391 - 0.4965606190885641 * np.cos(2 * np.pi * i / n)
         + 0.07684866723989682 * np.cos(4 * np.pi * i / n)).astype(np.float32)
    rows = x[:4 * n].reshape(4, n) * w
    m = np.abs(np.fft.fft(rows, axis=1)).astype(np.float32) / n
    m = np.fft.fftshift(m, axes=1) if n % 2 == 0 else m[:, (i + n // 2) % n]
    with np.errstate(divide="ignore"):
        db = np.where(m > 0, 20 * np.log10(m), np.float32(-160)).mean(axis=0)
    body = {"data_type": "power_spectrum", "fft_size": n, "sample_rate": rate,
            "freq_min": (centre - rate // 2) / 1e6, "freq_max": (centre + rate // 2) / 1e6,
            "minvalue": float(min(160, db.min())), "maxvalue": float(max(-160, db.max())),
            "spectrum": (np.trunc(db * 100) / 100).astype(float).tolist()}
    return envelope(1, json.dumps(body, separators=(",", ":")).encode())


def spectrum_rate(n, threads, seconds=benchlib.MIN_TIME):
    rng = np.random.default_rng(1)
    x = (rng.normal(0, 0.3, 4 * n) + 1j * rng.normal(0, 0.3, 4 * n)).astype(np.complex64)
    counts = [0] * threads

    def run(k):
        end = time.perf_counter() + seconds
        while time.perf_counter() < end:
            spectrum(x, n)
            counts[k] += 1

    ts = [threading.Thread(target=run, args=(k,)) for k in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    return sum(counts) / seconds


def best(rate, *args):
    return max(rate(*args) for _ in range(benchlib.REPETITIONS))


def main():
    benchlib.print_peers("Python %s" % platform.python_version(), benchlib.module_version("numpy"))
    ours, _ = benchlib.run_benchmark(BENCH)
    print("%-32s %12s %12s %19s" % ("case", "tavex /s", "python /s", "speed tavex/python"))
    for c in (1, 10, 100):
        mine = benchlib.best_counter(ours["BM_WSPost_tavex/%d" % c], "items_per_second")
        theirs = best(post_rate, c)
        print("%-32s %12.0f %12.0f %19.2f" % ("post to %d clients (posts)" % c, mine, theirs, mine / theirs))
    for n in (1024, 4096):
        for t in (1, 4):
            mine = benchlib.best_counter(ours["BM_WSSpectrum_tavex/%d/real_time/threads:%d" % (n, t)],
                                         "items_per_second")
            theirs = best(spectrum_rate, n, t)
            print("%-32s %12.0f %12.0f %19.2f" % ("spectrum N=%d, %d thread(s)" % (n, t), mine, theirs,
                                                  mine / theirs))


if __name__ == "__main__":
    main()
