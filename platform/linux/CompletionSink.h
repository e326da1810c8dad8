#pragma once

#include "platform/CompletionQueue.h"
#include "platform/Locking.h"

#include <deque>

namespace Platform
{

// The part of a completion queue that handles keep alive, so that a handle may outlive its queue.
struct CCompletionQueue::Shared
{
    CMutex mutex;
    CCondition queued;
    std::deque<Completion> completions GUARDED_BY(mutex);
    // A handler takes the completions: nobody waits in Get for them.
    bool direct GUARDED_BY(mutex) = false;

    // Held while the handler runs, so that calls come one at a time and in order.
    CMutex handing;
    Handler handler GUARDED_BY(handing);

    // Under the lock of the handle whose transfer ended, so that the order is kept.
    void Push(const Completion& completion) EXCLUDES(mutex)
    {
        bool wake;
        {
            CLock lock(mutex);
            completions.push_back(completion);
            wake = !direct;
        }
        if (wake)
        {
            queued.notify_one();
        }
    }

    // With no lock of any handle held: hands what is queued to the handler, if one is set.
    void Hand() EXCLUDES(handing, mutex)
    {
        CLock handingLock(handing);
        for (;;)
        {
            Completion next;
            {
                CLock lock(mutex);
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
