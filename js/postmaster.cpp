/*
 * Answers that no task has a mailbox and deletes nothing.
 */
#include "js/postmaster.h"

PostMaster* PostMaster::getInstance() {
    static PostMaster instance;
    return &instance;
}

void PostMaster::deleteBoxesForTask(int64_t) {}
bool PostMaster::taskHasMailbox(int64_t) { return false; }
