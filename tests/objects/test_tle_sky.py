"""The modules TLE and Sky: TLE set files and loopback URLs, matching a set
against measured carrier shifts (a Python model fed with skyfield's
ranges), and the sun and moon against ephem."""
import datetime
import http.server
import json
import math
import os
import threading
import time

import pytest

from satref import (FROZEN, FROZEN_ENV, FROZEN_MS, constellation, fields, format_tle, sat, skyfield_ts, station,
                    t_at)
from tavexrun import ERR_TEXT_JS, OUT_JS, run_ok, values

PRELUDE = OUT_JS + ERR_TEXT_JS
SETS = constellation()


def js(v):
    return json.dumps(v)


def run(script, **kw):
    return run_ok(PRELUDE + script, env=dict(FROZEN_ENV, **kw.pop("env", {})), **kw)


# ---------------------------------------------------------------------------
# Files

def set_text(groups, eol):
    return eol.join(line for g in groups for line in g) + eol


def test_line_endings_blank_lines_and_padded_names(tmp_path):
    groups = [("SAT %d   \t" % i, l1, l2) for i, (l1, l2) in enumerate(SETS[:4])]
    files = {}
    for name, eol in (("lf.tle", "\n"), ("crlf.tle", "\r\n"), ("cr.tle", "\r")):
        text = eol + eol.join("  " + g[0] + eol + eol + g[1] + eol + "   " + eol + g[2] for g in groups) + eol + eol
        files[name] = text.encode()
    for name, data in files.items():
        (tmp_path / name).write_bytes(data)
    got = values(run("""
    ["lf.tle", "crlf.tle", "cr.tle"].forEach(function (f) { out(TLE.loadTLE(%s + "/" + f)); });
    """ % js(str(tmp_path))))
    for recs in got:
        assert [r["name"] for r in recs] == ["SAT 0", "SAT 1", "SAT 2", "SAT 3"]
        assert [(r["L1"], r["L2"]) for r in recs] == [tuple(s) for s in SETS[:4]]
        assert list(recs[0]) == ["data_type", "name", "norad_number", "L1", "L2", "epoch"]
        assert recs[0]["data_type"] == "TLE" and recs[0]["norad_number"] == 40001
        assert recs[0]["epoch"] == "14/03/2026 06:00:00 UTC"


def test_grouping_rules(tmp_path):
    a, b, c, d = SETS[:4]
    cases = {
        # line one of the first group padded to 70 characters: dropped, the next group read
        "padded.tle": set_text([("A", a[0] + " ", a[1]), ("B", b[0], b[1])], "\n"),
        # four unnamed pairs: out of step, read three lines at a time: the 3rd
        # survives under the 2nd's line two, the 4th's lines are left over
        "unnamed.tle": set_text([a, b, c, d], "\n"),
        # one and two lines left over at the end
        "left1.tle": set_text([("A", a[0], a[1]), ("X",)], "\n"),
        "left2.tle": set_text([("A", a[0], a[1]), ("X", b[0])], "\n"),
        "http_data/x.tle": set_text([("H", a[0], a[1])], "\n"),
        "empty.tle": "",
    }
    for name, text in cases.items():
        p = tmp_path / name
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(text)
    names = list(cases)
    r = run("""
    var base = %s;
    %s.forEach(function (f) { out(TLE.loadTLE(base + "/" + f).map(function (t) { return [t.name, t.norad_number]; })); });
    out(TLE.loadTLE("http_data/x.tle").length);
    out(TLE.loadTLE(base + "/missing.tle"));
    out(TLE.loadTLE("HTTP://127.0.0.1:1/x.tle"));
    out(TLE.loadTLE());
    out(TLE.loadTLE(5));
    out(TLE.FLAG_VERSION);
    """ % (js(str(tmp_path)), js(names)))
    got = values(r)
    assert got[0] == [["B", 40002]]
    assert got[1] == [[b[1], 40003]]
    assert got[2] == [["A", 40001]] and got[3] == [["A", 40001]]
    assert got[4] == [["H", 40001]]
    assert got[5] == []
    assert got[6] == 0  # relative to the script's folder: not there
    assert got[7] == []
    assert "char* loadFile(char*) Error working with file %s/missing.tle: No such file or directory" % tmp_path in r.err
    assert got[8] == []
    assert "HTTP://127.0.0.1:1/x.tle: No such file or directory" in r.err
    assert got[9] == "undefined" and got[10] == [] and got[11] == 0.1


def test_relative_path_from_the_script_folder():
    a = SETS[0]
    r = run("out(TLE.loadTLE('http_data/x.tle').map(function (t) { return t.name; }));",
            files={"http_data/x.tle": set_text([("REL", a[0], a[1])], "\n")})
    assert values(r) == [["REL"]]


# ---------------------------------------------------------------------------
# URLs on loopback

class Handler(http.server.BaseHTTPRequestHandler):
    body = b""

    def log_message(self, *a):
        pass

    def do_GET(self):
        if self.path == "/ok.tle":
            data = Handler.body
        elif self.path == "/big.tle":
            data = b"x" * 8388607
        elif self.path == "/slow.tle":
            time.sleep(11.5)
            data = Handler.body
        else:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        try:
            self.wfile.write(data)
        except OSError:
            pass


@pytest.fixture
def server():
    Handler.body = set_text([("URL SAT", SETS[0][0], SETS[0][1]), ("TWO", SETS[1][0], SETS[1][1])], "\r\n").encode()
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    srv.daemon_threads = True
    th = threading.Thread(target=srv.serve_forever, daemon=True)
    th.start()
    try:
        yield "http://127.0.0.1:%d" % srv.server_address[1]
    finally:
        srv.shutdown()
        srv.server_close()


def test_urls(server):
    r = run("""
    var u = %s;
    out(TLE.loadTLE(u + "/ok.tle").map(function (t) { return t.name; }));
    out(TLE.loadTLE(u + "/nothing.tle"));
    out(TLE.loadTLE(u + "/big.tle"));
    """ % js(server))
    got = values(r)
    assert got[0] == ["URL SAT", "TWO"]
    assert got[1] == [] and got[2] == []
    lines = r.err.splitlines()
    assert "%s/nothing.tle" % server not in r.err
    i = lines.index("char* http_request(char*, char*) error: unable to request data from [%s/big.tle]" % server)
    assert lines[i + 1].strip() != ""


def test_slow_url_times_out(server):
    t0 = time.monotonic()
    r = run("out(TLE.loadTLE(%s));" % js(server + "/slow.tle"), timeout=60)
    assert values(r) == [[]]
    assert 9.5 < time.monotonic() - t0 < 20
    lines = r.err.splitlines()
    i = lines.index("char* http_request(char*, char*) error: unable to request data from [%s/slow.tle]" % server)
    assert "Timeout" in lines[i + 1]


# ---------------------------------------------------------------------------
# Matching measured carrier shifts

C = 299792458.0
F0 = 437.1e6
STATION = (48.85, 2.35, 35.0)


def observations(ts, l1, l2, start, n):
    s, topo = sat(l1, l2, ts), station(*STATION)
    from satref import range_rate
    obs = []
    for k in range(n):
        u = start + k
        rate = range_rate(s, topo, t_at(ts, u))
        obs.append({"freq": F0 * (1 - rate / C) / 1e6, "ts": u * 1000.0})
    return obs


def model(ts, tles, obs):
    """The matching as Python, ranges and elevations from skyfield."""
    f = [o["freq"] * 1e6 for o in obs]
    n = len(f)
    sm = []
    for i in range(n):
        if i in (0, n - 1):
            v = f[i]
        elif i in (1, n - 2):
            v = (f[i - 1] + f[i] + f[i + 1]) / 3
        else:
            v = sum(f[i - 2:i + 3]) / 5
        sm.append((int(obs[i]["ts"]), int(v)))
    topo = station(*STATION)
    rows = []
    for l1, l2 in tles:
        s = sat(l1, l2, ts)
        kept = []
        for tsm, fr in sm:
            alt, _, dist = (s - topo).at(t_at(ts, tsm / 1000.0)).altaz()
            if alt.degrees <= 0:
                continue
            if dist.m > 3e7:
                break
            kept.append((tsm, dist.m, fr))
        if len(kept) < 16:
            continue
        lo, hi = min(k[2] for k in kept), max(k[2] for k in kept)
        f0 = lo + (hi - lo) // 2
        err = 0.0
        for i in range(1, len(kept)):
            rate = (kept[i][1] - kept[i - 1][1]) / (kept[i][0] / 1000.0 - kept[i - 1][0] / 1000.0)
            err += (kept[i][2] - f0) + rate * f0 / C
        if abs(err) < 10000:
            rows.append((int(l1[2:7]), len(kept), err))
    return rows


def test_find_matching_tle(tmp_path):
    ts = skyfield_ts()
    true_set = SETS[0]
    # 100 s of a pass of the true set centred on its culmination, from
    # skyfield. The method needs the Doppler curve's middle inside the
    # series, and its half-step lag in the rate grows with the curve's
    # steepness: the first culmination the model itself accepts is used.
    s, topo = sat(*true_set, ts), station(*STATION)
    t0 = t_at(ts, FROZEN_MS / 1000.0)
    times, events = s.find_events(topo, t0, t_at(ts, FROZEN_MS / 1000.0 + 86400), altitude_degrees=10.0)
    obs = None
    for t, e in zip(times, events):
        if e != 1:
            continue
        cand = observations(ts, true_set[0], true_set[1], math.floor(t.utc_datetime().timestamp()) - 50, 100)
        if model(ts, [true_set], cand):
            obs = cand
            break
    assert obs is not None
    # The set: the constellation plus a near twin of the true one.
    twin = format_tle(fields(40999, inclination=float(true_set[1][8:16]),
                             eccentricity=float("0." + true_set[1][26:33]), node=float(true_set[1][17:25]),
                             arg_perigee=float(true_set[1][34:42]), mean_anomaly=float(true_set[1][43:51]) + 0.05,
                             mean_motion=float(true_set[1][52:63]), bstar=2e-5))
    tles = SETS + [twin]
    (tmp_path / "set.tle").write_text(set_text([("S%d" % i, a, b) for i, (a, b) in enumerate(tles)], "\n"))
    got = values(run("""
    var o = new Observer("p"); o.setPosition({latitude: %r, longitude: %r, altitude: %r});
    var obs = %s, src = %s;
    out(TLE.findMatchingTLE(obs, o, src));
    out(TLE.findMatchingTLE());
    out(TLE.findMatchingTLE("x", o, src));
    out(TLE.findMatchingTLE([], o, src));
    out(TLE.findMatchingTLE(obs.slice(0, 9), o, src));
    out(TLE.findMatchingTLE(obs, {}, src));
    out(TLE.findMatchingTLE(obs, o, 5));
    out(TLE.findMatchingTLE(obs, o, src + ".missing"));
    var bad = obs.slice(); bad[3] = null;
    err(function () { TLE.findMatchingTLE(bad, o, src); });
    out(TLE.loadTLE(src).length);
    """ % (STATION + (js(obs), js(str(tmp_path / "set.tle"))))))
    rows = got[0]
    ref = model(ts, tles, obs)
    assert [r["norad_number"] for r in rows] == [r[0] for r in ref]
    assert 40001 in [r["norad_number"] for r in rows]
    for r, m in zip(rows, ref):
        assert list(r) == ["norad_number", "valid_observations", "cumulative_error"]
        assert r["valid_observations"] == m[1]
        assert abs(r["cumulative_error"] - m[2]) < 10.0
    assert got[1:8] == ["undefined", "undefined", {"continue": True}, {"continue": True}, "undefined", [], []]
    assert got[8].startswith("ERR:TypeError:")
    assert got[9] == len(tles)  # the lock was released


def test_too_few_above_the_horizon_gives_no_row(tmp_path):
    ts = skyfield_ts()
    l1, l2 = SETS[0]
    s, topo = sat(l1, l2, ts), station(*STATION)
    times, events = s.find_events(topo, t_at(ts, FROZEN_MS / 1000.0), t_at(ts, FROZEN_MS / 1000.0 + 86400),
                                  altitude_degrees=0.0)
    rise = next(t for t, e in zip(times, events) if e == 0).utc_datetime().timestamp()
    # 20 observations, 15 of them after the rise.
    obs = observations(ts, l1, l2, math.ceil(rise) - 5, 20)
    (tmp_path / "one.tle").write_text(set_text([("ONE", l1, l2)], "\n"))
    got = values(run("""
    var o = new Observer("p"); o.setPosition({latitude: %r, longitude: %r, altitude: %r});
    out(TLE.findMatchingTLE(%s, o, %s));
    """ % (STATION + (js(obs), js(str(tmp_path / "one.tle"))))))
    assert got == [[]]


# ---------------------------------------------------------------------------
# Sky

def unix(y, mo, d, h=0, mi=0, s=0):
    return datetime.datetime(y, mo, d, h, mi, s, tzinfo=datetime.timezone.utc).timestamp()


SUN_CASES = [
    # station (lat, lon, alt m), UTC instant
    ((0.0, 0.0, 0.0), unix(2000, 3, 20, 12)),
    ((48.85, 2.35, 35.0), unix(2024, 6, 21, 12)),
    ((48.85, 2.35, 35.0), unix(2024, 1, 3, 12)),
    ((48.85, 2.35, 35.0), unix(2024, 7, 5, 12)),
    ((-33.9, 18.4, 10.0), unix(2026, 3, 14, 9, 26, 53)),
    ((69.65, 18.96, 10.0), unix(2025, 12, 21, 11)),
    ((35.7, 139.7, 40.0), unix(2026, 9, 1, 3, 15, 7)),
    ((-0.18, -78.47, 2850.0), unix(2030, 2, 28, 23, 59, 59)),
]


def ephem_sun(lat, lon, alt, u):
    import ephem
    o = ephem.Observer()
    o.lat, o.lon, o.elevation, o.pressure = str(lat), str(lon), alt, 0
    o.date = ephem.Date(datetime.datetime.utcfromtimestamp(u))
    s = ephem.Sun(o)
    return math.degrees(s.alt), math.degrees(s.az), s.earth_distance * 149597870.7


def test_sun_against_ephem():
    script = ""
    for (lat, lon, alt), u in SUN_CASES:
        script += ("var o = new Observer('s'); o.setPosition({latitude: %r, longitude: %r, altitude: %r}); "
                   "out(Sky.getSunPosition(o, %r));\n" % (lat, lon, alt, u - FROZEN_MS / 1000.0))
    script += """
    var p = new Observer("p");
    var a = Sky.getSunPosition(p), b = Sky.getSunPosition(p, 3600), c = Sky.getSunPosition(p, 0.7);
    out([a, b, c, Sky.getSunPosition(p)]);
    err(function () { Sky.getSunPosition(); });
    err(function () { Sky.getSunPosition({}); });
    err(function () { Sky.getMoonPosition(); });
    err(function () { Sky.getMoonPosition(new Observer()); });
    out(Sky.FLAG_VERSION);
    // A value without properties fails the station's property test itself:
    // the engine's TypeError.
    [5, "p", undefined, null, true].forEach(function (x) {
        err(function () { Sky.getSunPosition(x); });
        err(function () { Sky.getMoonPosition(x, 10); });
    });
    """
    got = values(run(script))
    for ((lat, lon, alt), u), r in zip(SUN_CASES, got):
        assert list(r) == ["azimuth", "elevation", "distance_km", "when"]
        el, az, dist = ephem_sun(lat, lon, alt, u)
        assert abs(r["elevation"] - el) < 0.05, (lat, u, r, el)
        daz = (r["azimuth"] - az + 180) % 360 - 180
        assert abs(daz) < 0.05 / max(0.05, math.cos(math.radians(el))), (lat, u, r, az)
        assert abs(r["distance_km"] / dist - 1) < 2e-4
        assert r["when"] == datetime.datetime.utcfromtimestamp(u).strftime("%d/%m/%Y %H:%M:%S UTC")
    a, b, c, a2 = got[len(SUN_CASES)]
    assert a == a2
    assert a["when"] == "14/03/2026 09:26:53 UTC" and b["when"] == "14/03/2026 10:26:53 UTC"
    assert c["when"] == a["when"]
    assert b["elevation"] > a["elevation"] + 10
    rest = got[len(SUN_CASES) + 1:]
    assert rest == ["ERR:Sky::getSunPosition() error check parameters.",
                    "ERR:Sky::getSunPosition() error check parameters.",
                    "ERR:Sky::getMoonPosition() error check parameters.",
                    "ERR:Sky::getMoonPosition() error check parameters.", 0.1] + [
                    "ERR:TypeError:invalid base value"] * 10
    # The four known cases.
    assert abs(got[0]["elevation"] - 88.1) < 0.3
    assert abs(got[1]["elevation"] - 64.5) < 0.3 and abs(got[1]["azimuth"] - 184) < 1.5
    assert abs(got[2]["distance_km"] / 1e6 - 147.1) < 0.1 and abs(got[3]["distance_km"] / 1e6 - 152.1) < 0.1


def test_moon_against_ephem():
    import ephem
    instants = [unix(2026, 3, 14, 9, 26, 53), unix(2000, 1, 1, 12), unix(2024, 4, 8, 18, 17),
                unix(2031, 7, 19, 2, 3, 4), unix(2019, 11, 30, 22)]
    script = "var o = new Observer('m'); o.setPosition({latitude: 10, longitude: 20});\n"
    for u in instants:
        script += "out(Sky.getMoonPosition(o, %r));\n" % (u - FROZEN_MS / 1000.0)
    got = values(run(script))
    for u, r in zip(instants, got):
        assert list(r) == ["latitude", "longitude", "altitude_km", "when"]
        m = ephem.Moon()
        d = ephem.Date(datetime.datetime.utcfromtimestamp(u))
        m.compute(d)
        g = ephem.Observer()
        g.lon, g.lat, g.date, g.pressure = "0", "0", d, 0
        lon = math.degrees(float(m.g_ra) - float(g.sidereal_time()))
        lat = math.degrees(float(m.g_dec))
        assert abs(r["latitude"] - lat) < 0.5, (u, r, lat)
        assert abs((r["longitude"] - lon + 180) % 360 - 180) < 0.5, (u, r, lon)
        dist = m.earth_distance * 149597870.7
        assert abs((r["altitude_km"] + 6371.0) / dist - 1) < 0.01
        assert r["when"] == datetime.datetime.utcfromtimestamp(u).strftime("%d/%m/%Y %H:%M:%S UTC")
