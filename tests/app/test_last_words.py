"""A stop signal lets a script say its last words: its wait ends with an
error it can catch, and its catch or finally code may still print for a
short while; after that the kill holds, whatever that code does. A task
killed by another task gets no such while."""
import signal

import pytest

from tavexrun import program_in_background as program, wait_until
from test_stop_signals import folder  # noqa: F401 (a fixture)

CAUGHT = """
print("ready");
try { sleep(1e12); } catch (e) { print("caught: " + e + " in task " + getTID()); }
print("after the catch");
"""


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_a_sleep_ended_by_a_signal_can_be_caught_and_said(folder, sig):  # noqa: F811
    with program(folder, CAUGHT) as (p, output):
        assert wait_until(lambda: "ready" in output(), 30), output()
        p.send_signal(sig)
        assert p.wait(30) == -sig, output()
    out = output()
    assert "caught: Task killed in task 0\n" in out, out
    assert "after the catch\n" in out, out
    assert "unexpected end" not in out, out


# Tasks that do not catch the stop: the boot's finally says its last line,
# its child is in a wait.
UNCAUGHT = """
createTask("child.js");
print("ready");
try { sleep(1e12); } finally { print("last line"); }
"""


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_a_stop_asked_for_is_no_unexpected_end(folder, sig):  # noqa: F811
    """Every SIGTERM printed "Task 0 [boot] unexpected end: Task killed"
    after the boot's last line."""
    with open(folder + "/child.js", "w") as f:
        f.write("for (;;) sleep(60000);\n")
    with program(folder, UNCAUGHT) as (p, output):
        assert wait_until(lambda: "ready" in output(), 30), output()
        p.send_signal(sig)
        assert p.wait(30) == -sig, output()
    out = output()
    assert out.rstrip("\n").endswith("(boot:0)> last line"), out[-2000:]
    assert "unexpected end" not in out, out[-2000:]


# Last words that never end: each is ended once its while is over, by the
# runtime (the task's end is reported), not only by the end of the process.
ENDLESS = {
    "pure-loop": "for (;;) {}",
    "printing": "for (;;) print('again');",
    "catching-waits": "for (;;) { try { sleep(10); } catch (e) {} }",
    "catching-prints": "for (;;) { try { print('again'); } catch (e) {} }",
}


@pytest.mark.parametrize("body", ENDLESS.values(), ids=ENDLESS.keys())
def test_endless_last_words_are_ended(folder, body):  # noqa: F811
    script = 'print("ready");\ntry { sleep(1e12); } finally { print("last words"); %s }\n' % body
    with program(folder, script) as (p, output):
        assert wait_until(lambda: "ready" in output(), 30), output()
        p.send_signal(signal.SIGINT)
        assert p.wait(30) == -signal.SIGINT, output()
    out = output()
    assert "last words\n" in out, out
    # A stop asked for is no unexpected end, however the task ends.
    assert "unexpected end" not in out, out[-2000:]
    if "catch" not in body:
        # Ended by the runtime. (Where the script catches the kill's error,
        # on a slow build the process's forced end may come first. Either
        # way it ends, by the signal.)
        assert "ending now" not in out, out[-2000:]


# A retry loop that catches everything: the first refused wait is its cue
# for last words, a wait it begins after that ends it, not a second of
# retries (a hundred thousand lines and more).
RETRIED_WAITS = {
    "sleep": "sleep(60000)",
    "MBoxPopWait": 'MBoxPopWait("box", 60000)',
    "dequeue": "q.dequeue(true)",
    "waitTask": "waitTask(child)",
}


@pytest.mark.parametrize("wait", RETRIED_WAITS.values(), ids=RETRIED_WAITS.keys())
def test_a_retry_loop_says_a_few_last_words(folder, wait):  # noqa: F811
    with open(folder + "/child.js", "w") as f:
        f.write("for (;;) sleep(60000);\n")
    script = ('MBoxCreate("box");\nvar q = Queues.create("q");\nvar child = createTask("child.js");\n'
              'print("ready");\nfor (;;) { try { %s; } catch (e) { print("error " + e); } }\n' % wait)
    with program(folder, script) as (p, output):
        assert wait_until(lambda: "ready" in output(), 30), output()
        p.send_signal(signal.SIGINT)
        assert p.wait(30) == -signal.SIGINT, output()[-2000:]
    out = output()
    said = [line for line in out.splitlines() if "error " in line]
    assert said[:1] == ["(boot:0)> error Task killed"] and len(said) <= 2, "%d lines: %s" % (len(said), said[:5])
    assert "unexpected end" not in out, out[-2000:]
    assert "ending now" not in out, out[-2000:]


KILLER = """
var child = createTask("child.js");
while (!isTaskRunning(child)) sleep(10);
sleep(300);
print("kill " + System.kill(child));
waitTask(child);
print("boot done");
"""

CHILD = """
print("child ready");
try { sleep(1e12); } catch (e) { print("child caught"); } finally { print("child finally"); }
print("child after");
"""


def test_a_task_killed_by_another_says_nothing_more(folder):  # noqa: F811
    with open(folder + "/child.js", "w") as f:
        f.write(CHILD)
    with program(folder, KILLER) as (p, output):
        assert p.wait(30) == 0, output()
    out = output()
    assert "child ready" in out and "kill true" in out and "boot done" in out, out
    for word in ("child caught", "child finally", "child after"):
        assert word not in out, out
