// Started by mailbox.js.
for (var i = 1; i <= 3; i++) {
    MBoxPost("results", { step: i });
    sleep(20);
}
