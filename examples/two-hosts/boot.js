// Two hosts meeting through an MQTT broker: an antenna site runs the adsb
// example, which posts every aircraft update to the broker; this script, on
// another host, reads them through a mailbox bridged to the same topic,
// counts the aircraft seen in each minute and keeps the counts in the
// shared store "aircraft", which the task-control status shows.
//
// With a broker at 127.0.0.1:1883, here (task control on 127.0.0.1:8001, or
// where remote_control/listen in conf/tavex.conf beside the program says):
//
//   ../../build/app/tavex -c -f boot.js --args "127.0.0.1:1883"
//
// at the antenna site (from examples/adsb, see its comment):
//
//   SOAPY_SDR_PLUGIN_PATH=../../build/tests/doubles/soapy_tavextest \
//       ../../build/app/tavex -f boot.js --args "3;127.0.0.1:1883"
//
// and the counts, in "sharedmaps":
//
//   curl http://127.0.0.1:8001/api/tasks
//
// Arguments: the broker as host:port, then optionally the topic (default
// "tavex/adsb") and the seconds to run (0 or none: until killed). More
// antenna sites post to the same topic; each aircraft counts once a minute.
// After those seconds the counting stops and the script ends; with -c the
// program itself stays up, serving the counts, until it is stopped (Ctrl+C).
if (argc() < 1) throw "usage: --args \"host:port[;topic[;seconds]]\"";
// "host" or "host:port" (port 1 to 65535, default 1883); anything else is refused.
function brokerArg(text) {
    var m = /^([^:\s]+)(?::(\d{1,5}))?$/.exec(text);
    var port = m && m[2] !== undefined ? Number(m[2]) : 1883;
    if (!m || port < 1 || port > 65535) throw "\"" + text + "\" is not a broker as host:port";
    return {host: m[1], port: port};
}

var at = brokerArg(argv(0));
var topic = argc() > 1 && argv(1) ? argv(1) : "tavex/adsb";
var seconds = argc() > 2 && argv(2) !== "" ? Number(argv(2)) : 0;
if (!isFinite(seconds) || seconds < 0) throw "\"" + argv(2) + "\" is not a number of seconds (0 or more)";
var KEEP_MINUTES = 60;

// login and pass without a value: the broker login of conf/tavex.conf
// beside the program ([mqtt] login, pass), none when it sets none.
if (!MBoxCreate("sites", {host: at.host, port: at.port, topic: topic, mode: "read", login: null, pass: null}))
    throw "no bridge to broker " + argv(0) + " (the MQTT line above says why)";  // out of reach, or a login refused
print("counting aircraft from " + topic + " on " + argv(0));

var counts = new SharedMap("aircraft");
var minutes = {};  // "YYYY-MM-DD HH:MM" (UTC) -> {icao: true}
var end = seconds > 0 ? Date.now() + seconds * 1000 : Infinity;
while (Date.now() < end) {
    var m = MBoxPopWait("sites", Math.max(1, Math.min(1000, end - Date.now())));
    if (!m.msg_valid) continue;
    var a;
    try {
        a = JSON.parse(m.msg_payload);
    } catch (e) {
        continue;  // not an aircraft update
    }
    if (!a || typeof a.icao !== "string") continue;
    var minute = new Date().toISOString().replace("T", " ").substr(0, 16);
    var seen = minutes[minute] || (minutes[minute] = {});
    if (seen[a.icao]) continue;
    seen[a.icao] = true;
    var icao = Object.keys(seen).sort();
    counts.store(minute, {aircraft: icao.length, icao: icao});
    print(minute + " " + icao.length + " aircraft (new: " + a.icao + (a.flight ? " " + a.flight : "") + ")");
    // Old minutes leave the store.
    Object.keys(minutes).sort().slice(0, -KEEP_MINUTES).forEach(function (k) {
        delete minutes[k];
        counts.clear(k);
    });
}
// The task-control server of -c keeps the program up after the last task:
// say so, rather than seem to hang.
print("counted for " + seconds + " s; the counts stay in the shared store \"aircraft\"; " +
      "with -c the program keeps serving them until stopped (Ctrl+C)");
