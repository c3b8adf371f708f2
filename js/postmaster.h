// Named mailboxes owned by tasks.
#pragma once

#include <cstdint>

class PostMaster {
public:
    static PostMaster* getInstance();
    void deleteBoxesForTask(int64_t tid);
    bool taskHasMailbox(int64_t tid);
};
