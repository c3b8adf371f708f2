/*
 * Keeps mailboxes in two indexes guarded by one mutex: by name for lookups, by task id for
 * cleanup. The by-name calls copy a shared handle under the lock and use the box after releasing
 * it, so a slow box does not hold up the registry. A task's end removes its boxes from both
 * indexes first and shuts them down afterwards.
 */
#include "base/messaging/postmaster.h"

namespace {
// Boxes still registered at process exit: their bridges may still run, so
// they are kept, not torn down among the other static destructors.
std::vector<std::shared_ptr<MailBox>>* leftover = nullptr;
} // namespace

PostMaster* PostMaster::getInstance() {
    static PostMaster instance;
    return &instance;
}

PostMaster::~PostMaster() {
    std::lock_guard<std::mutex> lock(mutex_);
    // This vector is never deleted, so its handles keep the reference counts above zero and
    // clearing the two maps below destroys no box.
    leftover = new std::vector<std::shared_ptr<MailBox>>();
    for (auto& entry : boxes_) leftover->push_back(std::move(entry.second));
    boxes_.clear();
    owners_.clear();
}

std::shared_ptr<MailBox> PostMaster::createBoxFor(int64_t owner_tid, const char* name, bool* created) {
    if (created) *created = false;
    if (!name || !*name) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = boxes_.find(name);
    if (it != boxes_.end()) return nullptr;
    auto box = std::make_shared<MailBox>(name);
    boxes_.emplace(name, box);
    // The second handle to the same box; both indexes change under one lock, so no other thread
    // sees a box that has a name but no owner entry. Task id 0 gets a list like any other id.
    owners_[owner_tid].push_back(box);
    if (created) *created = true;
    return box;
}

MailBox* PostMaster::createBox(int64_t owner_tid, const char* name) {
    if (!name || !*name) return nullptr;
    bool created = false;
    auto box = createBoxFor(owner_tid, name, &created);
    // A null from createBoxFor here means the name is taken, since empty names were turned away
    // above.
    return box ? box.get() : getBox(name);
}

std::shared_ptr<MailBox> PostMaster::findBox(const char* name) {
    if (!name) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = boxes_.find(name);
    return it == boxes_.end() ? nullptr : it->second;
}

// The temporary handle dies with this statement, so the returned pointer does not keep the box
// alive.
MailBox* PostMaster::getBox(const char* name) { return findBox(name).get(); }

bool PostMaster::postMessage(const char* name, Message* message, const KeepWaiting& keep_waiting) {
    if (!message) return false;
    // The local handle keeps the box alive through a long wait, even if its owner's boxes are
    // deleted meanwhile.
    auto box = findBox(name);
    if (!box) return false;
    // Outside the registry lock: a write box may make the poster wait.
    return box->postMessage(message, keep_waiting);
}

bool PostMaster::hasMessage(const char* name) {
    auto box = findBox(name);
    return box && box->hasMessage();
}

bool PostMaster::isSendingMessage(const char* name) {
    auto box = findBox(name);
    return box && box->isSendingMessage();
}

bool PostMaster::isFull(const char* name) {
    auto box = findBox(name);
    return box && box->isFull();
}

bool PostMaster::setMaxCapacity(const char* name, int capacity) {
    auto box = findBox(name);
    if (!box) return false;
    box->setMaxCapacity(capacity);
    return true;
}

Message* PostMaster::pop(const char* name) {
    auto box = findBox(name);
    return box ? box->pop() : nullptr;
}

bool PostMaster::taskHasMailbox(int64_t tid) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = owners_.find(tid);
    return it != owners_.end() && !it->second.empty();
}

std::vector<std::string> PostMaster::getKeys() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> keys;
    keys.reserve(boxes_.size());
    for (const auto& entry : boxes_) keys.push_back(entry.first);
    return keys;
}

void PostMaster::deleteBoxesForTask(int64_t tid) {
    std::list<std::shared_ptr<MailBox>> gone;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = owners_.find(tid);
        if (it == owners_.end()) return;
        // Moves the handles out before the entry is erased, so the boxes survive until the
        // shutdown loop.
        gone.swap(it->second);
        owners_.erase(it);
        for (const auto& box : gone) {
            auto named = boxes_.find(box->getMBoxName());
            // Compares the box as well as the name, so a different box registered under that name
            // stays.
            if (named != boxes_.end() && named->second == box) boxes_.erase(named);
        }
    }
    // Bridge teardown joins threads and talks to the broker: never under the registry lock.
    for (const auto& box : gone) box->shutdown();
}
