// A shared library that is no plug-in: it has no GetPluginFactory.
extern "C" __attribute__((visibility("default"))) int tavexNotAPlugin() { return 42; }
