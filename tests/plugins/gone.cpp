// A library the "needsgone" plug-in is linked to, kept where the dynamic
// loader does not look.
extern "C" __attribute__((visibility("default"))) const char* tavexGoneName() { return "gone"; }
