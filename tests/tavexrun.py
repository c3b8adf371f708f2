"""Runs the tavex binary on small scripts for black-box tests."""
import os
import shutil
import socket
import subprocess
import tempfile
import textwrap

TAVEX = os.environ.get("TAVEX_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "build", "app", "tavex")


class Run:
    def __init__(self, proc, folder):
        self.rc = proc.returncode
        self.out = proc.stdout
        self.err = proc.stderr
        self.folder = folder

    def lines(self, prefix="(boot:0)> "):
        """Console lines of one task, prefix stripped."""
        return [l[len(prefix):] for l in self.out.splitlines() if l.startswith(prefix)]


def run_script(script, args=None, files=None, timeout=30, options=None, folder=None, env=None):
    """Writes script as boot.js (plus files: name -> text/bytes) into a fresh
    folder, runs tavex there and returns a Run. Every run is bounded."""
    own = folder is None
    folder = folder or tempfile.mkdtemp(prefix="tavex-")
    try:
        with open(os.path.join(folder, "boot.js"), "w") as f:
            f.write(textwrap.dedent(script))
        for name, content in (files or {}).items():
            path = os.path.join(folder, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            mode = "wb" if isinstance(content, bytes) else "w"
            with open(path, mode) as f:
                f.write(content if isinstance(content, bytes) else textwrap.dedent(content))
        cmd = [TAVEX, "-f", "boot.js"] + (options or [])
        if args is not None:
            cmd += ["--args", args]
        proc = subprocess.run(cmd, cwd=folder, capture_output=True, text=True, timeout=timeout,
                              env=dict(os.environ, **(env or {})))
        return Run(proc, folder)
    finally:
        if own:
            shutil.rmtree(folder, ignore_errors=True)


def run_cmd(cmd_args, cwd, timeout=30, env=None):
    proc = subprocess.run([TAVEX] + cmd_args, cwd=cwd, capture_output=True, text=True, timeout=timeout,
                          env=dict(os.environ, **(env or {})))
    return Run(proc, cwd)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
