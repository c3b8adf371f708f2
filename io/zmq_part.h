// One message part as libzmq handed it, closed with it.
#pragma once

#include <zmq.h>

#include <cstddef>

struct ZmqPart {
    zmq_msg_t msg;
    ZmqPart() { zmq_msg_init(&msg); }
    ~ZmqPart() { zmq_msg_close(&msg); }
    ZmqPart(const ZmqPart&) = delete;
    ZmqPart& operator=(const ZmqPart&) = delete;
    const char* data() { return static_cast<const char*>(zmq_msg_data(&msg)); }
    size_t size() { return zmq_msg_size(&msg); }
};
