// Two tasks share values through a named store.
var store = new SharedMap("example");
store.store("greeting", { text: "hello", from: getTID() });
var t = createTask("sharedmap_reader.js");
waitTask(t);
print("reader answered: " + JSON.stringify(store.load("answer")));
// The system keeps its version as plain text beside the JSON values.
var sys = new SharedMap("System").dump();
for (var i = 0; i < sys.length; i++) if (sys[i].key === "VERSION") print("version: " + sys[i].value);
