"""The probe of the namespaces some tests run the program in
(tests/namespaces.py): where the kernel refuses them, in a plain chroot
(its root not a mount point) or to a user without privileges, it gives the
reason the tests skip on; where they work, none."""
import ast
import os
import shutil
import subprocess
import tempfile

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
PROBE = os.path.join(HERE, "..", "namespaces.py")
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]

# A root on a tmpfs that is not a mount point itself: this machine's /usr,
# /etc, /proc, /sys and /dev bound in, the probe in /probe. "$0" is the
# tmpfs's folder, "$1" the probe's; the rest is the command run in it.
PLAIN_CHROOT = r"""
set -e
mount --make-rprivate /
mount -t tmpfs -o size=1m tavex-chroot "$0"
mkdir "$0/root"
cd "$0/root"
for d in bin sbin lib lib32 lib64 libx32; do
    if [ -L "/$d" ]; then ln -s "$(readlink "/$d")" "$d"; elif [ -d "/$d" ]; then mkdir "$d"; mount --rbind "/$d" "$d"; fi
done
mkdir usr etc proc sys dev run tmp probe
mount --rbind /usr usr
mount --bind /etc etc
mount -t proc proc proc
mount --rbind /sys sys
mount --rbind /dev dev
mount --bind "$1" probe
shift
exec chroot . "$@"
"""


def probed(prefix=(), chroot=False):
    """(private_mounts_missing(), network_namespaces_missing()) in a fresh
    process, from a copy of the probe that anyone can read; inside a plain
    chroot with chroot."""
    folder = tempfile.mkdtemp(prefix="tavex-probe-")
    try:
        os.chmod(folder, 0o755)
        shutil.copy(PROBE, folder)
        code = ("import sys; sys.path.insert(0, %r); import namespaces as n; "
                "print(repr((n.private_mounts_missing(), n.network_namespaces_missing())))"
                % ("/probe" if chroot else folder))
        cmd = list(prefix) + ["/usr/bin/python3", "-c", code]
        if chroot:
            root = os.path.join(folder, "root")
            os.makedirs(root)
            cmd = ["unshare", "-m", "sh", "-c", PLAIN_CHROOT, root, folder] + cmd
        env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=120, env=env)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    assert r.returncode == 0, r.stderr
    return ast.literal_eval(r.stdout.strip().splitlines()[-1])


def test_no_reason_where_the_namespaces_work(tmp_path):
    """Here the probe's answer is what the tests' own commands meet."""
    mounts, netns = probed()
    (tmp_path / "opt").mkdir()
    (tmp_path / "opt" / "mark").write_text("")
    # As private_opt() runs the program: a folder of the test as /opt.
    used = subprocess.run(["unshare", "-m", "sh", "-c", 'mount --make-rprivate / && mount --bind "$0" /opt && '
                           'test -e /opt/mark', str(tmp_path / "opt")], capture_output=True, text=True, timeout=60)
    assert (mounts is None) == (used.returncode == 0), (mounts, used.stderr)
    if os.geteuid() == 0:
        name = "tvx-use-%d" % os.getpid()
        made = subprocess.run(["ip", "netns", "add", name], capture_output=True, text=True, timeout=60)
        entered = subprocess.run(["ip", "netns", "exec", name, "ip", "link", "show", "lo"], capture_output=True,
                                 text=True, timeout=60)
        subprocess.run(["ip", "netns", "del", name], capture_output=True, timeout=60)
        assert (netns is None) == (made.returncode == 0 and entered.returncode == 0), (netns, entered.stderr)
    else:
        assert netns == "no network namespace here: making one needs root"


def test_a_plain_chroot_and_a_user_without_rights_get_the_reason():
    if os.geteuid() != 0:
        pytest.skip("making a chroot and changing to another user need root")
    # The user without privileges: unshare -m and ip netns are refused.
    mounts, netns = probed(NOBODY)
    assert mounts.startswith("no private mount namespace here (unshare -m; mount --make-rprivate /): ") and \
        "Operation not permitted" in mounts, mounts
    assert netns == "no network namespace here: making one needs root"
    # The plain chroot, where this machine can make one: the kernel answers
    # EINVAL to the propagation change of its "/".
    if probed()[0] is not None:
        pytest.skip("this machine makes no private mount namespace to build a plain chroot in")
    mounts, netns = probed(chroot=True)
    assert mounts.startswith("no private mount namespace here (unshare -m; mount --make-rprivate /): ") and \
        "Invalid argument" in mounts, mounts
    assert netns is not None and netns.startswith("no network namespace here (ip netns): ") and \
        "Invalid argument" in netns, netns
