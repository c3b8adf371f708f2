"""Runs the bundled examples as a user would: a copy of examples/ in a
fresh folder, tavex started in the example's own folder, every run bounded.
Receiver examples open the recordings through the SoapySDR test module
(SOAPY_SDR_PLUGIN_PATH, set by ctest)."""
import json
import os
import shutil
import subprocess
import tempfile
import time

from namespaces import need_private_mounts
from tavexrun import TAVEX, stop, wait_until  # noqa: F401 (stop: for the tests)

# What the generator of the bundled Mode S recording sent.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "adsb_sent.json")) as f:
    SENT = json.load(f)

EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples")
PREFIX = "(boot:0)> "


class Copy:
    """examples/ copied into a temporary folder."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="tavex-examples-")
        # Links stay links, as in a checkout (the waterfall's image folder).
        shutil.copytree(EXAMPLES, os.path.join(self.root, "examples"), symlinks=True)

    def folder(self, name):
        return os.path.join(self.root, "examples", name)

    def run(self, name, args=None, options=(), timeout=60, env=None, program=TAVEX):
        cmd = [program, *options, "-f", "boot.js"] + (["--args", args] if args is not None else [])
        return subprocess.run(cmd, cwd=self.folder(name), capture_output=True, text=True, timeout=timeout,
                              env=dict(os.environ, **(env or {})))

    def start(self, name, args, options=(), log="out.txt", program=TAVEX):
        """Starts an example in the background, its console going to a file."""
        path = os.path.join(self.root, log)
        out = open(path, "w")
        cmd = [program, *options, "-f", "boot.js", "--args", args]
        proc = subprocess.Popen(cmd, cwd=self.folder(name), stdout=out, stderr=subprocess.STDOUT, text=True)
        out.close()
        return proc, path

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


def wakeups_per_second(copy, name, printed, seconds=2.0):
    """Runs example `name` of `copy` until it has printed `printed`, then
    counts the times per second its threads were woken from a wait
    (voluntary context switches of all threads) over `seconds`."""
    proc, log = copy.start(name, "0")

    def count():
        total = 0
        folder = "/proc/%d/task" % proc.pid
        for tid in os.listdir(folder):
            try:
                with open(os.path.join(folder, tid, "status")) as f:
                    total += next(int(l.split()[1]) for l in f if l.startswith("voluntary_ctxt_switches:"))
            except (OSError, StopIteration):
                pass  # a thread that ended meanwhile
        return total
    try:
        assert wait_until(lambda: printed in open(log).read(), 30)
        first = count()
        time.sleep(seconds)
        return (count() - first) / seconds
    finally:
        stop(proc)


def full_tmpfs(folder, size="1m"):
    """A command prefix that runs the program with a tmpfs of that size on
    folder, in a mount namespace of its own; skips the test, saying why,
    where mounts cannot be made here (/dev/full covers a full disk there)."""
    need_private_mounts()
    return ["unshare", "-m", "sh", "-c", 'mount -t tmpfs -o size=%s tavex-full "$0" && exec "$@"' % size, folder]


def lines(stdout):
    return [l[len(PREFIX):] for l in stdout.splitlines() if l.startswith(PREFIX)]


def json_lines(stdout):
    return [json.loads(l) for l in lines(stdout) if l.startswith("{")]
