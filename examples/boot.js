// A boot script that needs no radio: starts a worker task, waits for it and
// reports what the host offers.
print("tavex example boot script, task " + getTID());
print("arguments: " + argc());

var worker = createTask("worker.js", "3");
print("started worker task " + worker);
waitTask(worker);

print("UI has a GUI: " + UI.hasGUI());
Panel.lcd("example done");
