"""`cmake --install` of the build into a temporary prefix: the program, its
sample configuration, the examples with their recordings and the examples'
systemd unit land where a packager expects them; the unit, as installed,
passes `systemd-analyze verify` and its command runs the example."""
import os
import shutil
import signal
import subprocess
import tempfile

import pytest

from tavexrun import TAVEX, wait_until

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
    # bin/tavex is a relative link: the program still finds its conf/ folder.
    link = os.path.join(prefix, "bin/tavex")
    assert os.path.islink(link) and not os.path.isabs(os.readlink(link))
    assert os.path.realpath(link) == os.path.realpath(program)
    assert same_bytes(os.path.join(prefix, "lib/tavex/conf/tavex.conf.example"),
                      os.path.join(ROOT, "conf/tavex.conf.example"))
    examples = os.path.join(prefix, "share/tavex/examples")
    for name in ["adsb/boot.js", "passes/boot.js", "two-hosts/boot.js", "data/adsb.cs16", "data/sats.tle",
                 "waterfall/www/index.html"]:
        if os.path.exists(os.path.join(ROOT, "examples", name)):
            assert same_bytes(os.path.join(examples, name), os.path.join(ROOT, "examples", name)), name
    assert os.path.islink(os.path.join(examples, "waterfall/www/wf")) == \
        os.path.islink(os.path.join(ROOT, "examples/waterfall/www/wf"))
    assert not os.path.exists(os.path.join(examples, "service"))  # the unit's template
    assert os.path.exists(os.path.join(prefix, "lib/tavex/soapy/libsoapy_tavextest.so"))
    assert os.path.exists(os.path.join(prefix, "share/doc/tavex/README.md"))
    assert os.path.exists(os.path.join(prefix, UNIT))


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
    assert keys["Environment"] == ["SOAPY_SDR_PLUGIN_PATH=" + os.path.join(prefix, "lib/tavex/soapy")]
    # In the foreground: -s would send every line to /dev/null.
    assert "-s" not in keys["ExecStart"][0].split() and "--service" not in keys["ExecStart"][0]
    r = subprocess.run(["systemd-analyze", "verify", os.path.join(prefix, UNIT)], capture_output=True, text=True,
                       timeout=60)
    # Unknown keys and bad values are only warnings: any line is a failure.
    assert r.returncode == 0 and r.stdout == "" and r.stderr == "", r.stdout + r.stderr


def test_the_units_command_runs_the_example_with_the_installed_configuration(prefix):
    keys = unit_settings(open(os.path.join(prefix, UNIT)).read())
    conf = os.path.join(prefix, "lib/tavex/conf/tavex.conf")
    shutil.copy(conf + ".example", conf)
    with open(conf, "a") as f:
        f.write("[http_server]\nbogus = 1\n")
    name, value = keys["Environment"][0].split("=", 1)
    log = os.path.join(prefix, "journal.txt")
    with open(log, "w") as out:
        # As systemd starts it, but as this user.
        proc = subprocess.Popen(keys["ExecStart"][0].split(), cwd=keys["WorkingDirectory"][0],
                                env=dict(os.environ, **{name: value}), stdout=out, stderr=subprocess.STDOUT)
    try:
        assert wait_until(lambda: '(boot:0)> {' in open(log).read(), 60), open(log).read()
        # The settings beside the installed program were read.
        assert "%s: unknown setting http_server/bogus" % conf in open(log).read()
        proc.send_signal(signal.SIGTERM)  # systemctl stop
        assert proc.wait(timeout=30) == -signal.SIGTERM
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        os.remove(conf)


def test_destdir_stages_the_tree_for_a_package():
    stage = tempfile.mkdtemp(prefix="tavex-stage-")
    try:
        install("/usr", destdir=stage)
        assert os.access(os.path.join(stage, "usr/lib/tavex/tavex"), os.X_OK)
        assert os.readlink(os.path.join(stage, "usr/bin/tavex")) == "../lib/tavex/tavex"
        keys = unit_settings(open(os.path.join(stage, "usr", UNIT)).read())
        # The unit names the paths of the installed system, not the stage.
        assert keys["ExecStart"] == ["/usr/lib/tavex/tavex -f boot.js --args 0"]
        assert keys["WorkingDirectory"] == ["/usr/share/tavex/examples/adsb"]
    finally:
        shutil.rmtree(stage, ignore_errors=True)
