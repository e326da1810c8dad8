#pragma once

#include <chrono>

namespace Tarn
{

// The one-shot timeout of a protocol driver, turned into OnTimeout when its time has passed with
// no stop. Needs a toolkit application object (a console one will do); starts, stops and notifies
// on the GUI thread. Tests call Notify directly instead of waiting.
//
// A driver stops its timeout at each answer and starts it again with the next request, once per
// data block during a transfer. A toolkit timer stopped and started each time would cost more than
// the rest of the block's handling, so the timeouts share one toolkit timer that goes off no later
// than the earliest deadline: a stop only forgets the deadline and a start only moves it, unless
// the timer would go off too late for it. A timer that goes off before a deadline is started
// again for the earliest one left; one that finds none ends there.
class CTimeoutHandler
{
public:
    CTimeoutHandler();
    virtual ~CTimeoutHandler();
    CTimeoutHandler(const CTimeoutHandler&) = delete;
    CTimeoutHandler& operator=(const CTimeoutHandler&) = delete;

    // The answer that the driver waits for has not come.
    virtual void OnTimeout() = 0;

    // Starts the timeout, restarting it if it runs; answers whether the toolkit's timer runs.
    bool StartTimeout(int milliseconds);
    void StopTimeout() { m_running = false; }

    // A timeout has been started and neither stopped nor notified since.
    bool IsRunning() const { return m_running; }
    // As the toolkit's timer says: it goes off once each time it is started.
    bool IsOneShot() const;
    // The milliseconds of the last start.
    int GetInterval() const { return m_interval; }

    // The timeout's time has passed: ends it and calls OnTimeout.
    void Notify();

private:
    class CClock;

    bool m_running = false;
    int m_interval = 0;
    std::chrono::steady_clock::time_point m_deadline;
};

} // namespace Tarn
