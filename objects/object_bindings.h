// The script classes of this folder join the runtime's binding order.
#pragma once

// Installs every class of objects/; call before the first task starts
// (again is harmless).
void installObjectBindings();
