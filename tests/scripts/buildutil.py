"""Fresh configurations of the project in private folders, for the tests of
the build and set-up scripts."""
import os
import shutil
import subprocess

SOURCE = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))

# What a user's shell might carry and a plain cmake run must do without.
CCACHE_ENV = ("CCACHE_BASEDIR", "CCACHE_NOHASHDIR", "CCACHE_DISABLE", "CCACHE_DIR", "CCACHE_CONFIGPATH",
              "CCACHE_PREFIX", "CCACHE_RECACHE", "CCACHE_READONLY", "CCACHE_HASHDIR")


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if k not in CCACHE_ENV}
    env.update(extra)
    return env


def run(cmd, cwd=None, env=None, timeout=600):
    return subprocess.run(cmd, cwd=cwd, env=env, capture_output=True, text=True, timeout=timeout)


def configure(source, build, *options, env=None):
    """cmake as a user calls it, without the build scripts."""
    return run(["cmake", "-S", source, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo"]
               + list(options), env=env)


def copy_checkout(dest):
    """The checkout's files (committed or not, build folders left out) copied
    to dest, as a second clone has them."""
    r = run(["git", "-C", SOURCE, "ls-files", "-z", "--cached", "--others", "--exclude-standard"])
    if r.returncode == 0:
        for rel in r.stdout.split("\0"):
            src = os.path.join(SOURCE, rel)
            if not rel or not os.path.isfile(src):
                continue
            os.makedirs(os.path.dirname(os.path.join(dest, rel)), exist_ok=True)
            shutil.copy2(src, os.path.join(dest, rel))
    else:
        shutil.copytree(SOURCE, dest, symlinks=True, ignore=shutil.ignore_patterns("build*", "__pycache__", ".git"))
