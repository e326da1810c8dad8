#pragma once

#include "platform/Locking.h"
#include "usb/DeviceCapabilities.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace Platform
{
class CDeviceHandle;
}

namespace Kelm::USB
{

// One I/O control of a capability query as the device answered it.
struct ControlAnswer
{
    std::uint32_t code = 0;
    std::vector<std::uint8_t> input;
    std::vector<std::uint8_t> output; // the bytes returned
    int error = 0;
};

// What a device said to one capability query, before anything is made of it: the query's I/O
// controls in the order they were asked, or why the device could not be asked at all.
struct CapsAnswers
{
    std::string interfaceClass;
    bool undefinedClass = false; // a class outside the table: nothing was opened
    int openError = 0;           // the open failed with this error: nothing was asked
    std::vector<ControlAnswer> answers;
};

// Opens the device at path for a query, asks it what DescribeDevice asks and closes it again.
// Any thread. While it runs, holding (if given) is told of the open handle, and of null once the
// handle is about to close; a stop flag that is set makes every request not yet sent fail with
// ECANCELED at once.
CapsAnswers AskDevice(const std::string& path, std::string_view interfaceClass,
                      const std::atomic<bool>* stop = nullptr,
                      const std::function<void(Platform::CDeviceHandle*)>& holding = {});

// Fills record from the answers exactly as DescribeDevice would from the device itself, and
// judges them. On UndefinedClass, Busy and OpenFailed the record keeps its values.
CapsResult FillRecord(const CapsAnswers& answers, CDeviceCapabilities& record);

// Asks devices for their capabilities on a thread of its own ("usb-query"), one at a time and in
// the order asked, so that a device that is slow to answer (each I/O control may take the
// driver's 2-s limit) holds up no one but the devices asked after it. Ask, TakeAnswers and the
// destructor are called on the owner's thread; ready is called on the query thread once answers
// are waiting to be taken, and may only queue work for the owner's thread.
class CCapabilityQuery
{
public:
    // key comes back with the answers of the device it was asked for.
    struct Answered
    {
        std::uintptr_t key = 0;
        CapsAnswers answers;
    };

    explicit CCapabilityQuery(std::function<void()> ready);
    // Cancels the query under way and drops the ones waiting. Waits for the thread, which may be
    // in the middle of opening a device: at most the driver's limit for reaching it and for its
    // greeting.
    ~CCapabilityQuery();
    CCapabilityQuery(const CCapabilityQuery&) = delete;
    CCapabilityQuery& operator=(const CCapabilityQuery&) = delete;

    void Ask(std::uintptr_t key, std::string path, std::string_view interfaceClass);
    // The answers that have come in since the last call, in the order they were asked for.
    std::vector<Answered> TakeAnswers();

private:
    struct Job
    {
        std::uintptr_t key;
        std::string path;
        std::string interfaceClass;
    };

    void Run();

    const std::function<void()> m_ready;
    std::atomic<bool> m_stopping{false};
    Platform::CMutex m_mutex;
    Platform::CCondition m_wake;
    std::deque<Job> m_jobs GUARDED_BY(m_mutex);
    std::vector<Answered> m_done GUARDED_BY(m_mutex);
    // The handle of the query under way, so that the destructor can cancel what it waits for.
    Platform::CDeviceHandle* m_asking GUARDED_BY(m_mutex) = nullptr;
    std::thread m_thread;
};

} // namespace Kelm::USB
