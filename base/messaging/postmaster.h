// The post office: the process-wide registry of named mailboxes, which
// records the task (by id) that made each box and deletes a task's boxes
// when the task ends.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/messaging/mailbox.h"

class PostMaster {
public:
    static PostMaster* getInstance();

    // The box of that name (made now, owned by task `owner_tid`; 0 for no
    // task) or the one already registered; null for a null or empty name.
    MailBox* createBox(int64_t owner_tid, const char* name);
    // Like createBox, but only a new box is returned (created says which);
    // the handle keeps the box alive while the caller uses it.
    std::shared_ptr<MailBox> createBoxFor(int64_t owner_tid, const char* name, bool* created);

    // A raw box is valid only until its owner ends; prefer findBox or the
    // by-name calls below from threads that are not the owner's.
    MailBox* getBox(const char* name);
    std::shared_ptr<MailBox> findBox(const char* name);

    // False (the message stays the caller's) when the name or message is
    // null or no box has that name; otherwise the box's answer, and the
    // message is the box's.
    bool postMessage(const char* name, Message* message, const KeepWaiting& keep_waiting = nullptr);
    bool hasMessage(const char* name);
    bool isSendingMessage(const char* name);
    bool isFull(const char* name);
    bool setMaxCapacity(const char* name, int capacity);
    // Never waits; null when there is no message or no such box.
    Message* pop(const char* name);

    bool taskHasMailbox(int64_t tid);
    std::vector<std::string> getKeys();

    // Unregisters every box the task made, then stops their bridges outside
    // the registry lock; each box is freed once its last user lets go.
    void deleteBoxesForTask(int64_t tid);

    ~PostMaster();

private:
    PostMaster() = default;

    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<MailBox>> boxes_;
    std::map<int64_t, std::list<std::shared_ptr<MailBox>>> owners_;
};
