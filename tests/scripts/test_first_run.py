"""A first run needs neither the test packages nor the test build: the
install script installs the build set alone, and the program and the
SoapySDR module of the examples configure and build without GoogleTest."""
import os
import re
import subprocess
import tempfile

from buildutil import SOURCE, clean_env, configure, run

INSTALL = os.path.join(SOURCE, "scripts", "install-deps.sh")
# Packages only the tests and benchmarks use.
TEST_ONLY = ["libgtest-dev", "libgmock-dev", "libbenchmark-dev", "chromium", "python3-pytest", "mosquitto",
             "direwolf", "python3-soapysdr"]
NO_TESTS = ["-DTAVEX_TESTS=OFF", "-DTAVEX_BENCH=OFF", "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON"]


def listed(*args):
    r = run(["sh", INSTALL, "--list", *args])
    assert r.returncode == 0, r.stderr
    return r.stdout.split()


def test_install_script_splits_build_and_test_packages():
    build, full = listed(), listed("test")
    assert build and len(set(build)) == len(build)
    assert set(build) < set(full)
    for p in ["cmake", "ninja-build", "duktape-dev", "libsoapysdr-dev"]:
        assert p in build
    for p in TEST_ONLY:
        assert p not in build and p in full
    r = run(["sh", INSTALL, "--list", "everything"])
    assert r.returncode == 2 and "usage" in r.stderr


def test_install_script_checks_without_installing():
    # The tests run with every package present; a package manager that knows
    # none of them makes the check fail, and nothing is installed.
    assert run(["sh", INSTALL, "--check", "test"]).returncode == 0
    with tempfile.TemporaryDirectory() as d:
        for tool, code in [("dpkg-query", 1), ("apt-get", 99), ("sudo", 99)]:
            path = os.path.join(d, tool)
            with open(path, "w") as f:
                f.write("#!/bin/sh\nexit %d\n" % code)
            os.chmod(path, 0o755)
        env = clean_env(PATH=d + os.pathsep + os.environ["PATH"])
        for args in [["--check"], ["--check", "test"]]:
            assert run(["sh", INSTALL, *args], env=env).returncode == 1


def test_install_script_says_a_missing_peer_once_per_set_up(tmp_path):
    """distro.sh installs, then test.sh inside installs again: the line saying
    that the release lacks dump1090-mutability came twice. It comes with the
    run that fetches apt's lists to install, not with a run that finds
    everything there."""
    calls = tmp_path / "calls"
    fake = {
        # Every package installed but the optional peer and, when named in
        # $MISSING, that one.
        "dpkg-query": 'case " dump1090-mutability $MISSING " in *" $3 "*) exit 1 ;; esac\n'
                      'echo "install ok installed all"',
        "apt-cache": 'echo "  Candidate: (none)"',
        "apt-get": 'echo "apt-get $*" >> "%s"' % calls,
        "sudo": 'exec "$@"',
    }
    for tool, body in fake.items():
        (tmp_path / tool).write_text("#!/bin/sh\n%s\n" % body)
        (tmp_path / tool).chmod(0o755)
    note = "install-deps: dump1090-mutability is not in this Debian release"
    for missing in ["cmake", ""]:
        calls.write_text("")
        env = clean_env(PATH="%s%s%s" % (tmp_path, os.pathsep, os.environ["PATH"]), MISSING=missing)
        r = run(["sh", INSTALL, "test"], env=env)
        assert r.returncode == 0, r.stderr
        updated = "apt-get update" in calls.read_text()
        if missing:
            assert updated and "install -y -qq --no-install-recommends cmake" in calls.read_text()
        # Without apt's lists on this machine a run fetches them, and says it.
        assert r.stdout.count(note) == (1 if updated else 0), (missing, r.stdout, calls.read_text())


def test_program_and_soapy_module_build_without_the_tests():
    with tempfile.TemporaryDirectory() as d:
        env = clean_env()
        r = configure(SOURCE, d, *NO_TESTS, env=env)
        assert r.returncode == 0, r.stdout + r.stderr
        targets = run(["ninja", "-C", d, "-t", "targets", "all"]).stdout
        assert "app/tavex:" in targets
        assert "gtest" not in targets and "radio_tests" not in targets
        r = run(["ninja", "-C", d, "soapy_tavextest"], env=env)
        assert r.returncode == 0, r.stdout + r.stderr
        module = os.path.join(d, "tests", "doubles", "soapy_tavextest", "libsoapy_tavextest.so")
        assert os.path.isfile(module)
        # The README's examples load the module from where it is built.
        with open(os.path.join(SOURCE, "README.md")) as f:
            paths = set(re.findall(r"SOAPY_SDR_PLUGIN_PATH=\.\./\.\./build/(\S+)", f.read()))
        assert paths == {"tests/doubles/soapy_tavextest"}
        # SoapySDR finds the device there: the examples' receivers open.
        r = run(["SoapySDRUtil", "--find=driver=tavextest"],
                env=clean_env(SOAPY_SDR_PLUGIN_PATH=os.path.dirname(module)), timeout=60)
        assert r.returncode == 0 and "driver = tavextest" in r.stdout, r.stdout + r.stderr


def test_tests_without_googletest_say_what_to_install():
    with tempfile.TemporaryDirectory() as d:
        r = configure(SOURCE, d, "-DTAVEX_TESTS=ON", "-DTAVEX_BENCH=OFF", "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON",
                      env=clean_env())
        assert r.returncode != 0
        assert "install-deps.sh test" in r.stdout + r.stderr
