"""`cmake --install` of the build into a temporary prefix: the program, its
plug-in check program, its sample configuration, the examples with their
recordings and the examples' systemd unit land where a packager expects
them; the unit, as installed, passes `systemd-analyze verify`, keeps the
service in a sandbox that `systemd-analyze security` scores at most 4.5,
and its command runs the example."""
import os
import re
import shlex
import shutil
import signal
import subprocess
import tempfile

import pytest

from tavexrun import EMULATOR, TAVEX, run_script, wait_until

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.path.dirname(os.path.dirname(os.path.abspath(TAVEX)))
UNIT = "lib/systemd/system/tavex-adsb.service"


def install(prefix, destdir=None):
    env = dict(os.environ)
    if destdir:
        env["DESTDIR"] = destdir
    r = subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], capture_output=True, text=True,
                       timeout=120, env=env)
    assert r.returncode == 0, r.stdout + r.stderr
    return r


def unit_settings(text):
    """{key: [values]} of the unit's sections, comments left out."""
    keys = {}
    for line in text.splitlines():
        line = line.strip()
        if line and not line.startswith(("#", ";", "[")):
            k, v = line.split("=", 1)
            keys.setdefault(k, []).append(v)
    return keys


def unit_command(keys, **overrides):
    """ExecStart= as systemd runs it: its words, ${NAME} replaced by the
    unit's Environment= (or an override), and that environment."""
    env = dict(v.split("=", 1) for v in keys["Environment"])
    env.update(overrides)
    words = [re.sub(r"\$\{(\w+)\}", lambda m: env[m.group(1)], w) for w in shlex.split(keys["ExecStart"][0])]
    return words, env


@pytest.fixture(scope="module")
def prefix():
    d = tempfile.mkdtemp(prefix="tavex-install-")
    install(d)
    yield d
    shutil.rmtree(d, ignore_errors=True)


def same_bytes(a, b):
    with open(a, "rb") as x, open(b, "rb") as y:
        return x.read() == y.read()


def test_install_puts_program_configuration_examples_and_unit_in_place(prefix):
    program = os.path.join(prefix, "lib/tavex/tavex")
    assert os.access(program, os.X_OK)
    # The program runs it from beside itself before it opens a plug-in.
    assert os.access(os.path.join(prefix, "lib/tavex/tavex_plugin_check"), os.X_OK)
    # bin/tavex is a relative link: the program still finds its conf/ folder.
    link = os.path.join(prefix, "bin/tavex")
    assert os.path.islink(link) and not os.path.isabs(os.readlink(link))
    assert os.path.realpath(link) == os.path.realpath(program)
    # conf/ beside the program leads to the settings folder, where the
    # sample and the settings made from it lie.
    conf = os.path.join(prefix, "lib/tavex/conf")
    assert os.path.islink(conf) and os.readlink(conf) == "../../etc/tavex"
    # The settings made from the sample; the sample itself out of /etc,
    # where the package made it a second conffile.
    assert same_bytes(os.path.join(prefix, "etc/tavex/tavex.conf"), os.path.join(ROOT, "conf/tavex.conf.example"))
    assert same_bytes(os.path.join(prefix, "share/tavex/tavex.conf.example"),
                      os.path.join(ROOT, "conf/tavex.conf.example"))
    assert os.listdir(os.path.join(prefix, "etc/tavex")) == ["tavex.conf"]
    examples = os.path.join(prefix, "share/tavex/examples")
    for name in ["adsb/boot.js", "passes/boot.js", "two-hosts/boot.js", "data/adsb.cs16", "data/sats.tle",
                 "waterfall/www/index.html"]:
        if os.path.exists(os.path.join(ROOT, "examples", name)):
            assert same_bytes(os.path.join(examples, name), os.path.join(ROOT, "examples", name)), name
    # The waterfall's link to its image folder under /opt, which nothing
    # installed provides, stays in the source tree.
    assert not os.path.lexists(os.path.join(examples, "waterfall/www/wf"))
    assert not os.path.exists(os.path.join(examples, "service"))  # the unit's template
    assert os.path.exists(os.path.join(prefix, "lib/tavex/soapy/libsoapy_tavextest.so"))
    # The documents the README links to, beside it as it links them, and
    # the manual page.
    assert os.path.exists(os.path.join(prefix, "share/doc/tavex/README.md"))
    for name in os.listdir(os.path.join(ROOT, "docs")):
        if name.endswith(".md"):
            assert same_bytes(os.path.join(prefix, "share/doc/tavex/docs", name), os.path.join(ROOT, "docs", name))
    assert os.path.exists(os.path.join(prefix, "share/man/man1/tavex.1.gz"))
    assert os.path.exists(os.path.join(prefix, UNIT))


def test_the_manual_page_is_dated_and_the_tree_spelled():
    """The manual page's .TH gave no date (man printed an empty footer);
    two words were misspelt in lines the program prints."""
    th = open(os.path.join(ROOT, "docs/tavex.1")).readline()
    assert re.match(r'^\.TH TAVEX 1 \d{4}-\d{2}-\d{2} "tavex [0-9.]+" "User Commands"$', th), th
    r = subprocess.run(["git", "-C", ROOT, "grep", "-n", "-i", "-E", "conver" + "tion|len" + "ght"], capture_output=True,
                       text=True, timeout=60)
    if r.returncode == 128:
        pytest.skip("not a git checkout")
    assert r.stdout == "", r.stdout


def test_an_install_again_keeps_the_settings_and_moves_an_older_installs():
    """The settings are the admin's: an install over an install leaves an
    edited tavex.conf as it is; an older install's conf/ folder (the
    settings lay beside the program) becomes the link, its tavex.conf moved
    into the settings folder."""
    prefix = tempfile.mkdtemp(prefix="tavex-install-")
    try:
        install(prefix)
        settings = os.path.join(prefix, "etc/tavex/tavex.conf")
        with open(settings, "a") as f:
            f.write("[queues]\nmax_blocks = 7\nbogus = 1\n")
        edited = open(settings).read()
        install(prefix)
        assert open(settings).read() == edited
        # The layout an older install left.
        conf = os.path.join(prefix, "lib/tavex/conf")
        shutil.rmtree(os.path.join(prefix, "etc"))
        os.remove(conf)
        os.mkdir(conf)
        shutil.copy(os.path.join(ROOT, "conf/tavex.conf.example"), conf)
        with open(os.path.join(conf, "tavex.conf"), "w") as f:
            f.write(edited)
        install(prefix)
        assert os.readlink(conf) == "../../etc/tavex"
        assert open(settings).read() == edited
        # The program reads them through the link.
        r = run_script('print("ran");', program=os.path.join(prefix, "bin/tavex"))
        # Named where the link leads, where an admin edits them.
        assert r.rc == 0 and "%s: unknown setting queues/bogus" % os.path.realpath(settings) in r.err, r.out + r.err
        # The sample it points to is the installed one, not a source tree's.
        assert ("unknown setting queues/bogus, ignored (%s lists the settings)\n"
                % os.path.realpath(os.path.join(prefix, "share/tavex/tavex.conf.example"))) in r.err, r.err
    finally:
        shutil.rmtree(prefix, ignore_errors=True)


def test_the_installed_unit_is_the_shipped_one_with_install_paths_and_verifies(prefix):
    text = open(os.path.join(prefix, UNIT)).read()
    shipped = open(os.path.join(ROOT, "examples/service/tavex-adsb.service.in")).read()
    for name, path in [("TAVEX_PROGRAM", "lib/tavex/tavex"), ("TAVEX_SOAPY_DIR", "lib/tavex/soapy"),
                       ("TAVEX_EXAMPLES_DIR", "share/tavex/examples"), ("TAVEX_DOC_DIR", "share/doc/tavex")]:
        shipped = shipped.replace("@%s@" % name, os.path.join(prefix, path))
    assert text == shipped
    keys = unit_settings(text)
    assert keys["Type"] == ["simple"] and keys["Restart"] == ["on-failure"]
    assert keys["SupplementaryGroups"] == ["plugdev"] and keys["User"] == ["tavex"]
    assert keys["WorkingDirectory"] == [os.path.join(prefix, "share/tavex/examples/adsb")]
    # The recording's module, and one setting for a receiver: empty plays the recording.
    assert keys["Environment"] == ["SOAPY_SDR_PLUGIN_PATH=" + os.path.join(prefix, "lib/tavex/soapy"), "RECEIVER="]
    # In the foreground: -s would send every line to /dev/null.
    assert "-s" not in keys["ExecStart"][0].split() and "--service" not in keys["ExecStart"][0]
    # Its documentation, the manual page among them, opens (from the
    # prefix's manual pages, as from /usr's for the package).
    r = subprocess.run(["systemd-analyze", "verify", os.path.join(prefix, UNIT)], capture_output=True, text=True,
                       timeout=60, env=dict(os.environ, MANPATH=os.path.join(prefix, "share/man")))
    # Unknown keys and bad values are only warnings: any line is a failure.
    assert r.returncode == 0 and r.stdout == "" and r.stderr == "", r.stdout + r.stderr


def test_the_unit_keeps_the_service_in_a_sandbox():
    """The unit as a package installs it scored 9.2 ("UNSAFE"): nothing
    was kept from the service."""
    stage = tempfile.mkdtemp(prefix="tavex-stage-")
    try:
        install("/usr", destdir=stage)
        unit = os.path.join(stage, "usr", UNIT)
        r = subprocess.run(["systemd-analyze", "security", "--offline=yes", "--no-pager", unit],
                           capture_output=True, text=True, timeout=60)
        level = re.search(r"Overall exposure level for tavex-adsb\.service: (\d+\.\d+)", r.stdout)
        assert level, r.stdout + r.stderr
        assert float(level.group(1)) <= 4.5, r.stdout
        keys = unit_settings(open(unit).read())
    finally:
        shutil.rmtree(stage, ignore_errors=True)
    # What the program is allowed: its state folder to write, USB devices
    # (receivers) and hidraw ones, and its groups; nothing more to gain.
    assert keys["ProtectSystem"] == ["strict"] and keys["StateDirectory"] == ["tavex"]
    assert keys["PrivateTmp"] == ["yes"] and keys["NoNewPrivileges"] == ["yes"]
    # A job in a home folder runs (ProtectHome=yes hid the homes: the unit
    # ended at once with status=200/CHDIR); the homes stay read-only.
    assert keys["ProtectHome"] == ["read-only"]
    assert keys["DevicePolicy"] == ["closed"]
    assert keys["DeviceAllow"] == ["char-usb_device rw", "char-hidraw rw"]
    assert keys["CapabilityBoundingSet"] == [""]
    # CAN jobs run (AF_CAN was left out).
    assert keys["RestrictAddressFamilies"] == ["AF_UNIX AF_INET AF_INET6 AF_NETLINK AF_CAN"]


def start_limit_hit(keys, starts):
    """The time of the start that systemd refuses (start-limit-hit), or
    None: its start rate limit as systemd 252 to 257 keep it, a window of
    StartLimitIntervalSec= opened by the first start in it, in which at
    most StartLimitBurst= starts pass; every start counts, an admin's
    too."""
    interval, burst = int(keys["StartLimitIntervalSec"][0]), int(keys["StartLimitBurst"][0])
    begin, count = None, 0
    for t in starts:
        if begin is None or t - begin > interval:
            begin, count = t, 0
        if count >= burst:
            return t
        count += 1
    return None


def failing_starts(keys, admin=(), run_s=0.5, until=3600):
    """Start times of a job that fails run_s after each start and is
    restarted RestartSec= later, beside an admin's restarts at the given
    times, until systemd refuses one."""
    restart = float(keys["RestartSec"][0])
    starts, t, pending = [], 0.0, sorted(admin)
    while t < until:
        while pending and pending[0] <= t:
            starts.append(pending.pop(0))
        starts.append(t)
        if start_limit_hit(keys, starts) is not None:
            break
        t += run_s + restart
    return sorted(starts)


def test_an_admin_restarting_never_finds_the_unit_failed_and_a_failure_that_lasts_stops():
    """Five `systemctl restart` a second apart left the job stopped and the
    unit failed (start-limit-hit: 5 starts in 300 s, an admin's counting).
    Now ten restarts in a row, a second or thirty seconds apart, leave it
    running, as do the README's steps with a restart each; a job that fails
    at once still stops restarting within a few minutes, with systemd's one
    line. The keys are systemd 252's (Debian 12), which verify checks."""
    keys = unit_settings(open(os.path.join(ROOT, "examples/service/tavex-adsb.service.in")).read())
    assert keys["Restart"] == ["on-failure"]
    for apart in (1, 30):
        assert start_limit_hit(keys, [0] + [1 + apart * i for i in range(10)]) is None, apart
    # A restart for each of the README's drop-in steps, while a job whose
    # receiver is missing fails now and then (every 30 s).
    starts = [0] + [10 + 20 * i for i in range(4)] + [15 + 30 * i for i in range(8)]
    assert start_limit_hit(keys, sorted(starts)) is None
    # A job that fails at once, alone and beside an admin's restarts.
    for admin in ((), (2, 3, 4, 5, 6)):
        starts = failing_starts(keys, admin)
        stopped = start_limit_hit(keys, starts)
        assert stopped is not None and stopped <= 180, (admin, stopped)


def test_the_units_command_runs_the_example_with_the_installed_configuration(prefix):
    keys = unit_settings(open(os.path.join(prefix, UNIT)).read())
    conf = os.path.join(prefix, "lib/tavex/conf/tavex.conf")
    shutil.copy(os.path.join(prefix, "share/tavex/tavex.conf.example"), conf)
    with open(conf, "a") as f:
        f.write("[http_server]\nbogus = 1\n")
    command, env = unit_command(keys)
    log = os.path.join(prefix, "journal.txt")
    with open(log, "w") as out:
        # As systemd starts it, but as this user.
        proc = subprocess.Popen(command, cwd=keys["WorkingDirectory"][0], env=dict(os.environ, **env), stdout=out,
                                stderr=subprocess.STDOUT)
    try:
        assert wait_until(lambda: '(boot:0)> {' in open(log).read(), 60), open(log).read()
        # The settings beside the installed program were read.
        assert "%s: unknown setting http_server/bogus" % os.path.realpath(conf) in open(log).read()
        proc.send_signal(signal.SIGTERM)  # systemctl stop
        assert proc.wait(timeout=30) == -signal.SIGTERM
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        os.remove(conf)


def test_the_units_receiver_setting_is_the_receiver_the_example_opens(prefix):
    """RECEIVER (a drop-in's Environment=) is the one setting for a real
    receiver: the example opens the query it names."""
    keys = unit_settings(open(os.path.join(prefix, UNIT)).read())
    query = "driver=tavextest,file=../data/adsb.cs16,format=CS16,fail=rate"
    command, env = unit_command(keys, RECEIVER=query)
    r = subprocess.run(command, cwd=keys["WorkingDirectory"][0], env=dict(os.environ, **env), capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 1, r.stdout + r.stderr
    assert "unexpected end: sample rate 2000000 S/s refused by %s\n" % query in r.stderr, r.stderr


@pytest.mark.skipif(not os.path.isfile(os.path.join(os.environ.get("TAVEX_PLUGIN_DIR", ""), "testplug.so")),
                    reason="TAVEX_PLUGIN_DIR holds no testplug.so")
@pytest.mark.skipif(bool(EMULATOR), reason="under the emulator the installed program cannot start its check program, "
                    "which this machine's kernel cannot run (the build's program runs a stand-in)")
def test_the_installed_program_loads_a_plugin(prefix):
    """It refused every plug-in: "cannot check it: .../lib/tavex/tavex_plugin_check: No such file or directory"."""
    r = run_script('print("loaded " + loadPluginLib(%r, "testplug"));' % (os.environ["TAVEX_PLUGIN_DIR"] + "/"),
                   program=os.path.join(prefix, "bin/tavex"))
    assert r.rc == 0 and "(boot:0)> loaded true" in r.out, r.out + r.err
    assert "cannot check it" not in r.err, r.err


def test_outputs_the_examples_left_in_the_source_tree_are_not_installed():
    """Recordings and WAV files an example wrote beside itself in the
    checkout were installed with it."""
    left = [os.path.join(ROOT, "examples", name % os.getpid())
            for name in ("record/capture.test-%d.cs16", "aprs/test-%d.wav")]
    prefix = tempfile.mkdtemp(prefix="tavex-install-")
    try:
        for path in left:
            with open(path, "wb") as f:
                f.write(b"\0" * 64)
        install(prefix)
        examples = os.path.join(prefix, "share/tavex/examples")
        for path in left:
            assert not os.path.exists(os.path.join(examples, os.path.relpath(path, os.path.join(ROOT, "examples"))))
        # What the examples are made of is there.
        assert os.path.isfile(os.path.join(examples, "record/boot.js"))
        assert os.path.isfile(os.path.join(examples, "data/adsb.cs16"))
    finally:
        for path in left:
            if os.path.exists(path):
                os.remove(path)
        shutil.rmtree(prefix, ignore_errors=True)


def test_destdir_stages_the_tree_for_a_package():
    stage = tempfile.mkdtemp(prefix="tavex-stage-")
    try:
        install("/usr", destdir=stage)
        assert os.access(os.path.join(stage, "usr/lib/tavex/tavex"), os.X_OK)
        assert os.readlink(os.path.join(stage, "usr/bin/tavex")) == "../lib/tavex/tavex"
        # Where an admin looks for the settings: /etc, not under /usr.
        assert os.readlink(os.path.join(stage, "usr/lib/tavex/conf")) == "/etc/tavex"
        assert os.path.isfile(os.path.join(stage, "etc/tavex/tavex.conf"))
        keys = unit_settings(open(os.path.join(stage, "usr", UNIT)).read())
        # The unit names the paths of the installed system, not the stage.
        assert keys["ExecStart"] == ['/usr/lib/tavex/tavex -f boot.js --args "0;;;${RECEIVER}"']
        assert keys["WorkingDirectory"] == ["/usr/share/tavex/examples/adsb"]
    finally:
        shutil.rmtree(stage, ignore_errors=True)
