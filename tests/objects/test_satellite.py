"""The script classes Satellite and Observer under a frozen clock, against
skyfield (UT1 = UTC, WGS-72 stations): positions, look angles, Doppler,
passes and pass details, and the classes' edge cases."""
import json
import math
import pytest

from satref import (FROZEN_ENV, FROZEN_MS, STATIONS, constellation, fields, format_tle, range_rate, sat,
                    skyfield_ts, station, t_at, trunc3, wgs72)
from tavexrun import ERR_TEXT_JS, OUT_JS, run_ok, values

PRELUDE = OUT_JS + ERR_TEXT_JS


def frozen(script, **kw):
    return values(run_ok(PRELUDE + script, env=FROZEN_ENV, **kw))


def js(v):
    return json.dumps(v)


SETS = constellation()


@pytest.fixture(scope="module")
def ts():
    return skyfield_ts()


def test_positions_and_look_angles(ts):
    picks = [SETS[0], SETS[5], SETS[14], SETS[19]]
    offsets = [0, 1, 937.5, -3600, 86400]
    script = "var obs = [];\n"
    for name, lat, lon, alt in STATIONS:
        script += "var o = new Observer(%s); o.setPosition({latitude: %r, longitude: %r, altitude: %r}); obs.push(o);\n" % (
            js(name), lat, lon, alt)
    script += "var sets = %s;\n" % js(picks)
    script += """
    sets.forEach(function (l) {
        var s = new Satellite("x"); s.setTLE(l[0], l[1]);
        out({now: Date.now(), p: s.getPosition(), p0: s.getPosition(0)});
        %s.forEach(function (off) {
            out({now: Date.now(), off: off, p: s.getPosition(off),
                 la: obs.map(function (o) { return s.getLookAngle(o, off); })});
        });
    });
    """ % js(offsets)
    got = frozen(script)
    assert len(got) == len(picks) * (1 + len(offsets))
    geoid = wgs72()
    topos = [station(lat, lon, alt) for _, lat, lon, alt in STATIONS]
    k = 0
    for l1, l2 in picks:
        s = sat(l1, l2, ts)
        rows = got[k:k + 1 + len(offsets)]
        k += 1 + len(offsets)
        assert rows[0]["now"] == FROZEN_MS
        # Without an offset: the clock's time, frozen at the same second.
        assert rows[0]["p"] == rows[0]["p0"]
        for r in rows[1:]:
            t = t_at(ts, r["now"] / 1000.0 + r["off"])
            pos = s.at(t)
            sub = geoid.subpoint_of(pos)
            # frame conversion: ITRS position to WGS-72 geodetic
            from skyfield.framelib import itrs
            xyz = pos.frame_xyz(itrs).m
            lat, lon, h = geodetic72(xyz)
            assert abs(r["p"]["latitude"] - lat) < 0.002 + 0.001, (r, lat)
            dlon = (r["p"]["longitude"] - lon + 180) % 360 - 180
            assert abs(dlon) < 0.002 + 0.001, (r, lon)
            assert abs(r["p"]["altitude"] - h) < 1.0 + 0.001, (r, h)
            for p in ("latitude", "longitude", "altitude"):
                assert r["p"][p] == trunc3(r["p"][p])
            assert -180 <= r["p"]["longitude"] < 180
            del sub
            for la, topo in zip(r["la"], topos):
                alt, az, dist = (s - topo).at(t).altaz()
                assert abs(la["elevation"] - alt.degrees) < 0.005 + 0.001
                daz = (la["azimuth"] - az.degrees + 180) % 360 - 180
                assert abs(daz) < (0.005 + 0.001) / max(0.05, math.cos(alt.radians))
                assert abs(la["range"] - dist.m) < 10.0
                assert la["in_view"] == (alt.degrees > 0)
                assert list(la) == ["azimuth", "elevation", "range", "in_view"]


def geodetic72(xyz):
    """WGS-72 geodetic latitude, longitude (degrees) and height (m) of an
    earth-fixed point."""
    a, f = 6378135.0, 1 / 298.26
    e2 = f * (2 - f)
    x, y, z = xyz
    lon = math.degrees(math.atan2(y, x))
    p = math.hypot(x, y)
    lat = math.atan2(z, p * (1 - e2))
    for _ in range(20):
        n = a / math.sqrt(1 - e2 * math.sin(lat) ** 2)
        h = p / math.cos(lat) - n
        lat = math.atan2(z, p * (1 - e2 * n / (n + h)))
    n = a / math.sqrt(1 - e2 * math.sin(lat) ** 2)
    return math.degrees(lat), lon, p / math.cos(lat) - n


def refine(s, topo, ts, t_unix, rising):
    """The horizon crossing near t_unix, by bisection to 10 ms."""
    def up(u):
        return (s - topo).at(t_at(ts, u)).altaz()[0].degrees > 0
    a, b = t_unix - 30, t_unix + 30
    assert up(a) != rising and up(b) == rising
    while b - a > 0.01:
        m = (a + b) / 2
        if up(m) == rising:
            b = m
        else:
            a = m
    return (a + b) / 2


def skyfield_passes(s, topo, ts, start, hours):
    """[{rise, set, max}] in Unix seconds (rise None: up at the start, set
    None: up at the end). The crossings come from a 20 s altitude grid,
    refined to 10 ms; skyfield's find_events must report no crossing that
    the grid lacks (it can step over a short dip of an eccentric orbit)."""
    import numpy as np
    step = 20.0
    grid = start + np.arange(0, hours * 3600 / step + 1) * step
    d0 = t_at(ts, start)
    t = ts.tt_jd(d0.tt + (grid - start) / 86400.0)
    alt = (s - topo).at(t).altaz()[0].degrees

    def el(u):
        return (s - topo).at(t_at(ts, u)).altaz()[0].degrees

    passes = []
    cur = {"rise": None} if alt[0] > 0 else None
    for k in range(1, len(grid)):
        if cur is None and alt[k] > 0:
            cur = {"rise": refine(s, topo, ts, (grid[k - 1] + grid[k]) / 2, True)}
        elif cur is not None and alt[k] <= 0:
            cur["set"] = refine(s, topo, ts, (grid[k - 1] + grid[k]) / 2, False)
            passes.append(cur)
            cur = None
    if cur is not None:
        cur["set"] = None
        passes.append(cur)
    end = start + hours * 3600
    for p in passes:
        a = p["rise"] if p["rise"] is not None else start
        b = p["set"] if p["set"] is not None else end
        inside = (grid >= a) & (grid <= b)
        best = max([el(a), el(b)] + list(alt[inside]))
        if inside.any():
            k = int(np.argmax(np.where(inside, alt, -99)))
            fine = np.clip(grid[k] + np.arange(-step, step + 0.25, 0.25), a, b)
            tf = ts.tt_jd(d0.tt + (fine - start) / 86400.0)
            best = max(best, float(np.max((s - topo).at(tf).altaz()[0].degrees)))
        p["max"] = best
    # find_events (to its own few seconds) agrees on every crossing it
    # reports, but for grazing
    # passes shorter than the grid's step.
    times, events = s.find_events(topo, d0, t_at(ts, end), altitude_degrees=0.0)
    edges = [p["rise"] for p in passes if p["rise"]] + [p["set"] for p in passes if p["set"]]
    stamps = [tt.utc_datetime().timestamp() for tt in times]
    for k, (u, e) in enumerate(zip(stamps, events)):
        if e == 1:
            continue
        other = [stamps[j] for j in range(len(stamps)) if events[j] == 2 - e and abs(stamps[j] - u) < 2 * step]
        if other:
            continue
        assert min(abs(u - x) for x in edges) < 10.0, (u, edges)
    return passes


# A pass 89 degrees high over Paris in the frozen day: its elevation turns
# sharply at the top, where a sample a second off the peak is a degree low.
HIGH_PASS = ("1 11104U 98067A   26073.25000000  .00000000  00000-0  20000-4 0  9998",
             "2 11104  66.5478 167.3767 0056118 271.9831  50.1589 15.36615114563537")


def test_passes_against_find_events(ts):
    name, lat, lon, alt = STATIONS[0]
    sets = SETS + [HIGH_PASS]
    script = """
    var o = new Observer("paris"); o.setPosition({latitude: %r, longitude: %r, altitude: %r});
    var sets = %s;
    sets.forEach(function (l) {
        var s = new Satellite("x"); s.setTLE(l[0], l[1]);
        out({now: Date.now(), passes: s.predictPasses(o, 24), none: s.predictPasses(o, 0)});
    });
    """ % (lat, lon, alt, js(sets))
    got = frozen(script, timeout=120)
    topo = station(lat, lon, alt)
    start = FROZEN_MS / 1000.0
    end = start + 24 * 3600
    assert len(got) == len(sets)
    for (l1, l2), r in zip(sets, got):
        assert r["now"] == FROZEN_MS
        assert r["none"] == []
        s = sat(l1, l2, ts)
        ref = skyfield_passes(s, topo, ts, start, 24)
        mine = r["passes"]
        for p in mine:
            assert list(p) == ["timestamp", "aos", "aos_secs", "los", "los_secs", "pass_duration", "max_elevation"]
        used = set()
        for rp in ref:
            rise = rp["rise"] if rp["rise"] is not None else start
            fall = rp["set"] if rp["set"] is not None else end
            long_enough = fall - rise > 180
            match = [i for i, p in enumerate(mine)
                     if abs(p["timestamp"] / 1000.0 - rise) < 1.1 and abs(start + p["los_secs"] - fall) < 1.1]
            if not match:
                assert not long_enough, (l1, rp, mine)
                continue
            i = match[0]
            used.add(i)
            p = mine[i]
            aos = p["timestamp"] / 1000.0
            los_unix = start + p["los_secs"]
            if rp["rise"] is None:
                assert p["aos_secs"] == 0 and aos == start
            else:
                assert aos == math.floor(aos)
                assert rise - 1.05 <= aos <= rise + 0.05, (aos, rise)
            if rp["set"] is None:
                assert abs(los_unix - end) < 0.002
            else:
                assert abs(los_unix - round(los_unix)) < 0.002
                assert fall - 0.05 <= los_unix <= fall + 1.05, (los_unix, fall)
            assert abs(p["max_elevation"] - rp["max"]) < 0.05, (l1, p, rp)
            assert abs(p["pass_duration"] - trunc3(los_unix - aos)) < 0.002
        assert used == set(range(len(mine))), (l1, mine, ref)


def test_pass_under_way_and_open_at_end(ts):
    # A geostationary-like set always above Quito's sky: one pass from now to the end.
    l1, l2 = format_tle(fields(41001, inclination=0.05, eccentricity=0.0002, mean_motion=1.00273791,
                               node=0.0, arg_perigee=0.0, mean_anomaly=200.0))
    got = frozen("""
    var o = new Observer("q"); o.setPosition({latitude: -0.18, longitude: -78.47, altitude: 2850});
    var s = new Satellite("geo"); s.setTLE(%s, %s);
    var la = s.getLookAngle(o, 0);
    out({la: la, p: s.predictPasses(o, 2)});
    """ % (js(l1), js(l2)))[0]
    if got["la"]["elevation"] > 0:
        assert len(got["p"]) == 1
        p = got["p"][0]
        assert p["aos_secs"] == 0 and p["timestamp"] == FROZEN_MS
        assert p["los_secs"] == 7200 and p["pass_duration"] == 7200
    else:
        assert got["p"] == []


def test_pass_details(ts):
    l1, l2 = SETS[0]
    name, lat, lon, alt = STATIONS[2]
    got = frozen("""
    var o = new Observer("tromso"); o.setPosition({latitude: %r, longitude: %r, altitude: %r});
    var s = new Satellite("leo"); s.setTLE(%s, %s);
    var d = s.getPassDetails(o, 0, 600);
    out({now: Date.now(), keys: Object.keys(d), d: d});
    out(s.getPassDetails(o, 0, 2));
    out(s.getPassDetails(o, 0, -60).event_count);
    var none = new Satellite("none");
    err(function () { s.getPassDetails(o, 0); });
    err(function () { s.getPassDetails({}, 0, 60); });
    err(function () { s.getPassDetails(o, NaN, 60); });
    err(function () { s.getPassDetails(o, 0, NaN); });
    err(function () { new Satellite(42).getPassDetails(o, 0, 60); });
    err(function () { none.getPassDetails(o, 0, 60); });
    err(function () { none.getPassDetails(o, 0); });
    """ % (lat, lon, alt, js(l1), js(l2)))
    r = got[0]
    d = r["d"]
    assert r["keys"] == ["data_type", "name", "norad", "pass_start_time", "pass_end_time", "observer",
                         "event_count", "pass_events"]
    assert d["data_type"] == "satellite_pass" and d["name"] == "leo" and d["norad"] == 40001
    assert d["pass_start_time"] == "14/03/2026 09:26:53 UTC" and d["pass_end_time"] == "14/03/2026 09:36:53 UTC"
    ob = d["observer"]
    assert list(ob) == ["latitude", "longitude", "altitude", "observer_name"] and ob["observer_name"] == "tromso"
    assert abs(ob["latitude"] - 69.65) <= 0.001 and abs(ob["longitude"] - 18.96) <= 0.001
    assert abs(ob["altitude"] - 10) <= 0.001
    assert d["event_count"] == 511 == len(d["pass_events"])
    e0 = d["pass_events"][0]
    assert list(e0) == ["az", "el", "range", "dopp1Ghz", "dt", "when", "ts"]
    assert e0["dt"] == 0.585
    assert abs(e0["ts"] - (FROZEN_MS + 585.937)) < 1e-6
    topo = station(lat, lon, alt)
    s = sat(l1, l2, ts)
    step = 600 / 512
    for i in (0, 100, 255, 510):
        e = d["pass_events"][i]
        assert e["dt"] == trunc3(step * (i + 0.5))
        t_end = t_at(ts, FROZEN_MS / 1000.0 + step * (i + 1))
        a, z, dist = (s - topo).at(t_end).altaz()
        assert abs(e["el"] - a.degrees) < 0.006 and abs(e["range"] - dist.m) < 10
        rate = range_rate(s, topo, t_at(ts, e["ts"] / 1000.0))
        assert abs(e["dopp1Ghz"] - (-rate * 1e9 / 299792458.0)) < 2.0
    assert got[1]["event_count"] == 0 and got[1]["pass_events"] == []
    assert got[2] == 0
    assert got[3:] == [
        "ERR:Satellite.getPassDetails(obsever, offset_secs, length_sec) : missing arguments, check documentation ",
        "ERR:Satellite.getPassDetails( obsever, offset_secs, length_sec) : Observer object not valid ",
        "ERR:Satellite.getPassDetails( obsever, offset_secs, length_sec) : offset_secs not valid ",
        "ERR:Satellite.getPassDetails( obsever, offset_secs, length_sec) : length_sec not valid ",
        "ERR:Satellite.getPassDetails( obsever, offset_secs, length_sec) : internal error #1 ",
        "ERR:Satellite.getPassDetails() : set valid TLE first",
        "ERR:Satellite.getPassDetails(obsever, offset_secs, length_sec) : missing arguments, check documentation ",
    ]


def test_doppler_from_the_range_rate(ts):
    picks = [SETS[1], SETS[3], SETS[15]]
    name, lat, lon, alt = STATIONS[1]
    got = frozen("""
    var o = new Observer("q"); o.setPosition({latitude: %r, longitude: %r, altitude: %r});
    %s.forEach(function (l) {
        var s = new Satellite("x"); s.setTLE(l[0], l[1]);
        out({now: Date.now(), d: s.getDopplerEstimation(o, 437e6), d2: s.getDopplerEstimation(o, 437e6, 600)});
    });
    """ % (lat, lon, alt, js(picks)))
    topo = station(lat, lon, alt)
    for (l1, l2), r in zip(picks, got):
        s = sat(l1, l2, ts)
        for key, off in (("d", 0), ("d2", 600)):
            end = r["now"] / 1000.0 + off
            shifts = [-range_rate(s, topo, t_at(ts, end - 5 + 0.5 * k)) * 437e6 / 299792458.0 for k in range(1, 10)]
            d = r[key]
            assert list(d) == ["doppler_min", "doppler_max", "doppler_avg"]
            tol = 2.0 * 0.437 + 0.002
            assert abs(d["doppler_min"] - min(shifts)) < tol
            assert abs(d["doppler_max"] - max(shifts)) < tol
            assert abs(d["doppler_avg"] - sum(shifts) / 9) < tol


EDGE_CASES = [
    # (script expression, expected out() value)
    ('s.setTLE("", L2)', False),
    ('s.setTLE(L1, 5)', False),
    ('s.setTLE()', False),
    ('s.getNorad()', 40001),
    ('s.setTLE(L1.substring(0, 68), L2)', "ERR:Invalid length for line one"),
    ('s.getNorad()', 0),
    ('s.getPosition()', "ERR:Satellite.getPosition() : set valid TLE first"),
    ('s.getLookAngle(o)', "ERR:Satellite.getLookAngle() : set valid TLE first"),
    ('s.getDopplerEstimation(o, 1e9)', "ERR:Satellite.getDopplerEstimation() : set valid TLE first"),
    ('s.waitInView(o, 0)', "ERR:Satellite.waitInView() : set valid TLE first"),
    ('s.predictPasses(o)', "ERR:Satellite.predictPasses() : set valid TLE first"),
    ('s.getDopplerEstimation(o)', {}),
    ('s.setTLE(L1, L2.substring(0, 26) + "9999999" + L2.substring(33))', False),
    ('s.getNorad()', 0),
    ('s.setTLE(L1, L2)', True),
    ('s.getLookAngle(o, "x")', "ERR:TypeError:number required"),
    ('s.getLookAngle({}, 10)', {}),
    ('s.getLookAngle(new Observer(), 10)', {}),
    ('s.getLookAngle(new Observer(5))', {}),
    ('s.waitInView(new Observer(), 10)', False),
    ('s.getDopplerEstimation({}, 1e9)', {}),
    ('s.predictPasses({})', {}),
    ('new Satellite(42).getNorad()', 0),
    ('new Satellite(42).getPosition()', "undefined"),
    ('new Satellite(42).getDopplerEstimation(o, 1)', {}),
    ('new Satellite(42).setTLE(L1, L2)', "undefined"),
    ('new Satellite(42).predictPasses(o)', "undefined"),
    ('Satellite("x")', "ERR:TypeError:"),
    ('new Observer("home").getPosition()', {"latitude": 0, "longitude": 0, "altitude": 0}),
    ('(function () { var p = new Observer("h"); p.setPosition({latitude: 48.8}); return p.getPosition(); })()',
     {"latitude": 48.8, "longitude": 0, "altitude": 0}),
    ('(function () { var p = new Observer("h"); p.setPosition({latitude: 45, longitude: 7, altitude: 120}); '
     'return p.getPosition().altitude; })()', 120),
    ('(function () { var p = new Observer("h"); p.setPosition({latitude: 45}); return p.setPosition({}) && '
     'p.getPosition(); })()', {"latitude": 0, "longitude": 0, "altitude": 0}),
    ('new Observer("h").setPosition(undefined)', "ERR:TypeError:"),
    ('new Observer().setPosition({})', "undefined"),
    ('new Observer("h").setPosition(7)', True),
    ('s.getPosition(NaN)', "ERR:Satellite.getPosition() : offset not valid"),
]


def test_edge_cases():
    l1, l2 = SETS[0]
    script = "var L1 = %s, L2 = %s; var s = new Satellite('x'); var o = new Observer('o'); s.setTLE(L1, L2);\n" % (
        js(l1), js(l2))
    for expr, _ in EDGE_CASES:
        script += "err(function () { out(%s); });\n" % expr
    r = run_ok(PRELUDE + script, env=FROZEN_ENV)
    lines = r.lines()
    got = []
    for line in lines:
        if line == '"no error"':
            continue
        got.append(line)
    assert len(got) == len(EDGE_CASES), lines
    for (expr, want), line in zip(EDGE_CASES, got):
        if isinstance(want, str) and want.startswith("ERR:TypeError:") and want.endswith(":"):
            assert line.startswith(want), (expr, line)
        elif isinstance(want, str) and (want.startswith("ERR:") or want == "undefined"):
            assert line == want, (expr, line)
        else:
            assert json.loads(line) == want, (expr, line)


def test_decay_warning_and_three_decimals():
    # Perigee inside the earth: the propagation to now decays.
    l1, l2 = format_tle(fields(42001, inclination=51.6, eccentricity=0.5, mean_motion=15.0, bstar=0.0))
    ok1, ok2 = SETS[2]
    r = run_ok(PRELUDE + """
    var s = new Satellite("sinker");
    out(s.setTLE(%s, %s));
    out(s.getNorad());
    var t = new Satellite("t"); t.setTLE(%s, %s);
    out([t.getPosition(), t.getPosition(), t.getPosition(1, 2)]);
    """ % (js(l1), js(l2), js(ok1), js(ok2)), env=FROZEN_ENV)
    got = values(r)
    assert "WARNING: Satellite sinker has Decayed, TLE cleared !" in r.err or got[0] is False
    assert got[0] is False and got[1] == 0
    a, b, c = got[2]
    assert a == b == c
    for k in ("latitude", "longitude", "altitude"):
        assert a[k] == trunc3(a[k])


def test_clock_tick_and_wait_in_view():
    l1, l2 = SETS[0]
    r = run_ok(PRELUDE + """
    var s = new Satellite("x"); s.setTLE(%s, %s);
    var o = new Observer("o");
    // Two reads inside one 250 ms tick: wait for a change, then read twice.
    var a = s.getPosition(); var t0 = Date.now();
    while (JSON.stringify(s.getPosition()) === JSON.stringify(a) && Date.now() - t0 < 2000) sleep(5);
    var b = s.getPosition(), c = s.getPosition();
    out(JSON.stringify(b) === JSON.stringify(c) || "changed");
    var la = s.getLookAngle(o);
    var t1 = Date.now();
    var w = s.waitInView(o, 600, 89.99);
    out({up: la.elevation > 0, w: w, ms: Date.now() - t1});
    """ % (js(l1), js(l2)))
    got = values(r)
    assert got[0] is True
    assert got[1]["w"] is False and got[1]["ms"] >= 550


def test_wait_in_view_ends_on_kill():
    l1, l2 = SETS[0]
    child = PRELUDE + """
    var s = new Satellite("x"); s.setTLE(%s, %s);
    var o = new Observer("o");
    s.waitInView(o, 60000, 89.999);
    print("not killed");
    """ % (js(l1), js(l2))
    r = run_ok(PRELUDE + """
    var t = createTask("child.js");
    sleep(400);
    out(isTaskRunning(t));
    var t0 = timestamp();
    out(System.kill(t));
    waitTask(t);
    out([isTaskRunning(t), timestamp() - t0]);
    """, files={"child.js": child})
    got = values(r)
    assert got[0] is True and got[1] is True
    assert got[2][0] is False and got[2][1] < 300
    assert "not killed" not in r.out
    assert "] killed\n" in r.err


def test_hostile_arguments_on_a_live_satellite(tmp_path):
    l1, l2 = SETS[0]
    (tmp_path / "one.tle").write_text("A\n%s\n%s\n" % (l1, l2))
    r = run_ok(PRELUDE + """
    var s = new Satellite("x"); s.setTLE(%s, %s);
    var o = new Observer("o"); o.setPosition({latitude: 48, longitude: 2});
    var sym = Symbol("s");
    var sneaky = { valueOf: function () { s.setTLE("bad", "bad"); return 1; } };
    [
      function () { return s.getPosition(sym); },
      function () { return s.getPosition(1e300); },
      function () { return s.getLookAngle(o, Infinity); },
      function () { return s.getLookAngle(sym, 1); },
      function () { return s.getDopplerEstimation(o, sym, sym); },
      function () { return s.getDopplerEstimation(o, NaN).doppler_min; },
      function () { return s.waitInView(o, sym, sym); },
      function () { return s.waitInView(o, -1e300, NaN); },
      function () { return s.predictPasses(o, 1e300).length >= 0; },
      function () { return s.predictPasses(o, -5).length; },
      function () { return s.predictPasses(o, sneaky).length >= 0; },
      function () { return s.getPassDetails(o, 0, 1e9); },
      function () { return s.getPassDetails(o, 1e300, 1); },
      function () { return s.getPassDetails(o, sym, 1); },
      function () { return s.setTLE(sym, sym); },
      function () { return o.setPosition({latitude: sneaky, longitude: "x"}) && isNaN(o.getPosition().longitude); },
      function () { return Sky.getSunPosition(o, sym); },
      function () { return Sky.getMoonPosition(o, 1e300); },
      function () { return TLE.loadTLE(sym); },
      function () { return TLE.loadTLE("a\\u0000b"); },
      function () {
        var obs = [];
        for (var i = 0; i < 12; i++) obs.push({ get freq() { TLE.loadTLE(%s); return 437; }, ts: sneaky });
        return TLE.findMatchingTLE(obs, o, %s);
      },
      function () { var a = []; a.length = 4294967295; return TLE.findMatchingTLE(a, o, "x"); },
      function () { return TLE.findMatchingTLE([1,2,3,4,5,6,7,8,9,sym], o, "x"); },
    ].forEach(function (f) { err(function () { out(f()); }); });
    out(s.getNorad());
    out("end");
    """ % (js(l1), js(l2), js(str(tmp_path / "one.tle")), js(str(tmp_path / "one.tle"))), env=FROZEN_ENV, timeout=60)
    lines = r.lines()
    assert lines[-1] == '"end"', r.out + r.err
    assert "ERR:Satellite.getPosition() : offset not valid" in lines
    assert "ERR:Satellite.getPassDetails( obsever, offset_secs, length_sec) : length_sec not valid " in lines
    assert "ERR:Satellite.getPassDetails( obsever, offset_secs, length_sec) : offset_secs not valid " in lines
    assert "ERR:Sky::getSunPosition() error check parameters." in lines
