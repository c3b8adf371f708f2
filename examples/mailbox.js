// A worker task sends three messages through a mailbox.
MBoxCreate("results");
var t = createTask("mailbox_worker.js");
for (var n = 0; n < 3; n++) {
    var m = MBoxPopWait("results", 2000);
    if (!m.msg_valid) break;
    print("from task " + m.msg_from + ": " + m.msg_payload);
}
waitTask(t);
