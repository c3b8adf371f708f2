"""Daemon mode (-s): detaching, the locked pid file, signals and the ends.

Every daemon runs in a fresh temp folder (TAVEX_DAEMON_DIR) instead of "/".
This test process makes itself a child subreaper, so the detached daemons
become its children and their exit statuses can be collected; every daemon
started here is killed by its pid when a test leaves it behind.
"""
import ctypes
import errno
import fcntl
import os
import resource
import select
import signal
import subprocess
import tempfile
import time

import pytest

from tavexrun import EMULATOR, TAVEX, wait_until, write_file

PR_SET_CHILD_SUBREAPER = 36
PID_FILE = "rorozazer.pid"
CMD_PIPE = "/tmp/rorozazer.cmd"
STARTED = "started"  # a named pipe the boot script makes once it runs

libc = ctypes.CDLL(None, use_errno=True)
assert libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0


@pytest.fixture(scope="module", autouse=True)
def one_suite_at_a_time():
    """Every daemon removes the machine-wide command pipe when it ends: the
    daemon tests of suites running side by side (several build folders)
    take turns, as ctest's own lock does within one suite."""
    with open("/tmp/tavex-daemon-tests.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


@pytest.fixture
def folder():
    with tempfile.TemporaryDirectory(prefix="tavex-daemon-") as d:
        yield os.path.realpath(d)


@pytest.fixture
def daemons():
    """Pids of the daemons a test started; whatever is left is killed. A
    collected pid is never signalled again: the system may reuse it."""
    pids = []
    yield pids
    for pid in pids:
        if pid in REAPED or not our_child(pid):
            continue
        os.kill(pid, signal.SIGKILL)  # an unreaped child of ours keeps its pid
        wait_exit(pid, 5, must=False)


def our_child(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return int(f.read().rsplit(")", 1)[1].split()[1]) == os.getpid()
    except (OSError, ValueError, IndexError):
        return False


REAPED = {}  # pid -> exit status of the adopted children collected so far
EVENTS = []  # (pid, exit status) in the order they were collected


def reap_any():
    while True:
        try:
            got, status = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if not got:
            return
        REAPED[got] = os.waitstatus_to_exitcode(status)
        EVENTS.append((got, REAPED[got]))


def wait_exit(pid, timeout, must=True):
    """Exit status of our (adopted) child pid, or None when it is still running."""
    deadline = time.monotonic() + timeout
    while pid not in REAPED:
        reap_any()
        if pid in REAPED:
            break
        if time.monotonic() > deadline:
            assert not must, "daemon %d did not end" % pid
            return None
        time.sleep(0.02)
    return REAPED[pid]


def start(folder, script, options=(), boot=True, preexec_fn=None):
    """Starts a daemon in folder; returns (launcher result, daemon pid or None)."""
    if boot:
        write_file(folder, "boot.js", script)
    env = dict(os.environ, TAVEX_DAEMON_DIR=folder)
    # The launcher exits at once; its pipes close when the daemon leaves them.
    launcher = subprocess.run([TAVEX, "-s"] + list(options), cwd=folder, env=env, capture_output=True,
                              text=True, timeout=30, preexec_fn=preexec_fn)
    pid = None
    path = os.path.join(folder, PID_FILE)
    if os.path.exists(path):
        with open(path) as f:
            pid = int(f.read())
        REAPED.pop(pid, None)  # a reused pid: this is a new process
    return launcher, pid


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # An ended but not yet collected child is a zombie, not alive.
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()[0] != "Z"


def sig_mask(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1], 16)
    raise AssertionError(field)


def program_file(pid):
    """The program file a process runs. Under the emulator the process's
    file is the emulator's: the program is the first argument after the
    emulator's own."""
    if not EMULATOR:
        return os.path.realpath("/proc/%d/exe" % pid)
    with open("/proc/%d/cmdline" % pid, "rb") as f:
        args = f.read().decode().split("\0")
    return os.path.realpath(args[len(EMULATOR)])


def has(mask, sig):
    return bool(mask & (1 << (sig - 1)))


RUN_FOREVER = 'System.mkFifo("%s"); sleep(1000000);' % STARTED


def test_detached_process_with_locked_pid_file(folder, daemons):
    launcher, pid = start(folder, RUN_FOREVER)
    assert launcher.returncode == 0, launcher.stderr
    assert pid is not None
    daemons.append(pid)
    assert wait_until(lambda: os.path.exists(os.path.join(folder, STARTED)), 10)

    assert "Starting...\n" in launcher.stdout
    assert "Registering Brimlet Rack LCD Panel simulator" not in launcher.stdout
    assert launcher.stderr == ""

    # The pid file: the daemon's process id and a newline, rw-r--r--.
    path = os.path.join(folder, PID_FILE)
    with open(path) as f:
        assert f.read() == "%d\n" % pid
    assert os.stat(path).st_mode & 0o777 == 0o644
    assert program_file(pid) == os.path.realpath(TAVEX)

    # Detached: own session, in its folder, standard streams on /dev/null.
    assert os.getsid(pid) == pid
    assert os.path.realpath("/proc/%d/cwd" % pid) == folder
    for fd in (0, 1, 2):
        assert os.readlink("/proc/%d/fd/%d" % (pid, fd)) == "/dev/null"

    # Files it makes are not writable by others (mask 022).
    with open("/proc/%d/status" % pid) as f:
        assert "Umask:\t0022\n" in f.read()
    assert os.stat(os.path.join(folder, STARTED)).st_mode & 0o777 == 0o644

    # Signal dispositions; a hang-up does not end it.
    ignored, caught = sig_mask(pid, "SigIgn"), sig_mask(pid, "SigCgt")
    for sig in (signal.SIGHUP, signal.SIGCHLD, signal.SIGTSTP, signal.SIGTTIN, signal.SIGTTOU):
        assert has(ignored, sig), sig
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGQUIT, signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM):
        assert has(caught, sig), sig
    os.kill(pid, signal.SIGHUP)
    time.sleep(0.3)
    assert alive(pid)

    os.kill(pid, signal.SIGTERM)
    assert wait_exit(pid, 10) == -signal.SIGTERM  # stopped in order, by the signal
    assert not os.path.exists(path)


def no_core_file():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, signal.SIGQUIT, signal.SIGUSR1, signal.SIGALRM])
def test_signal_removes_pid_file_and_command_pipe(folder, daemons, sig):
    made_pipe = False
    if not os.path.exists(CMD_PIPE):
        open(CMD_PIPE, "w").close()
        made_pipe = True
    try:
        launcher, pid = start(folder, RUN_FOREVER, preexec_fn=no_core_file)
        assert pid is not None, launcher.stderr
        daemons.append(pid)
        assert wait_until(lambda: os.path.exists(os.path.join(folder, STARTED)), 10)
        os.kill(pid, sig)
        assert wait_exit(pid, 10) == -sig
        assert not os.path.exists(os.path.join(folder, PID_FILE))
        if made_pipe:
            assert not os.path.exists(CMD_PIPE)
    finally:
        if made_pipe and os.path.exists(CMD_PIPE):
            os.unlink(CMD_PIPE)


STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGQUIT, signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM)


def ignore_stop_signals():
    for sig in STOP_SIGNALS + (signal.SIGHUP,):
        signal.signal(sig, signal.SIG_IGN)


def test_stop_signals_ignored_by_the_launcher_still_stop_the_daemon(folder, daemons):
    """Started as a background job of a script or under nohup (the stop
    signals ignored), the daemon still takes every one; a hang-up stays
    ignored."""
    launcher, pid = start(folder, RUN_FOREVER, preexec_fn=ignore_stop_signals)
    assert pid is not None, launcher.stderr
    daemons.append(pid)
    assert wait_until(lambda: os.path.exists(os.path.join(folder, STARTED)), 10)
    caught = sig_mask(pid, "SigCgt")
    for sig in STOP_SIGNALS:
        assert has(caught, sig), sig
    assert has(sig_mask(pid, "SigIgn"), signal.SIGHUP)
    os.kill(pid, signal.SIGINT)
    assert wait_exit(pid, 10) == -signal.SIGINT
    assert not os.path.exists(os.path.join(folder, PID_FILE))


@pytest.mark.parametrize("how", ["-d", "System.cwd"])
def test_pid_file_removed_after_working_directory_changed(folder, daemons, how):
    elsewhere = os.path.join(folder, "elsewhere")
    os.mkdir(elsewhere)
    if how == "-d":
        boot = os.path.join(folder, "boot.js")
        launcher, pid = start(folder, RUN_FOREVER, options=["-d", elsewhere, "-f", boot])
    else:
        launcher, pid = start(folder, 'System.cwd("%s"); ' % elsewhere + RUN_FOREVER)
    marker = os.path.join(elsewhere, STARTED)
    assert pid is not None, launcher.stderr
    daemons.append(pid)
    assert wait_until(lambda: os.path.exists(marker), 10)
    assert os.path.realpath("/proc/%d/cwd" % pid) == elsewhere
    os.kill(pid, signal.SIGTERM)
    assert wait_exit(pid, 10) == -signal.SIGTERM
    assert not os.path.exists(os.path.join(folder, PID_FILE))


def test_crash_removes_pid_file(folder, daemons):
    """A crash is an end too: the pid file goes, then the signal does what
    it does (no core file here)."""
    import resource
    launcher, pid = start(folder, RUN_FOREVER,
                          preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE, (0, 0)))
    assert pid is not None, launcher.stderr
    daemons.append(pid)
    assert wait_until(lambda: os.path.exists(os.path.join(folder, STARTED)), 10)
    os.kill(pid, signal.SIGSEGV)
    assert wait_exit(pid, 10) == -signal.SIGSEGV
    assert not os.path.exists(os.path.join(folder, PID_FILE))


def test_busy_web_port_is_refused_by_the_launcher(folder, daemons):
    import socket
    with socket.socket() as held:
        held.bind(("0.0.0.0", 0))
        held.listen(1)
        port = held.getsockname()[1]
        launcher, pid = start(folder, RUN_FOREVER, options=["-w", "-p", str(port)])
    assert pid is None
    assert launcher.returncode == 1
    assert launcher.stderr == "\33[43m[ERROR]\33[0m web server cannot listen on TCP port %d: %s\n" % (
        port, os.strerror(errno.EADDRINUSE))
    assert not os.path.exists(os.path.join(folder, STARTED))


def test_second_daemon_is_refused(folder, daemons):
    _, first = start(folder, RUN_FOREVER)
    assert first is not None
    daemons.append(first)
    assert wait_until(lambda: os.path.exists(os.path.join(folder, STARTED)), 10)

    # The launcher waits until its daemon holds the pid file or has ended.
    launcher, _ = start(folder, RUN_FOREVER, boot=False)
    assert launcher.returncode == 1
    prefix = "RORozazer: Can't create pid file: rorozazer.pid: "
    assert launcher.stderr.startswith(prefix), launcher.stderr
    assert launcher.stderr[len(prefix):].strip() in (os.strerror(errno.EAGAIN), os.strerror(errno.EACCES))

    assert alive(first)
    with open(os.path.join(folder, PID_FILE)) as f:
        assert f.read() == "%d\n" % first
    os.kill(first, signal.SIGTERM)
    assert wait_exit(first, 10) == -signal.SIGTERM


def wait_gone(pid, timeout):
    """The daemon's exit status, or None when the kernel collected it for its
    launcher (it may end before the launcher has left)."""
    def gone():
        reap_any()
        if pid in REAPED:
            return True
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return True
        return False
    assert wait_until(gone, timeout)
    return REAPED.get(pid)


@pytest.mark.parametrize("boot,status", [
    ('System.mkFifo("%s"); sleep(300);' % STARTED, 0),
    (None, 1),
    ('System.mkFifo("%s"); throw new Error("boot fails");' % STARTED, 1),
], ids=["script-ends", "no-boot-script", "script-throws"])
def test_normal_end_removes_the_pid_file(folder, daemons, boot, status):
    launcher, pid = start(folder, boot, boot=boot is not None)
    # A missing boot script is said by the launcher, which fails with it.
    assert launcher.returncode == (1 if boot is None else 0), launcher.stderr
    if boot is None:
        assert "[boot.js] not found." in launcher.stderr
    if pid is not None:  # without a script it may have ended, file removed, before start() looked
        daemons.append(pid)
        assert wait_gone(pid, 20) in (status, None)
    else:
        assert boot is None
    assert os.path.exists(os.path.join(folder, STARTED)) == (boot is not None)
    assert not os.path.exists(os.path.join(folder, PID_FILE))


@pytest.mark.parametrize("options,script", [
    (["-f", "sub/run.js"], "sub/run.js"),
    (["-d", "sub", "-f", "run.js"], "sub/run.js"),
    (["-d", "sub"], "sub/boot.js"),
])
def test_relative_paths_are_taken_from_the_launching_directory(folder, daemons, options, script):
    home = os.path.join(folder, "home")  # the daemon's own directory
    os.mkdir(home)
    write_file(folder, script, 'System.mkFifo("%s"); sleep(300);' % os.path.join(folder, STARTED))
    env = dict(os.environ, TAVEX_DAEMON_DIR=home)
    launcher = subprocess.run([TAVEX, "-s"] + options, cwd=folder, env=env, capture_output=True, text=True,
                              timeout=30)
    assert launcher.returncode == 0, launcher.stderr
    with open(os.path.join(home, PID_FILE)) as f:
        pid = int(f.read())
    REAPED.pop(pid, None)
    daemons.append(pid)
    assert wait_until(lambda: os.path.exists(os.path.join(folder, STARTED)), 10)
    assert wait_gone(pid, 20) in (0, None)
    assert not os.path.exists(os.path.join(home, PID_FILE))


def test_a_missing_boot_file_fails_the_launcher(folder, daemons):
    launcher, pid = start(folder, None, options=["-f", "missing.js"], boot=False)
    assert launcher.returncode == 1, launcher.stderr
    assert "missing.js] not found." in launcher.stderr
    assert pid is None or wait_gone(pid, 20) in (1, None)
    assert not os.path.exists(os.path.join(folder, PID_FILE))
