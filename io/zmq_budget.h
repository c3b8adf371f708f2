// The per-socket budget's parts that stand alone: a publisher's table of
// subscriptions as libzmq keeps it. The budget itself is ZmqReadLimit's
// (io/zmq_read_limit.h), in io/zmq_budget.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

// What a publisher's table of subscriptions holds, kept as libzmq keeps it:
// a topic once however many subscribers share it, and beside it an entry
// for each of them. Of the live subscribers to a topic the first pays what
// the table holds for it, each other one only its own entry; when the one
// paying leaves, the next live one pays. A departed subscriber's topics
// stay in libzmq's table until its socket takes the departure in: they
// count in total() until forgotten, but in no live subscriber's charge nor
// in live().
class ZmqTopicTable {
public:
    // holder (a number never 0 nor given twice) subscribed to the topic of
    // `key` and `size` bytes, which it did not hold.
    void subscribe(uint64_t holder, uint64_t key, uint64_t size);
    // A live holder let go of a topic it held.
    void cancel(uint64_t holder, uint64_t key, uint64_t size);
    // A live holder's connection closed (or was cut): libzmq keeps the
    // topic for it until the socket takes that in.
    void depart(uint64_t holder, uint64_t key, uint64_t size);
    // One departed holder's entry for the topic left libzmq's table.
    void forget(uint64_t key, uint64_t size);
    // What a live holder is charged for its topics.
    uint64_t charged(uint64_t holder) const;
    // What the table holds for all topics.
    uint64_t total() const { return total_; }
    // What it holds for live holders: what stays once departed ones' are
    // out; the sum of their charges.
    uint64_t live() const { return live_; }
    uint64_t departed() const { return total_ - live_; }
    // Of total(), the topics' own chains of nodes (live or departed holders),
    // shares aside: what libzmq walks at each departure.
    uint64_t nodes() const { return nodes_; }
    size_t topics() const { return topics_.size(); }
    // What libzmq keeps for a topic's subscriber besides the first.
    static uint64_t shareCost();

private:
    struct Topic {
        std::vector<uint64_t> live;  // its live holders; the first pays
        uint32_t departed = 0;       // departed holders still in libzmq's table
    };
    // A topic's live holders or departed ones changed from `before`.
    void changed(Topic& t, uint64_t size, size_t live_before, size_t all_before);
    // holder leaves the topic's live holders: the next one pays if it paid.
    void leave(Topic& t, uint64_t holder, uint64_t size);
    void charge(uint64_t holder, int64_t amount);
    std::unordered_map<uint64_t, Topic> topics_;
    std::unordered_map<uint64_t, uint64_t> charged_;
    uint64_t total_ = 0;
    uint64_t live_ = 0;
    uint64_t nodes_ = 0;
};
