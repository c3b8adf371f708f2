// DDCBankChannel as other classes use it: found again from script values
// (only its own objects answer), and its output handed out only while the
// channel does not run.
#include <gtest/gtest.h>

#include <memory>

#include "js/binding.h"
#include "js/jstask.h"
#include "objects/ddcbank.h"
#include "objects/iqdata.h"

TEST(DDCBankChannelContract, FoundFromItsObjectsAndOutputOnlyWhileIdle) {
    JSTask task("ddcbank-contract", {}, nullptr, 0);
    duk_context* ctx = task.getContext();
    ASSERT_TRUE(ctx);
    EXPECT_EQ(DDCBankChannel::createonstack(ctx, &task), nullptr);  // not registered yet
    auto channels = DDCBankChannel::makeBinding(&task, ctx);
    jsbind::ClassBinding<IQData> iq_binding(&task, ctx);

    CpxSampleQueue input(4);
    auto slicer = std::make_unique<StreamSlicer>(SliceUser{&task, task.getTID()}, &input, 1e6, 2, 8192);
    auto slice = slicer->addDDCQueue(20000, 0, 2000);
    ASSERT_TRUE(slice);

    DDCBankChannel* attached = DDCBankChannel::createonstack(ctx, &task);
    ASSERT_NE(attached, nullptr);
    attached->configure(slice);
    DDCBankChannel* detached = DDCBankChannel::createonstack(ctx, &task);
    ASSERT_NE(detached, nullptr);
    ASSERT_NE(IQData::createonstack(ctx, &task), nullptr);
    duk_push_object(ctx);
    duk_push_string(ctx, slice->getUUID().c_str());

    struct Case {
        duk_idx_t idx;
        const char* what;
        DDCBankChannel* object;
    } cases[] = {
        {-5, "attached channel", attached}, {-4, "detached channel", detached}, {-3, "IQData", nullptr},
        {-2, "plain object", nullptr},      {-1, "the UUID", nullptr},          {100, "beyond the stack", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(DDCBankChannel::popfromstack(ctx, c.idx), c.object);
        EXPECT_EQ(DDCBankChannel::isInstanceOf(ctx, c.idx), c.object != nullptr);
    }
    duk_pop_n(ctx, 3);  // the channel objects stay: popping them frees them

    // The reader is the task; the output is the slice's own queue, shared.
    EXPECT_EQ(slice->getUserTask().who, &task);
    EXPECT_EQ(detached->getOutput(), nullptr);
    std::shared_ptr<CpxSampleQueue> out = attached->getOutput();
    ASSERT_TRUE(out);
    EXPECT_EQ(out.get(), slice->getQueue());
    ASSERT_TRUE(slice->start());
    EXPECT_EQ(attached->getOutput(), nullptr);  // running: read by its script
    ASSERT_TRUE(slice->stop());
    EXPECT_EQ(attached->getOutput().get(), slice->getQueue());

    // Gone with its slicer: detached, while the shared queue lives on.
    slicer.reset();
    EXPECT_FALSE(attached->exists());
    EXPECT_EQ(attached->getOutput(), nullptr);
    out->add(CpxBlockAlloc(0, 1, CF32));
    CpxBlockFree(out->tryPop());
    duk_pop_2(ctx);
    channels.reset();
}

// What the web side reads of a channel: the channel's own values while it is
// attached (its slice only while idle), and an empty uuid, zeros and false
// once it is released, its bank is gone, or its task is being killed.
TEST(DDCBankChannelContract, WebSideValuesAttachedAndDetached) {
    enum class Detach { Released, BankGone, KillPending };
    for (Detach how : {Detach::Released, Detach::BankGone, Detach::KillPending}) {
        SCOPED_TRACE(int(how));
        JSTask task("ddcbank-web", {}, nullptr, 0);
        CpxSampleQueue input(4);
        auto slicer = std::make_unique<StreamSlicer>(SliceUser{&task, task.getTID()}, &input, 1e6, 2, 8192);
        auto slice = slicer->addDDCQueue(20000, 1500, 2000);
        ASSERT_TRUE(slice);
        DDCBankChannel ch(nullptr, &task);
        ch.configure(slice);

        EXPECT_EQ(ch.getUUID(), slice->getUUID());
        EXPECT_EQ(ch.getCenterFrequency(), 1500);  // a queue has no receiver centre
        EXPECT_FLOAT_EQ(ch.getOffset(), 1500.0f);
        EXPECT_EQ(ch.getSampleRate(), 20000);
        EXPECT_EQ(ch.getSlice(), slice);
        EXPECT_TRUE(ch.setOffset(-250.5f));
        EXPECT_FLOAT_EQ(ch.getOffset(), -250.5f);
        // Past the input's band (1 MHz in, 20 kHz out: 490 kHz) the
        // channel stays where it was.
        EXPECT_FALSE(ch.setOffset(490001.0f));
        EXPECT_FALSE(ch.setOffset(-900000.0f));
        EXPECT_FLOAT_EQ(ch.getOffset(), -250.5f);
        EXPECT_EQ(slice->maxOffset(), 490000.0);
        ASSERT_TRUE(slice->start());
        EXPECT_TRUE(ch.isRunning());
        EXPECT_EQ(ch.getSlice(), nullptr) << "a running channel is read by its script";
        ASSERT_TRUE(slice->stop());
        EXPECT_FALSE(ch.isRunning());

        if (how == Detach::Released) SliceOuputQueueRepository::getInstance()->delQueue(slice->getUUID());
        else if (how == Detach::BankGone) slicer.reset();
        else task.killRequest();
        EXPECT_EQ(ch.getUUID(), "");
        EXPECT_EQ(ch.getCenterFrequency(), 0);
        EXPECT_EQ(ch.getOffset(), 0.0f);
        EXPECT_EQ(ch.getSampleRate(), 0);
        EXPECT_FALSE(ch.isRunning());
        EXPECT_FALSE(ch.setOffset(100.0f));
        EXPECT_EQ(ch.getSlice(), nullptr);
        EXPECT_EQ(ch.getOutput(), nullptr);
        slicer.reset();
    }
}
