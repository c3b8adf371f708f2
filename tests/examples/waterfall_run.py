"""The waterfall example run as a user runs it, for its tests: in web mode
on a free port, under a private /opt (a folder of the test, bound in a
private mount namespace) so the images go there."""
import http.client
import json
import os
import shutil
import subprocess
import threading

import numpy as np

import headless
from example_run import EXAMPLES, PREFIX, Copy, stop
from namespaces import need_private_mounts
from tavexrun import TAVEX, emulated, free_port, wait_until

# Every run is bounded from outside, also one that waits to be killed.
NAMESPACE = ["timeout", "300", "unshare", "-m", "sh", "-c",
             'mount --make-rprivate / && mount --bind "$0" /opt && %s exec "$@"']
# What `images` makes of the image folder in the namespace (run before the
# program; "$0" is the private /opt): read-only, or a small file system.
IMAGE_FOLDER = "/opt/kestro/scripts/wf"
IMAGE_MOUNTS = {
    "read-only": 'mount --bind %s %s && mount -o remount,bind,ro %s &&' % ((IMAGE_FOLDER,) * 3),
    "64k": 'mount -t tmpfs -o size=64k tavex-full %s &&' % IMAGE_FOLDER,
    # Full before the program starts.
    "full": 'mount -t tmpfs -o size=64k tavex-full %s && { cat /dev/zero > %s/fill 2>/dev/null || true; } &&' % (
        IMAGE_FOLDER, IMAGE_FOLDER),
}
# A user that owns nothing here.
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
RATE = 48000
FFT = 512
BURST_BIN = FFT // 2 + 10000 * FFT / RATE  # +10 kHz, in the image's columns
RECORDING = np.fromfile(os.path.join(EXAMPLES, "data", "ais.cf32"), dtype=np.complex64)
QUERY = "driver=tavextest,file=../data/ais.cf32,format=CF32,paced=1,rate_ranges=48000:3.2e6"
READY = "page /, images /waterfall, raw IQ /iq: 161.965 MHz, 48000 S/s CF32"


def reachable_by_nobody(folder, program, env):
    """The program and the SoapySDR modules of env copied into folder, which
    NOBODY can read: a tree under a folder of root's alone (/root is 0700)
    keeps the build's own from that user. The copy's program and env."""
    own = os.path.join(folder, "for-nobody")
    os.makedirs(own)
    copied = shutil.copy2(program, own)
    modules = []
    for i, d in enumerate(p for p in env.get("SOAPY_SDR_PLUGIN_PATH", "").split(os.pathsep) if p):
        modules.append(os.path.join(own, "soapy%d" % i))
        shutil.copytree(d, modules[-1], ignore=shutil.ignore_patterns("CMakeFiles", "*.cmake"))
    for path in [own] + modules:
        os.chmod(path, 0o755)
    if modules:
        env = dict(env, SOAPY_SDR_PLUGIN_PATH=os.pathsep.join(modules))
    return copied, env


class Program:
    """The example in its copied folder, `tavex -w -p <free port>` under a
    private /opt (with or without the image folder), its output collected.
    With `beside`, another Program, it runs in that one's folder and /opt;
    with `recording` (CF32 samples) it plays those instead of the bundled
    recording. `images` names one of IMAGE_MOUNTS; with `nobody` the
    program runs as a user who cannot write into the image folder."""

    def __init__(self, args=None, image_folder=True, port=None, env=None, files=(), beside=None, recording=None,
                 images=None, nobody=False):
        need_private_mounts()
        self.own = beside is None
        self.copy = Copy() if self.own else beside.copy
        self.opt = os.path.join(self.copy.root, "opt")
        if self.own:
            os.makedirs(os.path.join(self.opt, "kestro", "scripts", "wf" if image_folder else ""))
        for name in files:  # left in the image folder by earlier runs
            with open(os.path.join(self.images(), name), "w") as f:
                f.write("old")
        if recording is not None:
            recording.astype(np.complex64).tofile(os.path.join(self.copy.root, "examples", "data", "ais.cf32"))
        self.port = port or free_port()
        self.lines = []
        # The shell execs the program itself: on a cross build, its emulator.
        program, env = TAVEX, dict(os.environ, **(env or {}))
        if nobody:
            # The copy is readable by that user; the folders /opt holds stay root's.
            os.chmod(self.copy.root, 0o755)
            program, env = reachable_by_nobody(self.copy.root, program, env)
        namespace = NAMESPACE[:-1] + [NAMESPACE[-1] % IMAGE_MOUNTS.get(images, "")]
        cmd = namespace + [self.opt] + (NOBODY if nobody else []) + \
            emulated([program, "-w", "-p", str(self.port), "-f", "boot.js"])
        cmd += ["--args", args] if args is not None else []
        self.proc = subprocess.Popen(cmd, cwd=self.copy.folder("waterfall"), stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, env=env)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def images(self):
        return os.path.join(self.opt, "kestro", "scripts", "wf")

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))

    def said(self):
        """The boot task's lines."""
        return [l[len(PREFIX):] for l in list(self.lines) if l.startswith(PREFIX)]

    def wait_said(self, start, timeout=20):
        assert wait_until(lambda: any(l.startswith(start) for l in self.said()), timeout), "\n".join(self.lines)

    def ended(self, timeout=30):
        """The exit status once the program ended by itself."""
        rc = self.proc.wait(timeout)
        self.reader.join(10)
        return rc

    def get(self, uri, body=None):
        """GET, or with a body a form POST: the status and the reply."""
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            if body is None:
                c.request("GET", uri)
            else:
                c.request("POST", uri, body, {"Content-Type": "application/x-www-form-urlencoded"})
            r = c.getresponse()
            return r.status, r.read()
        finally:
            c.close()

    def status(self):
        return json.loads(self.get("/waterfall")[1])

    def close(self):
        stop(self.proc)
        self.reader.join(10)
        if self.own:
            self.copy.remove()


def listed(prog, at_least):
    """The status JSON once it lists at least that many images."""
    def status():
        s = prog.status()
        return s if s["images"] and len(s["images"]) >= at_least else None
    got = []
    assert wait_until(lambda: got.append(status()) or got[-1], 30), "fewer than %d images" % at_least
    return got[-1]


def listed_after(prog, file, count):
    """The status JSON once it lists count images newer than file."""
    def status():
        s = prog.status()
        files = [e["file"] for e in s["images"] or []]
        return s if file in files and len(files) - 1 - files.index(file) >= count else None
    got = []
    assert wait_until(lambda: got.append(status()) or got[-1], 30), "fewer than %d new images" % count
    return got[-1]


def browser(profile):
    """Headless Chromium on a 1280 x 1000 window, one CSS pixel a pixel,
    with nothing of its own going out."""
    return headless.chrome(profile, ["--disable-quic", "--no-first-run", "--disable-background-networking",
                                     "--disable-component-update", "--disable-sync", "--window-size=1280,1000",
                                     "--force-device-scale-factor=1", "--force-color-profile=srgb"])


def drawn(d):
    """What the page says it drew last: draws, images, newest and previous
    (the newest row of this draw and of the one before, ms since the epoch)."""
    got = d.execute_script("return Object.assign({}, document.getElementById('wf').dataset)")
    return {k: float(v) for k, v in got.items()}
