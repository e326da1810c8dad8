#pragma once

#include "platform/CompletionQueue.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace Platform
{

// The part of a completion queue that handles keep alive, so that a handle may outlive its queue.
struct CCompletionQueue::Shared
{
    std::mutex mutex; // guards completions and direct
    std::condition_variable queued;
    std::deque<Completion> completions;
    bool direct = false; // a handler takes the completions: nobody waits in Get for them

    // Held while the handler runs, so that calls come one at a time and in order.
    std::mutex handing;
    Handler handler;

    // Under the lock of the handle whose transfer ended, so that the order is kept.
    void Push(const Completion& completion)
    {
        bool wake;
        {
            std::lock_guard lock(mutex);
            completions.push_back(completion);
            wake = !direct;
        }
        if (wake)
        {
            queued.notify_one();
        }
    }

    // With no lock of any handle held: hands what is queued to the handler, if one is set.
    void Hand()
    {
        std::lock_guard handingLock(handing);
        for (;;)
        {
            Completion next;
            {
                std::lock_guard lock(mutex);
                if (!direct || completions.empty())
                {
                    return;
                }
                next = completions.front();
                completions.pop_front();
            }
            handler(next);
        }
    }
};

} // namespace Platform
