// Started by sharedmap.js: reads what the boot task stored and answers.
var store = new SharedMap("example");
var g = store.load("greeting");
print("got " + g.text + " from task " + g.from);
store.store("answer", { seen: true });
