"""Two clones of the project share the compiler cache: the second builds
from the first one's objects, and they name neither clone's folder."""
import glob
import os
import shutil
import tempfile

import pytest

from buildutil import clean_env, configure, copy_checkout, run

CCACHE = shutil.which("ccache")
TARGET = "tavex_base"


def stats(env):
    r = run(["ccache", "--print-stats"], env=env)
    assert r.returncode == 0, r.stderr
    out = dict(line.split("\t", 1) for line in r.stdout.splitlines() if "\t" in line)
    hits = int(out.get("direct_cache_hit", 0)) + int(out.get("preprocessed_cache_hit", 0))
    misses = int(out.get("cache_miss", 0))
    return hits, misses


@pytest.mark.skipif(CCACHE is None, reason="ccache not installed")
def test_second_clone_builds_from_the_first_ones_cache():
    with tempfile.TemporaryDirectory() as d:
        conf = os.path.join(d, "ccache.conf")
        open(conf, "w").close()
        env = clean_env(CCACHE_DIR=os.path.join(d, "cache"), CCACHE_CONFIGPATH=conf)
        # Different names and depths, builds inside each clone as the scripts make them.
        clones = [os.path.join(d, "one", "tavex"), os.path.join(d, "second", "deeper", "tavex-clone")]
        results = []
        for clone in clones:
            copy_checkout(clone)
            build = os.path.join(clone, "build")
            r = configure(clone, build, "-DTAVEX_TESTS=OFF", "-DTAVEX_BENCH=OFF", env=env)
            assert r.returncode == 0, r.stdout + r.stderr
            assert run(["ccache", "--zero-stats"], env=env).returncode == 0
            r = run(["ninja", "-C", build, "-j4", TARGET], env=env)
            assert r.returncode == 0, r.stdout + r.stderr
            results.append(stats(env))
        objects = glob.glob(os.path.join(clones[1], "build", "**", "*.o"), recursive=True)
        # The batches of files too: their generated sources name the clone's files.
        assert len(objects) >= 2 and any("/Unity/" in o for o in objects), objects
        first, second = results
        assert first == (0, len(objects))
        assert second == (len(objects), 0)
        # Nothing in the second clone's objects leads back to the first clone.
        for o in objects:
            with open(o, "rb") as f:
                data = f.read()
            for clone in clones:
                assert clone.encode() not in data, o
