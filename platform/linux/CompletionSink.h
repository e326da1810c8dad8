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
    std::mutex mutex;
    std::condition_variable queued;
    std::deque<Completion> completions;

    void Push(const Completion& completion)
    {
        {
            std::lock_guard lock(mutex);
            completions.push_back(completion);
        }
        queued.notify_one();
    }
};

} // namespace Platform
