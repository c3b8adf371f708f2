"""The Debian package of the build, as a user of this machine's Debian
release gets it: lintian finds nothing to say of it (no error, no
warning); `apt install ./tavex_*.deb` in a fresh Debian root brings its
dependencies from Debian's mirror and makes the user tavex; the installed
program runs the ADS-B example as the unit runs it, and a job in a home
folder, with the file system read-only but for the unit's state folder,
a private /tmp and no privileges to gain; upgrades keep an admin's edit of
/etc/tavex/tavex.conf, also one made in the older package's settings
folder; `apt purge tavex` keeps the user while its state folder holds a
recording, and otherwise leaves nothing behind.

The root (debootstrap, minbase) is made on first use and kept between runs
in TAVEX_DISTRO_DIR (/var/tmp/tavex-distro) as RELEASE-pkg; each run
installs into an overlay on it that goes with the run's mount namespace.
Skipped, with one line, where no root can be made or entered (not root, no
debootstrap, no mount namespaces or overlays).

By hand, the package of another build and release (one built in a Debian 13
root by ./scripts/distro.sh trixie run ./scripts/package.sh):
TAVEX_PACKAGE_DEB=path/tavex_1.0-1~deb13_amd64.deb TAVEX_PACKAGE_RELEASE=trixie
(lintian then is this machine's: run it in a root of that release)."""
import fcntl
import hashlib
import io
import json
import os
import re
import shutil
import subprocess
import tarfile
import tempfile

import pytest

from tavexrun import TAVEX

BUILD = os.path.dirname(os.path.dirname(os.path.abspath(TAVEX)))
ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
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


def os_release(key):
    with open("/etc/os-release") as f:
        m = re.search(r'^%s="?([^"\n]*)"?$' % key, f.read(), re.M)
    return m.group(1) if m else None


@pytest.fixture(scope="module")
def unpacked(deb):
    """The package's files, unpacked into a folder of the test's."""
    d = tempfile.mkdtemp(prefix="tavex-deb-files-")
    try:
        subprocess.run(["dpkg-deb", "-x", deb, d], check=True, capture_output=True, timeout=120)
        yield d
    finally:
        shutil.rmtree(d, ignore_errors=True)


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
    # The RTL-SDR module, and SoapySDRUtil, which the no-receiver line names.
    assert control(deb, "Recommends") == "soapysdr-module-rtlsdr, soapysdr-tools"
    listing = subprocess.run(["dpkg-deb", "-c", deb], capture_output=True, text=True, check=True, timeout=60).stdout
    for path in ["./usr/lib/tavex/tavex", "./usr/lib/tavex/tavex_plugin_check", "./" + UNIT,
                 "./usr/share/tavex/examples/adsb/boot.js", "./usr/lib/tavex/soapy/libsoapy_tavextest.so",
                 "./etc/tavex/tavex.conf", "./usr/share/man/man1/tavex.1.gz", "./usr/share/doc/tavex/copyright",
                 "./usr/share/doc/tavex/changelog.Debian.gz", "./usr/share/doc/tavex/docs/SCRIPTING.md"]:
        assert re.search(r" %s( |$)" % re.escape(path), listing, re.M), path
    assert re.search(r" \./usr/lib/tavex/conf -> /etc/tavex$", listing, re.M), listing
    conffiles = subprocess.run(["dpkg-deb", "--ctrl-tarfile", deb], capture_output=True, check=True, timeout=60)
    with tarfile.open(fileobj=io.BytesIO(conffiles.stdout)) as t:
        listed = t.extractfile("./conffiles").read().decode().split()
    # The settings alone: the sample lies in /usr/share/tavex.
    assert listed == ["/etc/tavex/tavex.conf"]
    assert re.search(r" \./usr/share/tavex/tavex\.conf\.example$", listing, re.M), listing
    assert not re.search(r" \./etc/tavex/tavex\.conf\.example$", listing, re.M), listing
    # Every link leads into the package (the waterfall example's link into
    # /opt led nowhere).
    shipped = {m.group(1).rstrip("/") for m in re.finditer(r" \.(/\S*)(?: -> \S+)?$", listing, re.M)}
    for link, target in re.findall(r" \.(/\S+) -> (\S+)$", listing, re.M):
        where = os.path.normpath(os.path.join(os.path.dirname(link), target))
        assert where in shipped, (link, target)


def test_the_version_and_file_name_name_the_debian_release(deb):
    """Packages built on Debian 12 and 13 were both tavex_1.0_ARCH.deb,
    version 1.0: apt took either for an upgrade of the other."""
    version = control(deb, "Version")
    m = re.match(r"^\d+(\.\d+)*-1~deb(\d+)$", version)
    assert m, version
    assert os.path.basename(deb) == "tavex_%s_%s.deb" % (version, control(deb, "Architecture"))
    if not os.environ.get("TAVEX_PACKAGE_DEB"):
        assert m.group(2) == os_release("VERSION_ID"), version


def test_lintian_says_nothing_of_the_package(deb):
    """No error and no warning (it found 3 and 3: no copyright, no
    changelog, Maintainer at localhost, no manual page, systemctl in the
    maintainer scripts). Information tags are printed, not counted."""
    if not shutil.which("lintian"):
        pytest.skip("package test: lintian is not installed (./scripts/install-deps.sh test installs it)")
    r = subprocess.run(["lintian", "--display-info", "--fail-on", "error,warning", deb], capture_output=True, text=True,
                       timeout=900)
    print(r.stdout)
    found = re.findall(r"^[EW]: .*$", r.stdout, re.M)
    assert r.returncode == 0 and not found, r.stdout + r.stderr


def system_links_cfi():
    """Whether a program this system links with -fcf-protection is marked
    for control flow protection (hardening-check's "yes"); without a
    compiler, whether the system's own ls is."""
    with tempfile.TemporaryDirectory() as d:
        probe = "/bin/ls"
        if shutil.which("gcc"):
            src = os.path.join(d, "probe.c")
            with open(src, "w") as f:
                f.write("int main(void) { return 0; }\n")
            probe = os.path.join(d, "probe")
            subprocess.run(["gcc", "-O2", "-fcf-protection", src, "-o", probe], check=True, timeout=120)
        r = subprocess.run(["hardening-check", probe], capture_output=True, text=True, timeout=120)
    return bool(re.search(r"^ Control flow integrity: yes", r.stdout, re.M))


def recorded_compiles(deb):
    """The compile commands the build that made the package recorded
    (compile_commands.json: the build's own folder, or the folder of a
    package given by TAVEX_PACKAGE_DEB, where ./scripts/package.sh leaves
    it); None where there are none."""
    for folder in [os.path.dirname(deb)] if os.environ.get("TAVEX_PACKAGE_DEB") else [BUILD]:
        path = os.path.join(folder, "compile_commands.json")
        if os.path.isfile(path):
            with open(path) as f:
                return [e.get("command") or " ".join(e["arguments"]) for e in json.load(f)]
    return None


def asked_for(compiles, feature):
    """Whether every compile of the build asked for the feature:
    hardening-check sees a feature only where the compiler had to emit
    something for it (a probe for a frame larger than a page, a fortified
    call for a size known at compile time), so a small program built with
    the flag may show none."""
    def fortified(c):
        levels = re.findall(r"(?:^|\s)-O(\S*)", c)
        return re.search(r"(?:^|\s)-D_FORTIFY_SOURCE=[1-9]", c) and levels and levels[-1] not in ("0", "")
    test = {"Stack clash protection": lambda c: re.search(r"(?:^|\s)-fstack-clash-protection(?:\s|$)", c),
            "Fortify Source functions": fortified}[feature]
    return bool(compiles) and all(test(c) for c in compiles)


def test_the_packaged_programs_are_built_with_debians_hardening_flags(deb, unpacked):
    """They had PIE and partial RELRO only: no stack protector, no
    _FORTIFY_SOURCE, no BIND_NOW. hardening-check finds each feature that
    dpkg-buildflags gives with hardening=+all on this release (stack clash
    and control flow protection where its flags have them). Where it cannot
    see a feature in the code (Debian 13's "unknown, no
    -fstack-clash-protection instructions found" for a program with no large
    frame; arm64's "no, only unprotected functions found!" for one whose
    only fortifiable call has a size known at run time), the build's
    recorded compile commands must all have asked for it."""
    if not shutil.which("hardening-check"):
        pytest.skip("package test: hardening-check is not installed (devscripts; ./scripts/install-deps.sh test)")
    given = subprocess.run(["dpkg-buildflags", "--get", "CFLAGS"], capture_output=True, text=True, check=True,
                           timeout=60, env=dict(os.environ, DEB_BUILD_MAINT_OPTIONS="hardening=+all")).stdout
    want = ["Stack protected", "Fortify Source functions", "Read-only relocations", "Immediate binding"]
    if "-fstack-clash-protection" in given:
        want.append("Stack clash protection")
    # A program linked here carries the property only where the C
    # runtime's start files do (Debian 13 amd64's do not: its own ls and
    # curl show "no"), so it is asked where a probe linked with the flag
    # gets it.
    if "-fcf-protection" in given and system_links_cfi():
        want.append("Control flow integrity")
    # What hardening-check says where the code shows nothing either way.
    unseen = {"Stack clash protection": ["unknown, no -fstack-clash-protection instructions found"],
              "Fortify Source functions": ["unknown, no protectable libc functions used",
                                           "no, only unprotected functions found!"]}
    compiles = recorded_compiles(deb)
    programs = ["usr/lib/tavex/tavex", "usr/lib/tavex/tavex_plugin_check"]
    for path in programs + ["usr/lib/tavex/soapy/libsoapy_tavextest.so"]:
        r = subprocess.run(["hardening-check", os.path.join(unpacked, path)], capture_output=True, text=True,
                           timeout=120)
        print(r.stdout)
        found = dict(re.findall(r"^ ([^:\n]+): (.*)$", r.stdout, re.M))
        for feature in want + (["Position Independent Executable"] if path in programs else []):
            said = found.get(feature, "")
            if said.startswith("yes"):
                continue
            assert said in unseen.get(feature, []), (path, feature, r.stdout)
            assert compiles is not None, (path, feature, said, "no compile_commands.json beside the build")
            assert asked_for(compiles, feature), (path, feature, said, "a compile without the flag")
            print("%s: %s: %s; every compile asked for it" % (path, feature, said))


def test_the_documents_links_lead_to_installed_files(unpacked):
    """The installed README linked to docs/*.md, none installed."""
    doc = os.path.join(unpacked, "usr/share/doc/tavex")
    pages = ["README.md"] + ["docs/" + n for n in os.listdir(os.path.join(doc, "docs")) if n.endswith(".md")]
    assert "docs/SCRIPTING.md" in pages, pages
    broken = []
    for page in pages:
        text = open(os.path.join(doc, page), encoding="utf-8").read()
        for target in re.findall(r"\]\(([^)\s]+)\)", text):
            path = target.split("#")[0]
            if not path or re.match(r"^[a-z]+:", path):
                continue
            if not os.path.exists(os.path.normpath(os.path.join(doc, os.path.dirname(page), path))):
                broken.append((page, target))
    assert broken == []


def repacked(deb, folder, version, conf_line=None, sample_in_etc=False):
    """The package again as another version (an upgrade), its sample
    settings with one more line when conf_line is given; with sample_in_etc
    as the package was when the sample was a second conffile in /etc/tavex."""
    tree = os.path.join(folder, "tree-" + version)
    subprocess.run(["dpkg-deb", "-R", deb, tree], check=True, capture_output=True, timeout=120)
    ctl = os.path.join(tree, "DEBIAN", "control")
    text = re.sub(r"(?m)^Version: .*$", "Version: " + version, open(ctl).read())
    open(ctl, "w").write(text)
    if sample_in_etc:
        shutil.copy(os.path.join(ROOT, "conf", "tavex.conf.example"), os.path.join(tree, "etc/tavex"))
        with open(os.path.join(tree, "DEBIAN", "conffiles"), "a") as f:
            f.write("/etc/tavex/tavex.conf.example\n")
    if conf_line:
        conf = os.path.join(tree, "etc/tavex/tavex.conf")
        with open(conf, "a") as f:
            f.write(conf_line + "\n")
        md5 = hashlib.md5(open(conf, "rb").read()).hexdigest()
        sums = os.path.join(tree, "DEBIAN", "md5sums")
        if os.path.exists(sums):
            text = re.sub(r"(?m)^\w+  etc/tavex/tavex\.conf$", md5 + "  etc/tavex/tavex.conf", open(sums).read())
            open(sums, "w").write(text)
    out = os.path.join(folder, "tavex-%s.deb" % version)
    subprocess.run(["dpkg-deb", "--root-owner-group", "-b", tree, out], check=True, capture_output=True, timeout=300)
    shutil.rmtree(tree)
    return os.path.basename(out)


def older_package(folder, arch):
    """What the package before 1.0-1 left of the settings: its folder
    /usr/lib/tavex/conf with the sample (the rest does not matter here)."""
    tree = os.path.join(folder, "tree-old")
    os.makedirs(os.path.join(tree, "DEBIAN"))
    os.makedirs(os.path.join(tree, "usr/lib/tavex/conf"))
    shutil.copy(os.path.join(ROOT, "conf", "tavex.conf.example"), os.path.join(tree, "usr/lib/tavex/conf"))
    with open(os.path.join(tree, "DEBIAN", "control"), "w") as f:
        f.write("Package: tavex\nVersion: 1.0\nArchitecture: %s\nMaintainer: tavex <tavex@example.org>\n"
                "Description: tavex 1.0, its settings folder\n" % arch)
    out = os.path.join(folder, "tavex-old.deb")
    subprocess.run(["dpkg-deb", "--root-owner-group", "-b", tree, out], check=True, capture_output=True, timeout=60)
    shutil.rmtree(tree)
    return os.path.basename(out)


# Everything in the root but the package managers' own records, the
# kernel's folders and the scratch ones.
SNAPSHOT = r"""snapshot() {
    find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /tmp -o -path /run -o -path /mnt \
        -o -path /var/cache -o -path /var/lib/apt -o -path /var/lib/dpkg -o -path /var/log \) -prune -o -print \
        | sort
}
"""

# Runs in the root: installs the package, checks the user, the unit, the
# files and the settings, edits them as an admin would and puts a job in a
# home folder; the example and the job then run sandboxed (below).
INSTALL = r"""
set -eu
export DEBIAN_FRONTEND=noninteractive
cd /
%(snapshot)s# An unreachable mirror says nothing of the package: the test is skipped.
apt-get update -qq >/mnt/t/update.log 2>&1 || { cat /mnt/t/update.log; echo "no mirror"; exit 1; }
grep -q "^W: Failed to fetch\|^E: Failed to fetch\|^Err:" /mnt/t/update.log && { cat /mnt/t/update.log; echo "no mirror"; exit 1; }
# What the README's command brings, with and without the recommended
# packages, as apt counts it in the fresh root.
for opt in --no-install-recommends --install-recommends; do
    apt-get install --assume-no $opt /mnt/t/%(deb)s soapysdr-module-rtlsdr soapysdr-tools 2>&1 \
        | sed -n "s/^\([0-9]*\) upgraded, \([0-9]*\) newly installed.*/count $opt: \2/p;
                  s/^After this operation, \([0-9.]*\) MB of additional.*/size $opt: \1/p"
done
snapshot >/mnt/t/before.txt
getent passwd >/mnt/t/passwd.before
getent group >/mnt/t/group.before
dpkg-query -W -f='${Package}\n' | sort >/mnt/t/packages.before
# The version before, whose settings' sample was a conffile in /etc/tavex,
# edited by an admin; the upgrade takes it out of /etc, keeping the edit.
apt-get install -y -qq --no-install-recommends /mnt/t/%(prev)s >/mnt/t/install.log 2>&1 || {
    cat /mnt/t/install.log
    grep -q "^E: Failed to fetch" /mnt/t/install.log && echo "no mirror"
    exit 1
}
echo "# an admin's line" >>/etc/tavex/tavex.conf.example
apt-get install -y -qq --no-install-recommends /mnt/t/%(deb)s </dev/null >>/mnt/t/install.log 2>&1 || {
    cat /mnt/t/install.log
    grep -q "^E: Failed to fetch" /mnt/t/install.log && echo "no mirror"
    exit 1
}
cat /mnt/t/install.log
test ! -e /etc/tavex/tavex.conf.example && echo "old sample gone from /etc"
grep -q "^# an admin's line$" /etc/tavex/tavex.conf.example.dpkg-bak && echo "edited sample kept"
dpkg-query -W -f='${Conffiles}\n' tavex | grep -v obsolete | awk 'NF { print "conffile now:", $1 }'
echo "user: $(getent passwd tavex)"
echo "group: $(getent group tavex | cut -d: -f1)"
test -f /%(unit)s
test -x /usr/bin/tavex
echo "settings link: $(readlink /usr/lib/tavex/conf)"
# What systemd makes for StateDirectory=.
mkdir -p /var/lib/tavex
chown tavex:tavex /var/lib/tavex
# An admin's edit of the settings.
sed -i 's/^# port = 8080$/port = 8081/' /etc/tavex/tavex.conf
grep -q "^port = 8081$" /etc/tavex/tavex.conf
cp /etc/tavex/tavex.conf /mnt/t/edited.conf
# A job in a home folder: a copy of the example that a user (uid 1000)
# made in ~/myjob, readable by all as a home folder of Debian 12 is.
mkdir -p /home/pi/myjob
cp /usr/share/tavex/examples/adsb/boot.js /home/pi/myjob/
chown -R 1000:1000 /home/pi
chmod 755 /home/pi /home/pi/myjob
"""

# The unit's sandbox, as far as it can be set up without systemd: the
# root read-only but for /var/lib/tavex (ProtectSystem=strict,
# StateDirectory=), private /tmp and /var/tmp (PrivateTmp=), the homes as
# the unit's ProtectHome= says (read-only: as the rest; yes: hidden), and the
# program started as the unit's user and groups in the given folder with no
# privilege to gain (NoNewPrivileges=, an empty CapabilityBoundingSet=).
SANDBOX = r"""
set -eu
root=$1 protect_home=$2 dir=$3
shift 3
mount --bind "$root/var/lib/tavex" "$root/var/lib/tavex"
mount -o remount,bind,ro "$root"
mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
mount -t tmpfs -o mode=1777 tmpfs "$root/var/tmp"
case "$protect_home" in
    read-only) ;;
    yes|true)
        mount -t tmpfs -o ro,mode=755 tmpfs "$root/home"
        mount -t tmpfs -o ro,mode=700 tmpfs "$root/root" ;;
    *) echo "ProtectHome=$protect_home: not known here"; exit 2 ;;
esac
exec chroot "$root" /usr/bin/env -i \
    PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 SOAPY_SDR_PLUGIN_PATH=/usr/lib/tavex/soapy \
    setpriv --reuid=tavex --regid=tavex --groups=plugdev --no-new-privs --inh-caps=-all --bounding-set=-all \
    sh -c 'cd "$0" && exec "$@"' "$dir" "$@"
"""

# Upgrades: the same sample again (dpkg keeps the edit and asks nothing:
# its input is empty), then a new sample as an unattended upgrade takes it
# (--force-confold: the edit stays, the new sample lies beside it). Then a
# recording in the state folder, and a purge that keeps it and the user.
UPGRADE = r"""
set -eu
export DEBIAN_FRONTEND=noninteractive
cd /
dpkg -i /mnt/t/%(same)s </dev/null >/mnt/t/upgrade.log 2>&1 || { cat /mnt/t/upgrade.log; exit 1; }
cmp /etc/tavex/tavex.conf /mnt/t/edited.conf && echo "kept after an upgrade"
dpkg -i --force-confdef --force-confold /mnt/t/%(changed)s </dev/null >>/mnt/t/upgrade.log 2>&1 \
    || { cat /mnt/t/upgrade.log; exit 1; }
cmp /etc/tavex/tavex.conf /mnt/t/edited.conf && echo "kept after a new sample"
grep -q "^%(line)s$" /etc/tavex/tavex.conf.dpkg-dist && echo "new sample beside it"
echo "version: $(dpkg-query -W -f='${Version}' tavex)"
printf 'IQ' >/var/lib/tavex/capture.cs16
chown tavex:tavex /var/lib/tavex/capture.cs16
apt-get purge -y -qq tavex >/mnt/t/purge1.log 2>&1 || { cat /mnt/t/purge1.log; exit 1; }
cat /mnt/t/purge1.log
test -f /var/lib/tavex/capture.cs16 && echo "recording kept"
echo "user after purge: $(getent passwd tavex | cut -d: -f1)"
echo "recording owner: $(stat -c %%U /var/lib/tavex/capture.cs16)"
test ! -e /etc/tavex && echo "settings purged"
"""

# The package before 1.0-1 with an admin's settings beside the program,
# upgraded; then the recording goes and the last purge takes everything.
MIGRATE_AND_PURGE = r"""
set -eu
export DEBIAN_FRONTEND=noninteractive
cd /
%(snapshot)sdpkg -i /mnt/t/%(old)s >/mnt/t/migrate.log 2>&1 || { cat /mnt/t/migrate.log; exit 1; }
sed 's/^# port = 8080$/port = 8082/' /usr/lib/tavex/conf/tavex.conf.example >/usr/lib/tavex/conf/tavex.conf
cp /usr/lib/tavex/conf/tavex.conf /mnt/t/old-edited.conf
apt-get install -y -qq --no-install-recommends /mnt/t/%(deb)s >>/mnt/t/migrate.log 2>&1 \
    || { cat /mnt/t/migrate.log; exit 1; }
cat /mnt/t/migrate.log
echo "link after the older package: $(readlink /usr/lib/tavex/conf)"
cmp /etc/tavex/tavex.conf /mnt/t/old-edited.conf && echo "older settings moved"
test -f /usr/share/tavex/tavex.conf.example && echo "sample there"
test -f /etc/tavex/tavex.conf.dpkg-dist && echo "new settings beside them"
rm -r /var/lib/tavex
rm -r /home/pi
apt-get purge -y -qq tavex >/mnt/t/purge.log 2>&1 || { cat /mnt/t/purge.log; exit 1; }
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
base=$1 work=$2 cache=$3 protect_home=$4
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
# The example as the unit runs it, and the job in the home folder, each in
# a namespace of its own, so that the root is writable again afterwards.
sandboxed() {
    name=$1
    shift
    status=0
    unshare --mount sh "$work/sandbox.sh" "$root" "$protect_home" "$@" >"$work/t/$name.txt" 2>&1 || status=$?
    echo "$name status: $status"
}
sandboxed example "$(cat "$work/t/unit-dir")" /usr/lib/tavex/tavex -f boot.js --args "2;;;"
sandboxed home-job /home/pi/myjob /usr/lib/tavex/tavex -f boot.js \
    --args "2;;;driver=tavextest,file=/usr/share/tavex/examples/data/adsb.cs16,format=CS16,paced=1"
in_root "$(cat "$work/t/upgrade.sh")"
in_root "$(cat "$work/t/migrate.sh")"
"""


def unit_key(unpacked, key):
    m = re.search(r"^%s=(.*)$" % key, open(os.path.join(unpacked, UNIT)).read(), re.M)
    return m.group(1) if m else None


def test_the_package_installs_runs_upgrades_and_purges_cleanly(deb, unpacked):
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
        new_line = "# a line the next version's sample has"
        prev = repacked(deb, t, control(deb, "Version") + "~prev", sample_in_etc=True)
        same = repacked(deb, t, control(deb, "Version") + "+1")
        changed = repacked(deb, t, control(deb, "Version") + "+2", new_line)
        old = older_package(t, control(deb, "Architecture"))
        scripts = {
            "install.sh": INSTALL % {"deb": os.path.basename(deb), "prev": prev, "unit": UNIT, "snapshot": SNAPSHOT},
            "upgrade.sh": UPGRADE % {"same": same, "changed": changed, "line": new_line},
            "migrate.sh": MIGRATE_AND_PURGE % {"snapshot": SNAPSHOT, "old": old, "deb": os.path.basename(deb)},
            "unit-dir": unit_key(unpacked, "WorkingDirectory"),
        }
        for n, text in scripts.items():
            with open(os.path.join(t, n), "w") as f:
                f.write(text)
        with open(os.path.join(work, "sandbox.sh"), "w") as f:
            f.write(SANDBOX)
        # One run at a time uses the download cache (apt locks it).
        r = subprocess.run(["flock", cache + ".lock", "unshare", "--mount", "--pid", "--fork", "--propagation",
                            "private", "sh", "-c", RUN, "sh", base, work, cache, unit_key(unpacked, "ProtectHome")],
                           capture_output=True, text=True, timeout=1500)
        out = r.stdout + r.stderr
        if r.returncode != 0 and re.search(r"^no mirror$", out, re.M):
            pytest.skip("package test: Debian's mirror %s cannot be reached from the root" % MIRROR)
        assert r.returncode == 0, out
        # The README's figures of its install command, for Debian 12.
        if name == "bookworm":
            readme = " ".join(open(os.path.join(ROOT, "README.md")).read().split())
            said = re.search(r"(\d+) packages and (\d+) MB on Debian 12 instead of (\d+) and (\d+) MB", readme)
            assert said, "the README gives no figures"
            for opt, count, mb in (("--install-recommends", 1, 2), ("--no-install-recommends", 3, 4)):
                assert "count %s: %s\n" % (opt, said.group(count)) in out, (opt, out)
                size = re.search(r"^size %s: ([0-9.]+)$" % opt, out, re.M)
                # Our own package's size moves with every change: a few MB either way.
                assert size and abs(float(size.group(1)) - int(said.group(mb))) <= 5, (opt, out)
        # A system user without home or login, and its own group.
        user = re.search(r"^user: tavex:x:(\d+):(\d+):[^:]*:/nonexistent:/usr/sbin/nologin$", out, re.M)
        assert user and int(user.group(1)) < 1000, out
        assert "group: tavex" in out, out
        # The program reads its settings beside itself, from /etc/tavex.
        assert "settings link: /etc/tavex" in out, out
        # The sample left /etc, where it was a second conffile; an admin's
        # edit of it is kept and said.
        assert "old sample gone from /etc" in out and "edited sample kept" in out, out
        assert re.findall(r"^conffile now: (\S+)$", out, re.M) == ["/etc/tavex/tavex.conf"], out
        assert "tavex: your edit of /etc/tavex/tavex.conf.example is kept as" in out, out

        # The example ran to its end in the sandbox, from its folder and as
        # a job in a home folder (ProtectHome=yes ended it with
        # status=200/CHDIR): aircraft decoded from the bundled recording,
        # the final count, status 0.
        for run in ("example", "home-job"):
            text = open(os.path.join(t, run + ".txt")).read()
            assert "%s status: 0" % run in out, (run, text)
            assert '(boot:0)> {"icao"' in text, (run, text)
            assert re.search(r"^\(boot:0\)> \d+ aircraft updates$", text, re.M), (run, text)
            assert "Error" not in text and "read-only" not in text.lower(), (run, text)

        # Upgrades never overwrote the edit unasked.
        for said in ("kept after an upgrade", "kept after a new sample", "new sample beside it"):
            assert said in out, (said, out)
        assert "version: %s+2" % control(deb, "Version") in out, out
        # A purge with a recording in the state folder keeps it and the
        # user owning it, and says so; the settings go.
        assert "recording kept" in out and "user after purge: tavex" in out, out
        assert "recording owner: tavex" in out, out
        assert "tavex: /var/lib/tavex holds files: kept, with the user tavex" in out, out
        assert "settings purged" in out, out
        # The older package's settings folder became the link, the admin's
        # settings in it moved to /etc/tavex.
        assert "link after the older package: /etc/tavex" in out, out
        for said in ("older settings moved", "sample there", "new settings beside them"):
            assert said in out, (said, out)

        # Purged at last: the files, the unit, the user and its group, and
        # every dependency it brought, gone; nothing else changed.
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
