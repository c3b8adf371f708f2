// What the machine looks like to a script.
print("tasks: " + JSON.stringify(System.ps()));
print("free space: " + System.getFreeSpace("/").toFixed(1) + " %");
print("cpu load: " + System.getCpuLoad() + " %");
var r = System.exec({ command: "/bin/uname", args: ["-s"] });
print("uname ran: " + r.exec + ", says " + r.stdout.trim());
