"""Whether this machine lets the tests make the namespaces some of them run
the program in: a private mount namespace with mounts of its own (a folder
of the test as /opt, a small tmpfs, a library hidden) and a network
namespace joined to this machine. Each is tried once per test process, as
the tests use it. In a plain chroot, whose root is not a mount point (as on
many build hosts and CI runners), the kernel answers EINVAL to the change
of the propagation of "/" that `unshare -m` and `ip netns exec` make: the
tests that need them are skipped there, saying why."""
import functools
import os
import subprocess
import tempfile

import pytest

# What the tests do in the namespace: "/" made private, then a tmpfs and a
# bind mount of their own.
_MOUNTS = 'mount --make-rprivate / && mount -t tmpfs -o size=4k tavex-probe "$0" && mount --bind "$0" "$0"'


def _failure(cmd):
    """None when cmd ran and ended with status 0; else what it said."""
    try:
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired) as e:
        return str(e)
    if r.returncode == 0:
        return None
    said = r.stderr.strip().splitlines()
    return said[-1][:200] if said else "status %d" % r.returncode


@functools.lru_cache(maxsize=None)
def private_mounts_missing(as_user=False):
    """None where a private mount namespace with mounts of its own can be
    made here (with as_user, in a user namespace of its own, as a user
    without privileges makes it); else the reason, for a skip."""
    unshare = ["unshare", "-rm"] if as_user else ["unshare", "-m"]
    with tempfile.TemporaryDirectory(prefix="tavex-probe-") as d:
        why = _failure(unshare + ["sh", "-c", _MOUNTS, d])
    if why is None:
        return None
    return "no private mount namespace here (%s; mount --make-rprivate /): %s" % (" ".join(unshare), why)


@functools.lru_cache(maxsize=None)
def network_namespaces_missing():
    """None where a network namespace can be made and entered here; else
    the reason, for a skip."""
    if os.geteuid() != 0:
        return "no network namespace here: making one needs root"
    name = "tvx-probe-%d" % os.getpid()
    why = _failure(["ip", "netns", "add", name])
    if why is None:
        why = _failure(["ip", "netns", "exec", name, "true"])
        _failure(["ip", "netns", "del", name])
    if why is None:
        return None
    return "no network namespace here (ip netns): %s" % why


def need_private_mounts(as_user=False):
    """Skips the calling test, with the reason, where private_mounts_missing()."""
    why = private_mounts_missing(as_user)
    if why:
        pytest.skip(why)


def need_network_namespaces():
    """Skips the calling test, with the reason, where network_namespaces_missing()."""
    why = network_namespaces_missing()
    if why:
        pytest.skip(why)
