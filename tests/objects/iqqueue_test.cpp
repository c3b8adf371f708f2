// JSIQQueue found again from script values: only its own objects answer,
// and an unbound object has no queue.
#include <gtest/gtest.h>

#include "js/binding.h"
#include "js/jstask.h"
#include "objects/iqdata.h"
#include "objects/iqqueue.h"

// The test lays six values on the engine's stack and asks at each index whether a JSIQQueue comes
// back; popfromstack and isInstanceOf have to agree on the answer. The pushes must stay in the
// order of the cases table, because its indices count back from the top: the bound object, pushed
// first of six, is at -6.
TEST(JSIQQueueHolder, FoundOnlyFromItsOwnObjects) {
    JSTask task("iqqueue-holder", {}, nullptr, 0);
    duk_context* ctx = task.getContext();
    ASSERT_TRUE(ctx);
    {
        // Creation without a registered class has to return null and leave the stack height as it
        // was, so a caller that gets null has nothing to pop.
        const duk_idx_t top = duk_get_top(ctx);
        EXPECT_EQ(JSIQQueue::createonstack(ctx, &task), nullptr);  // not registered yet
        EXPECT_EQ(duk_get_top(ctx), top);
    }
    jsbind::ClassBinding<JSIQQueue> q_binding(&task, ctx);
    jsbind::ClassBinding<IQData> iq_binding(&task, ctx);

    JSIQQueue* bound = JSIQQueue::createonstack(ctx, &task);
    ASSERT_NE(bound, nullptr);
    auto queue = IQQueues::getInstance()->getQueue("jsiqqueue-holder", true);
    bound->setIQQueue(queue);
    JSIQQueue* unbound = JSIQQueue::createonstack(ctx, &task);
    ASSERT_NE(unbound, nullptr);
    EXPECT_EQ(unbound->getName(), "no_name");
    EXPECT_EQ(unbound->getTask(), &task);
    ASSERT_NE(IQData::createonstack(ctx, &task), nullptr);
    duk_push_object(ctx);
    duk_push_string(ctx, "jsiqqueue-holder");
    duk_push_null(ctx);

    struct Case {
        duk_idx_t idx;
        const char* what;
        JSIQQueue* object;
        IQQueue* queue;
    };
    const Case cases[] = {
        {-6, "bound object", bound, queue.get()},
        {-5, "unbound object", unbound, nullptr},
        {-4, "IQData", nullptr, nullptr},
        {-3, "plain object", nullptr, nullptr},
        {-2, "the queue's name", nullptr, nullptr},
        {-1, "null", nullptr, nullptr},
        {100, "beyond the stack", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        JSIQQueue* o = JSIQQueue::popfromstack(ctx, c.idx);
        EXPECT_EQ(o, c.object);
        EXPECT_EQ(JSIQQueue::isInstanceOf(ctx, c.idx), c.object != nullptr);
        if (o) {
            // The unbound object is found like the bound one; what differs is its queue, which is
            // null.
            EXPECT_EQ(o->getIQQueue().get(), c.queue);
        }
    }
    // In spite of its name popfromstack leaves the value in place, so all six are still here to be
    // removed.
    duk_pop_n(ctx, 6);
    IQQueues::getInstance()->delQueue("jsiqqueue-holder");
}
