"""A waterfall without folder and prefix writes into the installation's
image folder and lists its images under "/wf/"."""
import os
import shutil

from webharness import Harness, wait_for
from test_waterfall import T0, files_of, make, tone

FOLDER = "/opt/kestro/scripts/wf/"


def test_null_folder_and_prefix_select_the_defaults(tmp_path):
    made = []
    path = "/"
    for part in FOLDER.strip("/").split("/"):
        path = os.path.join(path, part)
        if not os.path.isdir(path):
            os.mkdir(path)
            made.append(path)
    queue = "wf-default-%d" % os.getpid()
    h = Harness(str(tmp_path))
    try:
        name = make(h, "/wf/default", queue, 64, 100)
        tone(h, queue, "cf32", 6400, 1, 512, (1000.0, 0.5))
        file = "%s_%d.gif" % (name, T0)
        wait_for(lambda: files_of(h, "/wf/default") == ["/wf/" + file], timeout=60, what="the image")
        assert os.path.isfile(FOLDER + file)
    finally:
        h.close()
        for f in os.listdir(FOLDER) if os.path.isdir(FOLDER) else []:
            if f.startswith(queue + "_"):
                os.remove(FOLDER + f)
        for p in reversed(made):
            shutil.rmtree(p, ignore_errors=True)
