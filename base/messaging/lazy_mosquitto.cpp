// libmosquitto, opened when a mailbox first bridges to a broker (see
// base/lazy_library.h).
#include <mosquitto.h>

#include "base/lazy_library.h"

namespace {
// Every libmosquitto function that mqtt_bridge.cpp calls is declared below against this one
// library object, so they all share a single opening of the library. The bridge code keeps using
// the ordinary mosquitto_* names and the types from mosquitto.h. The object sits in an unnamed
// namespace, so other source files cannot refer to it by this name.
LazyLibrary g_mosquitto("libmosquitto.so.1", "libmosquitto1");
}  // namespace

// Each entry gives the library object, return type, function name, parameter list and the
// arguments to pass on. The two lists are parenthesised so that their commas do not split them
// into further macro arguments. The names in the last list must match the parameters in number and
// order: here MqttBridge::connect supplies client, host, port and keep-alive seconds as a, b, c
// and d. Swapping c and d would still compile, since both are int. A function without parameters,
// such as mosquitto_lib_init, takes (void) and ().
TAVEX_LAZY_FUNCTION(g_mosquitto, int, mosquitto_connect_async, (struct mosquitto * a, const char* b, int c, int d),
                    (a, b, c, d))
TAVEX_LAZY_FUNCTION(g_mosquitto, void, mosquitto_connect_callback_set,
                    (struct mosquitto * a, void (*b)(struct mosquitto*, void*, int)), (a, b))
TAVEX_LAZY_FUNCTION(g_mosquitto, void, mosquitto_destroy, (struct mosquitto * a), (a))
TAVEX_LAZY_FUNCTION(g_mosquitto, int, mosquitto_disconnect, (struct mosquitto * a), (a))
TAVEX_LAZY_FUNCTION(g_mosquitto, void, mosquitto_disconnect_callback_set,
                    (struct mosquitto * a, void (*b)(struct mosquitto*, void*, int)), (a, b))
TAVEX_LAZY_FUNCTION(g_mosquitto, int, mosquitto_lib_init, (void), ())
TAVEX_LAZY_FUNCTION(g_mosquitto, void, mosquitto_log_callback_set,
                    (struct mosquitto * a, void (*b)(struct mosquitto*, void*, int, const char*)), (a, b))
TAVEX_LAZY_FUNCTION(g_mosquitto, int, mosquitto_loop, (struct mosquitto * a, int b, int c), (a, b, c))
TAVEX_LAZY_FUNCTION(g_mosquitto, void, mosquitto_message_callback_set,
                    (struct mosquitto * a, void (*b)(struct mosquitto*, void*, const struct mosquitto_message*)),
                    (a, b))
TAVEX_LAZY_FUNCTION(g_mosquitto, struct mosquitto*, mosquitto_new, (const char* a, bool b, void* c), (a, b, c))
TAVEX_LAZY_FUNCTION(g_mosquitto, int, mosquitto_pub_topic_check2, (const char* a, size_t b), (a, b))
TAVEX_LAZY_FUNCTION(g_mosquitto, int, mosquitto_publish,
                    (struct mosquitto * a, int* b, const char* c, int d, const void* e, int f, bool g),
                    (a, b, c, d, e, f, g))
TAVEX_LAZY_FUNCTION(g_mosquitto, void, mosquitto_publish_callback_set,
                    (struct mosquitto * a, void (*b)(struct mosquitto*, void*, int)), (a, b))
TAVEX_LAZY_FUNCTION(g_mosquitto, int, mosquitto_reconnect_async, (struct mosquitto * a), (a))
TAVEX_LAZY_FUNCTION(g_mosquitto, int, mosquitto_sub_topic_check2, (const char* a, size_t b), (a, b))
TAVEX_LAZY_FUNCTION(g_mosquitto, int, mosquitto_subscribe, (struct mosquitto * a, int* b, const char* c, int d),
                    (a, b, c, d))
TAVEX_LAZY_FUNCTION(g_mosquitto, int, mosquitto_threaded_set, (struct mosquitto * a, bool b), (a, b))
TAVEX_LAZY_FUNCTION(g_mosquitto, int, mosquitto_username_pw_set,
                    (struct mosquitto * a, const char* b, const char* c), (a, b, c))
TAVEX_LAZY_FUNCTION(g_mosquitto, int, mosquitto_validate_utf8, (const char* a, int b), (a, b))
