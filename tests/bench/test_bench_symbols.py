"""No benchmark program defines a function of a peer library: its peer side
calls the library itself, as the library's users call it, and the program's
side reaches the libraries it opens late under names of its own."""
import os
import subprocess

from tavexrun import TAVEX

BUILD = os.path.dirname(os.path.dirname(os.path.abspath(TAVEX)))
PEERS = ["libliquid.so.1", "libfftw3f.so.3", "libfftw3f_threads.so.3", "libcivetweb.so.1", "libhidapi-libusb.so.0",
         "libzmq.so.5", "libsqlite3.so.0", "libcurl.so.4", "libssh2.so.1", "libarchive.so.13", "libsndfile.so.1",
         "libmosquitto.so.1"]


def programs():
    found = []
    for root, _, files in os.walk(os.path.join(BUILD, "bench")):
        found += [os.path.join(root, f) for f in files if f.startswith("bench_")
                  and os.access(os.path.join(root, f), os.X_OK) and "." not in f]
    return sorted(found)


def library_path(soname):
    out = subprocess.run(["/sbin/ldconfig", "-p"], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        if line.strip().startswith(soname + " ") and "=>" in line:
            return line.split("=>", 1)[1].strip()
    return None


def defined(path, dynamic):
    """The names of the functions and data path defines."""
    r = subprocess.run(["nm", "--defined-only"] + (["-D"] if dynamic else []) + [path],
                       capture_output=True, text=True, check=True)
    return {l.split()[-1].split("@")[0] for l in r.stdout.splitlines() if len(l.split()) >= 3}


def test_no_benchmark_program_defines_a_peer_function():
    peer = {}
    for soname in PEERS:
        path = library_path(soname)
        assert path, soname  # every peer is installed (scripts/install-deps.sh)
        for name in defined(path, True):
            peer.setdefault(name, soname)
    # Names every object file may define, whoever else does.
    for common in ("_init", "_fini", "_edata", "_end", "__bss_start"):
        peer.pop(common, None)
    progs = programs()
    assert len(progs) > 10, progs
    for prog in progs:
        clash = sorted("%s (%s)" % (n, peer[n]) for n in defined(prog, False) if n in peer)
        assert clash == [], "%s defines %s" % (os.path.basename(prog), ", ".join(clash[:20]))
