// JTcpSocket: the script class "TcpSocket", a TCP client link (see
// io/tcp_link.h). Waiting reads mark the task waiting and end with "Task
// killed" when the task is killed, or when the connection ends with nothing
// received.
#pragma once

#include "io/tcp_link.h"
#include "objects/link_class.h"

struct JTcpSocket : LinkClass<JTcpSocket, TcpLink> {
    static constexpr const char* kScriptName = "TcpSocket";
    static constexpr const char* kFactoryTag = "TcpSocket";
    static const jsbind::Method* methods();
};
