// Shows one channelizer channel as JSON (GET) and lets a client shift it
// inside its input band or retune the receiver that feeds it (POST).
// Nothing publishes it on its own; a program registers it for a channel.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "system/civetserver.h"

class SliceOuputQueue;

class StreamRemoteControl : public CivetHandler {
public:
    // The channel, looked up at every request: its slice, or null when the
    // channel is detached (released, its bank gone, its task being killed).
    using ChannelLookup = std::function<std::shared_ptr<SliceOuputQueue>()>;

    explicit StreamRemoteControl(ChannelLookup channel) : channel_(std::move(channel)) {}

    bool handleGet(CivetRequest& request) override;
    bool handlePost(CivetRequest& request) override;

    // GET's JSON text.
    std::string state();
    // One action (null: the parameter is absent); the status.
    bool act(const std::string* action, const std::string* offset, const std::string* freq);

private:
    ChannelLookup channel_;
};
