/*
 * Checks that posted completions leave the queue in the order they were posted, and that a post
 * wakes a thread already blocked in Get.
 */
#include "platform/CompletionQueue.h"

#include <chrono>
#include <future>
#include <gtest/gtest.h>

namespace
{

using Platform::CCompletionQueue;
using Platform::Completion;
using Platform::CompletionKind;

TEST(CompletionQueue, PostedCompletionsArriveInOrderWithTheirKeys)
{
    CCompletionQueue queue;
    // The keys are deliberately unsorted, so a queue that ordered by key would fail.
    for (std::uintptr_t key : {3u, 1u, 2u})
    {
        queue.Post(key);
    }
    for (std::uintptr_t key : {3u, 1u, 2u})
    {
        const Completion completion = queue.Get();
        EXPECT_EQ(key, completion.key);
        EXPECT_EQ(CompletionKind::Posted, completion.kind);
        EXPECT_EQ(0, completion.error);
    }
}

TEST(CompletionQueue, PostWakesAGetterBlockedOnAnotherThread)
{
    CCompletionQueue queue;
    auto getter = std::async(std::launch::async, [&queue] { return queue.Get(); });
    // A timeout is the wanted result: it shows that Get waits on an empty queue instead of
    // returning.
    EXPECT_EQ(std::future_status::timeout, getter.wait_for(std::chrono::milliseconds(50)));
    queue.Post(42);
    ASSERT_EQ(std::future_status::ready, getter.wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(42u, getter.get().key);
}

} // namespace
