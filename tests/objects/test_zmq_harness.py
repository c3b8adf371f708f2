"""ZmqSocket under seeded mixes of peers (tests/zmq_mix.py): a few fixed
seeds, small, each run against the program and against a plain libzmq
socket of the same type beside it, the program's run checked for its
invariants (memory within its settings' bound, every message to a live
legitimate peer delivered or a line said, no silent cut, no legitimate
peer cut, none for what departed peers left, the script ending by itself).
bench/io/zmq_harness.py runs the same for minutes."""
import pytest

from zmq_mix import check, describe, make_mix
from zmq_peers import counted


SCALE = 0.3


# seed, role.
MIXES = [
    pytest.param(12, "pub", id="pub-12 huge topic, topic flood"),
    pytest.param(14, "pub", id="pub-14 departing, greeters"),
    pytest.param(13, "pub", id="pub-13 shared topics, churn"),
    pytest.param(110, "pub", id="pub-110 many topics, fast churn of 1000-byte topics"),
    pytest.param(131, "pub", id="pub-131 huge topic, fast churn, greeters"),
    pytest.param(3, "sub", id="sub-3 publisher closes"),
    pytest.param(45, "sub", id="sub-45 part over the cap"),
    pytest.param(5, "rep", id="rep-5 departing, parts flood, greeters"),
    pytest.param(15, "rep", id="rep-15 departing, big command, part over the cap"),
    pytest.param(1, "req", id="req-1 large answers"),
    pytest.param(2, "req", id="req-2 answer over the cap"),
]


@counted
@pytest.mark.parametrize("seed,role", MIXES)
def test_a_seeded_mix_of_peers_keeps_the_invariants(tmp_path, seed, role):
    mix = make_mix(seed, role, SCALE)
    ours, theirs = check(mix, str(tmp_path))
    assert not ours.violations, "%s\n%s\nfigures %s\nlibzmq's %s\nlines:\n%s" % (
        describe(mix), "\n".join("%s: %s" % v for v in ours.violations[:20]), ours.figures,
        theirs.figures, "\n".join(ours.cut_lines[:10]))
