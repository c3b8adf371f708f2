// JSSerialPort: the script class "SerialPort", a raw byte link over a serial
// device (see io/serial_link.h). Waiting reads mark the task waiting and end
// with "Task killed" when the task is killed.
#pragma once

#include "io/serial_link.h"
#include "objects/link_class.h"

struct JSSerialPort : LinkClass<JSSerialPort, SerialLink> {
    static constexpr const char* kScriptName = "SerialPort";
    static constexpr const char* kFactoryTag = "JSerialPort";
    static const jsbind::Method* methods();
};
