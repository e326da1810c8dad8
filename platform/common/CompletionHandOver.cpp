#include "platform/common/CompletionHandOver.h"

namespace Platform
{

void CCompletionHandOver::Push(const Completion& completion)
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

void CCompletionHandOver::Hand()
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

Completion CCompletionHandOver::Take()
{
    CLock lock(mutex);
    queued.wait(mutex, [this]() REQUIRES(mutex) { return !completions.empty(); });
    Completion completion = completions.front();
    completions.pop_front();
    return completion;
}

void CCompletionHandOver::Replace(CCompletionQueue::Handler next)
{
    {
        CLock handingLock(handing);
        CLock lock(mutex);
        handler = std::move(next);
        direct = static_cast<bool>(handler);
    }
    Hand();
}

} // namespace Platform
