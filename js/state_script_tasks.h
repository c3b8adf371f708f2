// State machines start their states' scripts as tasks of the task registry.
#pragma once

// Makes every state machine of the process start its scripts as new tasks:
// named by the state, the state context as their only argument, parent 0.
void installStateScriptTasks();
