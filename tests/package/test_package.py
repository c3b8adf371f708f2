"""The Debian package of the build, as a user of this machine's Debian
release gets it: `apt install ./tavex_*.deb` in a fresh Debian root brings
its dependencies from Debian's mirror and makes the user tavex; the
installed program runs the ADS-B example as the unit runs it, with the
file system read-only but for the unit's state folder, a private /tmp and
no privileges to gain; `apt purge tavex` then leaves nothing behind.

The root (debootstrap, minbase) is made on first use and kept between runs
in TAVEX_DISTRO_DIR (/var/tmp/tavex-distro) as RELEASE-pkg; each run
installs into an overlay on it that goes with the run's mount namespace.
Skipped, with one line, where no root can be made or entered (not root, no
debootstrap, no mount namespaces or overlays).

By hand, the package of another build and release (one built in a Debian 13
root by ./scripts/distro.sh trixie run ./scripts/package.sh):
TAVEX_PACKAGE_DEB=path/tavex_1.0_amd64.deb TAVEX_PACKAGE_RELEASE=trixie."""
import fcntl
import os
import re
import shutil
import subprocess
import tempfile

import pytest

from tavexrun import TAVEX

BUILD = os.path.dirname(os.path.dirname(os.path.abspath(TAVEX)))
DISTRO_DIR = os.environ.get("TAVEX_DISTRO_DIR", "/var/tmp/tavex-distro")
MIRROR = os.environ.get("TAVEX_DISTRO_MIRROR", "http://deb.debian.org/debian")
UNIT = "usr/lib/systemd/system/tavex-adsb.service"


def release():
    if os.environ.get("TAVEX_PACKAGE_RELEASE"):
        return os.environ["TAVEX_PACKAGE_RELEASE"]
    with open("/etc/os-release") as f:
        m = re.search(r"^VERSION_CODENAME=(\w+)", f.read(), re.M)
    return m.group(1) if m else None


def kept_root(name):
    """The kept minbase root of this machine's release, made once (one run
    at a time makes it); skips when it cannot be made here."""
    if os.geteuid() != 0:
        pytest.skip("package test: making and entering a Debian root needs root")
    if not shutil.which("debootstrap"):
        subprocess.run(["apt-get", "install", "-y", "-qq", "--no-install-recommends", "debootstrap"],
                       capture_output=True, timeout=600, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        if not shutil.which("debootstrap"):
            pytest.skip("package test: no debootstrap here")
    probe = subprocess.run(["unshare", "--mount", "true"], capture_output=True, timeout=60)
    if probe.returncode != 0:
        pytest.skip("package test: no mount namespace here (%s)" % probe.stderr.decode().strip())
    os.makedirs(DISTRO_DIR, exist_ok=True)
    root = os.path.join(DISTRO_DIR, name)
    with open(root + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.isfile(os.path.join(root, ".tavex-ready")):
            part = root + ".part"
            shutil.rmtree(part, ignore_errors=True)
            log = root + ".debootstrap.log"
            with open(log, "w") as out:
                r = subprocess.run(["debootstrap", "--variant=minbase", release(), part, MIRROR], stdout=out,
                                   stderr=subprocess.STDOUT, timeout=1800)
            if r.returncode != 0:
                pytest.skip("package test: debootstrap %s failed, see %s" % (release(), log))
            shutil.rmtree(root, ignore_errors=True)
            os.rename(part, root)
            open(os.path.join(root, ".tavex-ready"), "w").close()
    return root


@pytest.fixture(scope="module")
def deb():
    """The build's package, made by CPack into a folder of the test's."""
    if os.environ.get("TAVEX_PACKAGE_DEB"):
        yield os.path.abspath(os.environ["TAVEX_PACKAGE_DEB"])
        return
    out = tempfile.mkdtemp(prefix="tavex-deb-")
    try:
        r = subprocess.run(["cpack", "-G", "DEB", "-B", out, "--config", os.path.join(BUILD, "CPackConfig.cmake")],
                           cwd=BUILD, capture_output=True, text=True, timeout=600)
        assert r.returncode == 0, r.stdout + r.stderr
        debs = [f for f in os.listdir(out) if f.startswith("tavex_") and f.endswith(".deb")]
        assert len(debs) == 1, os.listdir(out)
        yield os.path.join(out, debs[0])
    finally:
        shutil.rmtree(out, ignore_errors=True)


def control(deb, field):
    return subprocess.run(["dpkg-deb", "-f", deb, field], capture_output=True, text=True, check=True,
                          timeout=60).stdout.strip()


def test_the_package_depends_on_runtime_libraries_and_those_opened_at_first_use(deb):
    depends = [d.split()[0] for d in control(deb, "Depends").split(", ")]
    assert not [d for d in depends if d.endswith("-dev")], depends
    # Linked (some releases rename them: t64), each by its package on this machine.
    for lib in ["libc6", "libcivetweb1", "libfftw3-single3", "libliquid1", "librtlsdr0", "libsoapysdr0.8",
                "libhidapi-libusb0"]:
        assert any(d == lib or d.startswith(lib + "t64") for d in depends), (lib, depends)
    # Opened at first use (or linked, on 32-bit arm): no program names them.
    for lib in ["libcurl4", "libssh2-1", "libzmq5", "libsqlite3-0", "libmosquitto1", "libarchive13", "libsndfile1"]:
        assert any(d == lib or d.startswith(lib + "t64") for d in depends), (lib, depends)
    assert control(deb, "Package") == "tavex"
    assert control(deb, "Recommends") == "soapysdr-module-rtlsdr"
    listing = subprocess.run(["dpkg-deb", "-c", deb], capture_output=True, text=True, check=True, timeout=60).stdout
    for path in ["./usr/lib/tavex/tavex", "./usr/lib/tavex/tavex_plugin_check", "./" + UNIT,
                 "./usr/share/tavex/examples/adsb/boot.js", "./usr/lib/tavex/soapy/libsoapy_tavextest.so"]:
        assert re.search(r" %s( |$)" % re.escape(path), listing, re.M), path


# Everything in the root but the package managers' own records, the
# kernel's folders and the scratch ones.
SNAPSHOT = r"""snapshot() {
    find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /tmp -o -path /run -o -path /mnt \
        -o -path /var/cache -o -path /var/lib/apt -o -path /var/lib/dpkg -o -path /var/log \) -prune -o -print \
        | sort
}
"""

# Runs in the root: installs the package, checks the user, the unit and the
# files; the example then runs sandboxed (below), and the purge follows.
INSTALL = r"""
set -eu
export DEBIAN_FRONTEND=noninteractive
cd /
%(snapshot)s# An unreachable mirror says nothing of the package: the test is skipped.
apt-get update -qq >/mnt/t/update.log 2>&1 || { cat /mnt/t/update.log; echo "no mirror"; exit 1; }
grep -q "^W: Failed to fetch\|^E: Failed to fetch\|^Err:" /mnt/t/update.log && { cat /mnt/t/update.log; echo "no mirror"; exit 1; }
snapshot >/mnt/t/before.txt
getent passwd >/mnt/t/passwd.before
getent group >/mnt/t/group.before
dpkg-query -W -f='${Package}\n' | sort >/mnt/t/packages.before
apt-get install -y -qq --no-install-recommends /mnt/t/%(deb)s >/mnt/t/install.log 2>&1 || {
    cat /mnt/t/install.log
    grep -q "^E: Failed to fetch" /mnt/t/install.log && echo "no mirror"
    exit 1
}
echo "user: $(getent passwd tavex)"
echo "group: $(getent group tavex | cut -d: -f1)"
test -f /%(unit)s
test -x /usr/bin/tavex
# What systemd makes for StateDirectory=, and the settings an admin makes
# from the sample: a purge takes them back.
mkdir -p /var/lib/tavex
chown tavex:tavex /var/lib/tavex
cp /usr/lib/tavex/conf/tavex.conf.example /usr/lib/tavex/conf/tavex.conf
"""

# The unit's sandbox, as far as it can be set up without systemd: the
# root read-only but for /var/lib/tavex (StateDirectory=), private /tmp
# and /var/tmp (PrivateTmp=), no /home or /root (ProtectHome=), and the
# program started as the unit's user and groups with no privilege to gain
# (NoNewPrivileges=, an empty CapabilityBoundingSet=).
SANDBOX = r"""
set -eu
root=$1
shift
mount --bind "$root/var/lib/tavex" "$root/var/lib/tavex"
mount -o remount,bind,ro "$root"
mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
mount -t tmpfs -o mode=1777 tmpfs "$root/var/tmp"
mount -t tmpfs -o ro,mode=755 tmpfs "$root/home"
mount -t tmpfs -o ro,mode=700 tmpfs "$root/root"
exec chroot "$root" /usr/bin/env -i \
    PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 SOAPY_SDR_PLUGIN_PATH=/usr/lib/tavex/soapy \
    setpriv --reuid=tavex --regid=tavex --groups=plugdev --no-new-privs --inh-caps=-all --bounding-set=-all \
    sh -c 'cd /usr/share/tavex/examples/adsb && exec "$@"' sh "$@"
"""

PURGE = r"""
set -eu
export DEBIAN_FRONTEND=noninteractive
cd /
%(snapshot)sapt-get purge -y -qq tavex >/mnt/t/purge.log 2>&1 || { cat /mnt/t/purge.log; exit 1; }
apt-get autoremove --purge -y -qq >>/mnt/t/purge.log 2>&1 || { cat /mnt/t/purge.log; exit 1; }
snapshot >/mnt/t/after.txt
getent passwd >/mnt/t/passwd.after
getent group >/mnt/t/group.after
# Dependencies apt keeps: it does not autoremove a library that a package
# of the root recommends (Debian 13's libc6 recommends libidn2-0).
dpkg-query -W -f='${Package}\n' | sort >/mnt/t/packages.after
for p in $(comm -13 /mnt/t/packages.before /mnt/t/packages.after); do
    echo "kept: $p"
    dpkg -L "$p" >>/mnt/t/kept.txt
done
touch /mnt/t/kept.txt
cat /mnt/t/purge.log
"""

# The whole run, in a mount and process namespace of its own: the overlay
# on the kept root, the kernel's folders, the test's folder at /mnt/t and a
# kept download cache; the kernel undoes them all however the run ends.
RUN = r"""
set -eu
base=$1 work=$2 cache=$3 sandbox=$4
shift 4
root=$work/root
mkdir -p "$work/upper" "$work/overlay-work" "$root"
mount -t overlay overlay -o "lowerdir=$base,upperdir=$work/upper,workdir=$work/overlay-work" "$root"
mount -t proc proc "$root/proc"
mount --rbind /sys "$root/sys"
mount --rbind /dev "$root/dev"
mkdir -p "$root/mnt/t"
mount --bind "$work/t" "$root/mnt/t"
mount --bind "$cache" "$root/var/cache/apt/archives"
cp /etc/resolv.conf "$root/etc/resolv.conf"
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 HOME=/root sh -c "$1"; }
in_root "$(cat "$work/t/install.sh")"
# The example under the sandbox, in a namespace of its own so that the
# purge below has the root writable again.
status=0
unshare --mount sh "$sandbox" "$root" "$@" >"$work/t/example.txt" 2>&1 || status=$?
echo "example status: $status"
in_root "$(cat "$work/t/purge.sh")"
"""


def test_the_package_installs_runs_the_example_sandboxed_and_purges_cleanly(deb):
    name = release()
    if not name:
        pytest.skip("package test: /etc/os-release names no Debian release")
    base = kept_root(name + "-pkg")
    cache = os.path.join(DISTRO_DIR, name + "-pkg-archives")
    os.makedirs(os.path.join(cache, "partial"), exist_ok=True)
    work = tempfile.mkdtemp(prefix="tavex-pkgroot-", dir=DISTRO_DIR)
    try:
        t = os.path.join(work, "t")
        os.makedirs(t)
        os.chmod(t, 0o755)
        shutil.copy(deb, t)
        with open(os.path.join(t, "install.sh"), "w") as f:
            f.write(INSTALL % {"deb": os.path.basename(deb), "unit": UNIT, "snapshot": SNAPSHOT})
        with open(os.path.join(t, "purge.sh"), "w") as f:
            f.write(PURGE % {"snapshot": SNAPSHOT})
        sandbox = os.path.join(work, "sandbox.sh")
        with open(sandbox, "w") as f:
            f.write(SANDBOX)
        # One run at a time uses the download cache (apt locks it).
        r = subprocess.run(["flock", cache + ".lock", "unshare", "--mount", "--pid", "--fork", "--propagation", "private", "sh", "-c", RUN, "sh",
                            base, work, cache, sandbox, "/usr/lib/tavex/tavex", "-f", "boot.js", "--args", "2;;;"],
                           capture_output=True, text=True, timeout=1500)
        out = r.stdout + r.stderr
        if r.returncode != 0 and re.search(r"^no mirror$", out, re.M):
            pytest.skip("package test: Debian's mirror %s cannot be reached from the root" % MIRROR)
        assert r.returncode == 0, out
        # A system user without home or login, and its own group.
        user = re.search(r"^user: tavex:x:(\d+):(\d+):[^:]*:/nonexistent:/usr/sbin/nologin$", out, re.M)
        assert user and int(user.group(1)) < 1000, out
        assert "group: tavex" in out, out

        # The example ran to its end in the sandbox: aircraft decoded from the
        # bundled recording, the final count, status 0.
        example = open(os.path.join(t, "example.txt")).read()
        assert "example status: 0" in out, example
        assert '(boot:0)> {"icao"' in example, example
        assert re.search(r"^\(boot:0\)> \d+ aircraft updates$", example, re.M), example
        assert "Error" not in example and "read-only" not in example.lower(), example

        # Purged: the files, the unit, the user and its group, and every
        # dependency it brought, gone; nothing else changed.
        before, after = (open(os.path.join(t, n)).read().splitlines() for n in ("before.txt", "after.txt"))
        # useradd and userdel keep the previous user databases as backups;
        # the files of dependencies apt keeps are theirs.
        kept = re.findall(r"^kept: (\S+)$", out, re.M)
        assert "tavex" not in kept and all(re.match(r"lib[\w.+-]+$", p) for p in kept), kept
        ignored = {"/etc/passwd-", "/etc/group-", "/etc/shadow-", "/etc/gshadow-"} | \
            set(open(os.path.join(t, "kept.txt")).read().splitlines())
        after = [p for p in after if p not in ignored]
        before = [p for p in before if p not in ignored]
        assert sorted(set(after) - set(before)) == [] and sorted(set(before) - set(after)) == [], \
            (sorted(set(after) - set(before)), sorted(set(before) - set(after)))
        for kind in ("passwd", "group"):
            assert open(os.path.join(t, kind + ".before")).read() == open(os.path.join(t, kind + ".after")).read()
    finally:
        subprocess.run(["rm", "-rf", "--one-file-system", work], timeout=300)
