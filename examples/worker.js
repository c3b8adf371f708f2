// Counts down, sleeping between steps.
var n = parseInt(argv(0), 10);
for (var i = n; i > 0; i--) {
    print("worker counting " + i);
    sleep(100);
}
