"""Runs the tavex binary on small scripts for black-box tests."""
import contextlib
import json
import os
import shlex
import shutil
import signal
import random
import socket
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

from namespaces import need_private_mounts

TAVEX = os.environ.get("TAVEX_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "build", "app", "tavex")

# A runner started in the background by a script (`ctest ... &`) has SIGINT
# and SIGQUIT ignored, and so would every program it starts: the program
# keeps a signal ignored at its start (a shell's background job), and a test
# that stops it by one would wait in vain while it records on. The tests'
# programs start as from a terminal.
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)
if signal.getsignal(signal.SIGQUIT) == signal.SIG_IGN:
    signal.signal(signal.SIGQUIT, signal.SIG_DFL)

# A build for another processor (scripts/cross.sh) runs under the emulator
# its CMake configuration names, e.g. "qemu-arm-static -L /usr/arm-linux-gnueabihf":
# every program a test starts whose file is built for another processor than
# this Python's is started through it (copies and links of the program, and
# the build's tools, too), so the tests start programs as they always do.
EMULATOR = shlex.split(os.environ.get("TAVEX_EMULATOR", ""))


def _elf_machine(path):
    """The processor an ELF file is built for (e_machine), or None."""
    try:
        with open(path, "rb") as f:
            head = f.read(20)
    except OSError:
        return None
    if len(head) < 20 or head[:4] != b"\x7fELF":
        return None
    return int.from_bytes(head[18:20], "little" if head[5] == 1 else "big")


def emulated(args):
    """args (a program and its arguments) as started here: behind the
    emulator when the program is built for another processor."""
    if not EMULATOR or isinstance(args, (str, bytes)) or not args:
        return args
    program = os.fspath(args[0])
    if os.sep not in program:
        program = shutil.which(program) or program
    if _elf_machine(program) in (None, _elf_machine(sys.executable)):
        return args
    return EMULATOR + [program] + list(args[1:])


# Processors (ELF machine numbers) whose builds count what libzmq reads and
# open the late libraries through trampolines; others link those libraries
# and leave libzmq's own limits.
COUNTING_MACHINES = (62, 183)  # x86-64, aarch64


def program_machine(program=None):
    """The processor the program is built for (ELF machine number)."""
    return _elf_machine(program or TAVEX)


def program_lib_dir(program=None):
    """The multiarch library folder of the program's processor: where a
    library preloaded into it must come from."""
    return {40: "/usr/lib/arm-linux-gnueabihf", 183: "/usr/lib/aarch64-linux-gnu"}.get(
        program_machine(program), "/usr/lib/x86_64-linux-gnu")


def private_opt(opt):
    """The command prefix that runs a program with the folder opt as its
    /opt, in a mount namespace of its own (this machine's /opt stays as it
    is); skips the test, saying why, where no such namespace can be made.
    The shell execs the program: pass the program's part of the command
    through emulated()."""
    need_private_mounts()
    return ["unshare", "-m", "sh", "-c", 'mount --make-rprivate / && mount --bind "$0" /opt && exec "$@"', str(opt)]


CHECK_PROGRAM = "tavex_plugin_check"


def _same_file(a, b):
    try:
        sa, sb = os.stat(a), os.stat(b)
    except OSError:
        return False
    return (sa.st_dev, sa.st_ino) == (sb.st_dev, sb.st_ino)


def _put(path, make):
    """Makes path through make(temp name) under a name of this process, then
    renames it into place: pytest processes starting side by side each see
    the old file or a whole new one."""
    temp = "%s.%d.tmp" % (path, os.getpid())
    if os.path.lexists(temp):
        os.unlink(temp)
    make(temp)
    os.replace(temp, path)


def with_emulated_check(program):
    """The program as run under the emulator: from <build>/app-emulated/, a
    link to the build's program beside a stand-in for its plug-in check
    program that starts the real one through the emulator (the emulated
    program starts the check program beside its own file, which this
    machine's kernel cannot run). Natively, or where that folder cannot be
    made, the program itself."""
    if not EMULATOR or _elf_machine(program) in (None, _elf_machine(sys.executable)):
        return program
    program = os.path.abspath(program)
    app = os.path.dirname(program)
    check = os.path.join(app, CHECK_PROGRAM)
    if not os.path.exists(check):
        return program
    # One level below the build folder, as app/ is: tests find the build
    # as the program's folder's folder.
    home = os.path.join(os.path.dirname(app), "app-emulated")
    linked = os.path.join(home, os.path.basename(program))
    emulator = [shutil.which(EMULATOR[0]) or EMULATOR[0]] + EMULATOR[1:]
    # The answer pipe is an inherited descriptor: it passes through exec.
    script = "#!/bin/sh\nexec %s %s \"$@\"\n" % (" ".join(map(shlex.quote, emulator)), shlex.quote(check))
    stand_in = os.path.join(home, CHECK_PROGRAM)
    try:
        os.makedirs(home, exist_ok=True)
        # A relinked program is a new file: link it again.
        if not _same_file(linked, program):
            _put(linked, lambda temp: os.link(program, temp))
        try:
            with open(stand_in) as f:
                current = f.read()
        except OSError:
            current = None
        if current != script or not os.access(stand_in, os.X_OK):
            def make(temp):
                with open(temp, "w") as f:
                    f.write(script)
                os.chmod(temp, 0o755)
            _put(stand_in, make)
    except OSError:
        return program
    return linked


TAVEX = with_emulated_check(TAVEX)


if EMULATOR:
    class _EmulatedPopen(subprocess.Popen):
        def __init__(self, args, *rest, **kw):
            if not kw.get("shell"):
                args = emulated(args)
            super().__init__(args, *rest, **kw)

    subprocess.Popen = _EmulatedPopen


class Run:
    def __init__(self, proc, folder):
        self.rc = proc.returncode
        self.out = proc.stdout
        self.err = proc.stderr
        self.folder = folder

    def lines(self, prefix="(boot:0)> "):
        """Console lines of one task, prefix stripped."""
        return [l[len(prefix):] for l in self.out.splitlines() if l.startswith(prefix)]


def write_file(folder, name, data):
    """Writes text or bytes to folder/name, making the folders on the way."""
    path = os.path.join(folder, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)
    return path


def run_script(script, args=None, files=None, timeout=30, options=None, folder=None, env=None, program=None,
               preexec_fn=None):
    """Writes script as boot.js (plus files: name -> text/bytes) into a fresh
    folder, runs tavex (or another build of it) there and returns a Run.
    Every run is bounded."""
    own = folder is None
    folder = folder or tempfile.mkdtemp(prefix="tavex-")
    try:
        write_file(folder, "boot.js", textwrap.dedent(script))
        for name, content in (files or {}).items():
            write_file(folder, name, content if isinstance(content, bytes) else textwrap.dedent(content))
        cmd = [program or TAVEX, "-f", "boot.js"] + (options or [])
        if args is not None:
            cmd += ["--args", args]
        try:
            proc = subprocess.run(cmd, cwd=folder, capture_output=True, text=True, timeout=timeout,
                                  env=dict(os.environ, **(env or {})), preexec_fn=preexec_fn)
        except subprocess.TimeoutExpired as e:
            # What the program said before it was stopped tells where it hung.
            def tail(b):
                return (b or b"").decode(errors="replace")[-4000:] if isinstance(b, bytes) else (b or "")[-4000:]
            raise AssertionError("tavex did not end within %s s\n--- stdout (end):\n%s\n--- stderr (end):\n%s"
                                 % (timeout, tail(e.output), tail(e.stderr))) from None
        return Run(proc, folder)
    finally:
        if own:
            shutil.rmtree(folder, ignore_errors=True)


class Started:
    """A program run in the background, both its streams read into lines by
    a thread. The start returns once ready() holds (at most 30 s), else
    stops the program and fails with its last lines."""

    def start(self, cmd, cwd, ready):
        self.lines = []
        self.proc = subprocess.Popen(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        if not wait_until(ready, 30):
            self.close()
            raise AssertionError("the program did not start:\n" + "\n".join(self.lines[-30:]))

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))

    def saw(self, text):
        return any(text in l for l in list(self.lines))

    def count(self, text):
        return sum(text in l for l in list(self.lines))

    def close(self):
        stop(self.proc)
        self.reader.join(10)


def run_cmd(cmd_args, cwd, timeout=30, env=None):
    proc = subprocess.run([TAVEX] + cmd_args, cwd=cwd, capture_output=True, text=True, timeout=timeout,
                          env=dict(os.environ, **(env or {})))
    return Run(proc, cwd)


def stop(proc, timeout=10):
    """Ends a program started in the background: terminate, then kill when it
    does not end in time."""
    proc.terminate()
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=timeout)


def program_with_conf(folder, conf):
    """The program with its own conf/tavex.conf (read beside the binary): a
    link to the build's binary, or a copy where no link can be made, in
    folder/bin."""
    write_file(folder, "bin/conf/tavex.conf", conf)
    program = os.path.join(folder, "bin", "tavex")
    try:
        os.link(TAVEX, program)
    except OSError:
        shutil.copy(TAVEX, program)
    return program


def control_program(folder, conf="", port=None):
    """(program, port): the program whose remote control (-c) listens on a
    free loopback port (or on port), so tests never compete for 8001. conf
    is added to the configuration file; one that sets its own "listen" keeps
    it."""
    port = port or free_port()
    if "listen" not in conf:
        head = "[remote_control]\n"
        line = "listen = 127.0.0.1:%d\n" % port
        conf = conf.replace(head, head + line, 1) if head in conf else head + line + conf
    return program_with_conf(folder, conf), port


@contextlib.contextmanager
def program_in_background(folder, script, preexec_fn=None, options=(), env=None):
    """tavex on script in folder, its console in out.txt: yields the process
    and a reader of the console; kills it when it is still running after."""
    write_file(folder, "boot.js", script)
    path = os.path.join(folder, "out.txt")
    with open(path, "w") as out:
        p = subprocess.Popen([TAVEX, "-f", "boot.js"] + list(options), cwd=folder, stdout=out,
                             stderr=subprocess.STDOUT, preexec_fn=preexec_fn, env=dict(os.environ, **(env or {})))
    try:
        yield p, lambda: open(path).read()
    finally:
        if p.poll() is None:
            p.kill()
            p.wait(10)


# From a stop signal to the program's end whatever its disks do, and from a
# second signal once the first's grace time is over.
STOP_END_S = 5.0
SECOND_STOP_S = 0.5


def signal_until_end(p, output, sig, timeout=60):
    """Sends sig to p (of program_in_background, console reader output) and
    waits for its end: (its status, seconds from the signal to the end, its
    console)."""
    start = time.monotonic()
    p.send_signal(sig)
    rc = p.wait(timeout)
    return rc, time.monotonic() - start, output()


def stop_within_bound(p, output):
    """SIGTERM ends p by that signal within STOP_END_S (scaled for a
    sanitizer build, as time_bound_ms is): (the seconds it took, its
    console)."""
    rc, took, out = signal_until_end(p, output, signal.SIGTERM)
    assert rc == -signal.SIGTERM, out
    assert took <= STOP_END_S + time_bound_ms(1500) / 1000, (took, out)
    return took, out


def free_port():
    """A TCP port the program can listen on, on every address. Taken below the
    kernel's range for outgoing connections: a port the kernel hands out
    there may be the local port of a connection another test made, or of
    one of the thousands it left in TIME_WAIT, which the program's bind to
    0.0.0.0 then meets as in use."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    top = max(low, 12000)
    for _ in range(200):
        port = random.randrange(10000, top)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("0.0.0.0", port))
            except OSError:
                continue
            return port
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port):
    """True when something accepts connections on the loopback port."""
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def vm_kib(pid, key="VmRSS"):
    """A memory figure of a running process from /proc (VmRSS, VmHWM...), in KiB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


# Under ThreadSanitizer every byte that instrumented code touches has shadow
# bytes beside it, and freed memory is held back a while: a memory bound
# measured on the plain build is this many times larger there.
TSAN_MEMORY_FACTOR = 3
# What AddressSanitizer's quarantine of freed memory (64 MiB in the test
# runs, CMakeLists.txt) costs the program at most: its chunks' red zones,
# size classes and shadow come to about twice what it counts (a publisher's
# mix: +36 MiB with 8 MiB of quarantine, +146 with 64, +495 with 256).
ASAN_QUARANTINE_MIB = 128


def memory_bound_mib(mib, tsan_factor=TSAN_MEMORY_FACTOR, asan_factor=1):
    """A bound on a program's memory growth, in MiB, as measured on the
    plain build, widened for a sanitizer build. Growth made of large buffers
    that threads hand over (network input) costs ThreadSanitizer its shadow
    of every byte as well: such a bound passes a larger factor. Growth made
    of many small allocations (a library's tree nodes) costs AddressSanitizer
    its headers and red zones on each: such a bound passes asan_factor."""
    if "TSAN_OPTIONS" in os.environ:
        return mib * tsan_factor
    if "LSAN_OPTIONS" in os.environ:
        # AddressSanitizer holds freed memory back (its quarantine) to catch
        # late uses: large buffers freed count until it is full.
        return mib * asan_factor + ASAN_QUARANTINE_MIB
    return mib


# Under ThreadSanitizer the program runs several times slower (a task killed
# in a capture ends in 0.3 s there against 0.05 s plain), under
# AddressSanitizer some three times (a killed loop that catches every error
# ends in 0.2-0.4 s against 0.06-0.09 s plain), and under qemu-user slower
# still: a time bound measured on the plain build is this many times longer
# there.
SANITIZER_TIME_FACTOR = (10 if EMULATOR else 5 if "TSAN_OPTIONS" in os.environ
                         else 3 if "LSAN_OPTIONS" in os.environ else 1)


def time_bound_ms(ms):
    """A bound on how long the program takes for something, in ms, as
    measured on the plain build, scaled for a sanitizer build."""
    return ms * SANITIZER_TIME_FACTOR


def preload_env(libraries):
    """Environment that preloads libraries (LD_PRELOAD's list) into the program."""
    return {
        "LD_PRELOAD": libraries,
        # A sanitizer build refuses a preloaded library ahead of its runtime.
        "ASAN_OPTIONS": (os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0").lstrip(":"),
    }


def slow_disk_env():
    """Environment for a program whose fsync and fdatasync take three
    seconds, as on a disk busy with other writes (tests/doubles/slow_sync)."""
    return preload_env(os.environ["TAVEX_SLOW_SYNC"])


# Bytes in front of the samples of the WAV files the program writes: RIFF,
# 36 bytes of room for an RF64 header (a LIST chunk), fmt and the data
# chunk's head.
WAV_HEADER_BYTES = 80


def wav_header_size(path):
    """The size of a 16-bit PCM WAV file as the program writes it, whose
    RIFF and data sizes agree with it (a header left at 0 by an end that
    skipped it fails)."""
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        head = f.read(WAV_HEADER_BYTES)
    assert head[0:4] == b"RIFF" and head[8:16] == b"WAVELIST" and head[48:52] == b"fmt "
    assert head[72:76] == b"data"
    assert int.from_bytes(head[4:8], "little") == size - 8
    assert int.from_bytes(head[76:80], "little") == size - WAV_HEADER_BYTES
    return size


def wait_until(cond, timeout):
    """Polls cond every 20 ms for up to timeout seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(0.02)
    return False


# Script lines the tests put before their scripts. out(v) prints v as one
# JSON line ("undefined" for undefined); err(f) runs f and says "no error" or
# what f threw: ERR_TEXT_JS as "ERR:<text>" for a thrown text and
# "ERR:<Name>:<message>" for an engine error, ERR_VALUE_JS as the value
# {err: <text or error name>} through out().
OUT_JS = """function out(v) { print(v === undefined ? "undefined" : JSON.stringify(v)); }
"""
# waitFor(cond, ms) asks cond every 10 ms for at most ms; take(n) waits until
# n blocks with samples have come out of the script's queue `seen`.
TAKE_JS = """function waitFor(cond, ms) { for (var t = 0; t < ms && !cond(); t += 10) sleep(10); return cond(); }
var blocks = 0;
function take(n) {
    return waitFor(function () {
        while (seen.getSize() > 0) if (seen.dequeue().getLength()) blocks++;
        return blocks >= n;
    }, 20000);
}
"""
ERR_TEXT_JS = """function err(f) {
    try { f(); out("no error"); }
    catch (e) { print("ERR:" + (typeof e === "string" ? e : e.name + ":" + e.message)); }
}
"""
ERR_VALUE_JS = """function err(f) {
    try { f(); out("no error"); }
    catch (e) { out({err: typeof e === "string" ? e : e.name}); }
}
"""


def run_ok(script, **kw):
    """run_script for a run that must end with status 0."""
    r = run_script(script, **kw)
    assert r.rc == 0, r.err
    return r


def values(r, prefix="(boot:0)> "):
    """The out() values of one task: decoded JSON, "ERR:..." and "undefined" as text."""
    return [l if l.startswith("ERR:") or l == "undefined" else json.loads(l) for l in r.lines(prefix)]


class Broker:
    """mosquitto on a free loopback port, publishing its $SYS state every
    second. users: {name: password}, then asked of every client (the first
    login is the one subscriptions() gives); persist: sessions and
    subscriptions outlive a halt and resume."""

    def __init__(self, users=None, persist=False):
        self.dir = tempfile.mkdtemp(prefix="mosq-")
        os.chmod(self.dir, 0o755)  # a broker started as root reads its files as user mosquitto
        self.port = free_port()
        conf = ["listener %d 127.0.0.1" % self.port, "sys_interval 1"]
        self.db = None
        if persist:
            db = os.path.join(self.dir, "db")
            self.db = os.path.join(db, "mosquitto.db")
            os.mkdir(db)
            os.chmod(db, 0o777)
            conf += ["persistence true", "persistence_location %s/" % db, "autosave_interval 1"]
        self.credentials = []
        if users:
            pw = os.path.join(self.dir, "passwd")
            open(pw, "w").close()
            for user, password in users.items():
                subprocess.run(["mosquitto_passwd", "-b", pw, user, password], check=True, timeout=30,
                               capture_output=True)
            os.chmod(pw, 0o644)
            conf += ["password_file " + pw, "allow_anonymous false"]
            user, password = next(iter(users.items()))
            self.credentials = ["-u", user, "-P", password]
        else:
            conf += ["allow_anonymous true"]
        self.conf = os.path.join(self.dir, "mosquitto.conf")
        with open(self.conf, "w") as f:
            f.write("\n".join(conf) + "\n")
        self.resume()

    def resume(self):
        self.proc = subprocess.Popen(["mosquitto", "-c", self.conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        assert wait_until(lambda: port_open(self.port), 10.0), "broker did not start"

    def saved(self, timeout=20.0):
        """Waits until a persisting broker has written its state after this
        call, so that a crash from now on keeps what it held now (its
        autosave comes every two seconds, at no fixed phase)."""
        since = time.time()

        def written():
            try:
                return os.stat(self.db).st_mtime > since
            except OSError:
                return False
        return wait_until(written, timeout)

    def halt(self, crash=False):
        """Stops the broker; crash: killed, its connections dropping at once."""
        if crash:
            self.proc.kill()
        stop(self.proc)

    def stop(self):
        self.halt()
        shutil.rmtree(self.dir, ignore_errors=True)

    def subscriptions(self):
        """Subscriptions of other clients, from the broker's next $SYS
        report (the first one a subscriber gets is the retained older one;
        the asking client's own subscription is not counted)."""
        p = subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(self.port), "-t",
                            "$SYS/broker/subscriptions/count", "-C", "2", "-W", "5"] + self.credentials,
                           capture_output=True, text=True, timeout=10)
        got = p.stdout.split()
        return int(got[-1]) - 1 if len(got) == 2 else 0
