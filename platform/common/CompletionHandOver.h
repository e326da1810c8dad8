#pragma once

#include "platform/CompletionQueue.h"
#include "platform/Locking.h"

#include <deque>

namespace Platform
{

// How the ends of transfers leave a completion queue: queued for Get, or handed to the handler
// by the thread that saw them end. Each platform's CCompletionQueue::Shared is one, with what
// its platform adds.
struct CCompletionHandOver
{
    CMutex mutex;
    CCondition queued;
    std::deque<Completion> completions GUARDED_BY(mutex);
    // A handler takes the completions: nobody waits in Get for them.
    bool direct GUARDED_BY(mutex) = false;

    // Held while the handler runs, so that calls come one at a time and in order.
    CMutex handing;
    CCompletionQueue::Handler handler GUARDED_BY(handing);

    // Under the lock of the handle whose transfer ended, so that the order is kept.
    void Push(const Completion& completion) EXCLUDES(mutex);
    // With no lock of any handle held: hands what is queued to the handler, if one is set.
    void Hand() EXCLUDES(handing, mutex);
    // CCompletionQueue::Get.
    Completion Take() EXCLUDES(mutex);
    // CCompletionQueue::SetHandler.
    void Replace(CCompletionQueue::Handler next) EXCLUDES(handing, mutex);
};

} // namespace Platform
