// The per-socket budget's parts that stand alone: a publisher's table of
// subscriptions as libzmq keeps it. The budget itself is ZmqReadLimit's
// (io/zmq_read_limit.h), in io/zmq_budget.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

// What a publisher's table of subscriptions holds, kept as libzmq keeps it:
// a topic once however many subscribers share it, and beside it an entry
// for each of them. The first subscriber to a topic is charged what the
// table holds for it, each other one only its own entry; a topic whose
// first subscriber left while others keep it is charged to none of them,
// but still counts in total().
class ZmqTopicTable {
public:
    // holder (a number never 0 nor given twice) subscribed to the topic of
    // `key` and `size` bytes, which it did not hold: what it is charged.
    uint64_t subscribe(uint64_t holder, uint64_t key, uint64_t size);
    // holder let go of a topic that subscribe() gave it: what it was
    // charged for it.
    uint64_t cancel(uint64_t holder, uint64_t key, uint64_t size);
    // What the table holds for all topics.
    uint64_t total() const { return total_; }
    size_t topics() const { return topics_.size(); }
    // What libzmq keeps for a topic's subscriber besides the first.
    static uint64_t shareCost();

private:
    struct Topic {
        uint32_t holders;
        uint64_t owner;  // who pays for the topic; 0: none
    };
    std::unordered_map<uint64_t, Topic> topics_;
    uint64_t total_ = 0;
};
