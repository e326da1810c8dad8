/*
 * Exercises CWaitableEvent and WaitForAny, which blocks until an event in a list is signalled and
 * reports its position. Single-threaded tests append an event that is already signalled, so a wait
 * that finds nothing else returns the fallback's position instead of hanging. The last two tests
 * use real threads to check waking and that one automatic signal releases one waiter.
 */
#include "platform/WaitableEvent.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace
{

using Platform::CWaitableEvent;
using Platform::EventReset;
using Platform::WaitForAny;

// Upper bound for things that should happen; it costs time only when a test fails.
constexpr auto kPatience = std::chrono::seconds(10);

std::size_t Wait(std::initializer_list<CWaitableEvent*> events)
{
    std::vector<CWaitableEvent*> list(events);
    // 99 lies beyond the lists used here, so an index left unset cannot pass for a real position.
    std::size_t index = 99;
    EXPECT_EQ(0, WaitForAny(list, index));
    return index;
}

TEST(WaitableEvent, AutoResetIsConsumedByTheWaitThatSeesIt)
{
    CWaitableEvent automatic(EventReset::Auto);
    CWaitableEvent fallback(EventReset::Manual, true);
    automatic.Set();
    automatic.Set(); // two signals before a wait count as one
    EXPECT_EQ(0u, Wait({&automatic, &fallback}));
    // The first wait consumed the signal, so only the fallback at position 1 is left.
    EXPECT_EQ(1u, Wait({&automatic, &fallback}));

    CWaitableEvent initially(EventReset::Auto, true);
    EXPECT_EQ(0u, Wait({&initially, &fallback}));
    EXPECT_EQ(1u, Wait({&initially, &fallback}));
}

TEST(WaitableEvent, ManualResetStaysSignalledUntilReset)
{
    CWaitableEvent manual(EventReset::Manual);
    CWaitableEvent fallback(EventReset::Manual, true);
    manual.Set();
    EXPECT_EQ(0u, Wait({&manual, &fallback}));
    EXPECT_EQ(0u, Wait({&manual, &fallback}));
    manual.Reset();
    EXPECT_EQ(1u, Wait({&manual, &fallback}));
    manual.Reset(); // resetting an event that is not signalled changes nothing
    EXPECT_EQ(1u, Wait({&manual, &fallback}));
}

TEST(WaitableEvent, LowestSignalledPositionWins)
{
    CWaitableEvent a(EventReset::Auto);
    CWaitableEvent b(EventReset::Auto);
    CWaitableEvent c(EventReset::Auto);
    // Set in reverse order to show that position decides and not time. Taking b at 1 must leave c
    // signalled, which the second wait finds at 2.
    c.Set();
    b.Set();
    EXPECT_EQ(1u, Wait({&a, &b, &c}));
    EXPECT_EQ(2u, Wait({&a, &b, &c}));
    std::vector<CWaitableEvent*> none;
    std::size_t index = 0;
    EXPECT_EQ(EINVAL, WaitForAny(none, index));
}

TEST(WaitableEvent, SetWakesAWaiterOnAnotherThread)
{
    CWaitableEvent stop(EventReset::Manual);
    CWaitableEvent work(EventReset::Auto);
    auto waiter = std::async(std::launch::async, [&] { return Wait({&stop, &work}); });
    // A timeout here shows that the waiter is blocked while neither event is signalled.
    EXPECT_EQ(std::future_status::timeout, waiter.wait_for(std::chrono::milliseconds(50)));
    work.Set();
    ASSERT_EQ(std::future_status::ready, waiter.wait_for(kPatience));
    EXPECT_EQ(1u, waiter.get());
}

TEST(WaitableEvent, OneAutoResetSignalWakesExactlyOneOfTwoWaiters)
{
    CWaitableEvent shared(EventReset::Auto);
    std::mutex mutex;
    std::condition_variable changed;
    int woken = 0;
    auto wait = [&]
    {
        Wait({&shared});
        std::lock_guard lock(mutex);
        ++woken;
        changed.notify_all();
    };
    // Declared after the event, mutex, condition variable and counter, so the threads are joined
    // before those are destroyed.
    std::jthread first(wait);
    std::jthread second(wait);
    // It does not matter whether a thread is waiting yet: the signal stays until one wait consumes
    // it.
    shared.Set();
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, kPatience, [&] { return woken >= 1; }));
    // Here the timeout is the expected result: the second thread must still be blocked.
    EXPECT_FALSE(
        changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return woken >= 2; }));
    lock.unlock();
    shared.Set();
    lock.lock();
    EXPECT_TRUE(changed.wait_for(lock, kPatience, [&] { return woken == 2; }));
}

} // namespace
