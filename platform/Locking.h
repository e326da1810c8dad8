#pragma once

#include <condition_variable>
#include <mutex>

// Which lock guards which data, said to the compiler: clang's thread-safety analysis
// (-Wthread-safety) checks that guarded data is touched only with its lock held and that
// functions which need a lock are called with it. Other compilers see nothing of it.
#if defined(__clang__)
#define CENDRA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define CENDRA_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(name) CENDRA_THREAD_ANNOTATION(capability(name))
#define SCOPED_CAPABILITY CENDRA_THREAD_ANNOTATION(scoped_lockable)
// Data read or written only with the lock held.
#define GUARDED_BY(lock) CENDRA_THREAD_ANNOTATION(guarded_by(lock))
// A function called only with the locks held; it neither takes nor lets go of them.
#define REQUIRES(...) CENDRA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function that takes the locks itself, so it must not be called with them held.
#define EXCLUDES(...) CENDRA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) CENDRA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) CENDRA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// For the few places whose safety rests on a rule the analysis cannot see; each says which.
#define NO_THREAD_SAFETY_ANALYSIS CENDRA_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace Platform
{

// std::mutex as a capability that the analysis knows. lock and unlock keep the standard names, so
// that CCondition can wait on it.
class CAPABILITY("mutex") CMutex
{
public:
    void lock() ACQUIRE() { m_mutex.lock(); }
    void unlock() RELEASE() { m_mutex.unlock(); }

private:
    std::mutex m_mutex;
};

// Holds a CMutex from its construction to the end of its scope.
class SCOPED_CAPABILITY CLock
{
public:
    explicit CLock(CMutex& mutex) ACQUIRE(mutex) : m_mutex(mutex) { m_mutex.lock(); }
    ~CLock() RELEASE()
    {
        if (m_held)
            m_mutex.unlock();
    }
    CLock(const CLock&) = delete;
    CLock& operator=(const CLock&) = delete;

    // Lets the mutex go before the scope ends.
    void Unlock() RELEASE()
    {
        m_held = false;
        m_mutex.unlock();
    }

private:
    CMutex& m_mutex;
    bool m_held = true;
};

// A condition waited for with its CMutex held: wait(mutex, ...) lets the mutex go while it
// sleeps and holds it again when it returns. A predicate that reads guarded data says so with
// REQUIRES(mutex) after its parameter list.
using CCondition = std::condition_variable_any;

} // namespace Platform
