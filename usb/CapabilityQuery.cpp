#include "usb/CapabilityQuery.h"

#include "platform/DeviceHandle.h"
#include "usb/USBEvents.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <pthread.h>

namespace Kelm::USB
{

namespace
{

// Asks the open device and writes down every question with its answer.
class CRecordingChannel : public IControlChannel
{
public:
    CRecordingChannel(Platform::CDeviceHandle& handle, const std::atomic<bool>* stop,
                      std::vector<ControlAnswer>& answers)
        : m_handle(handle), m_stop(stop), m_answers(answers)
    {
    }

    int IoControl(std::uint32_t code, std::span<const std::uint8_t> input,
                  std::span<std::uint8_t> output, std::size_t& returned) override
    {
        returned = 0;
        const int error =
            m_stop && *m_stop ? ECANCELED : m_handle.IoControl(code, input, output, returned);
        const auto answered = output.first(error == 0 ? returned : 0);
        m_answers.push_back(ControlAnswer{
            code, {input.begin(), input.end()}, {answered.begin(), answered.end()}, error});
        return error;
    }

private:
    Platform::CDeviceHandle& m_handle;
    const std::atomic<bool>* m_stop;
    std::vector<ControlAnswer>& m_answers;
};

// Answers the same questions, in the same order, with what the device answered then.
class CReplayChannel : public IControlChannel
{
public:
    explicit CReplayChannel(const std::vector<ControlAnswer>& answers) : m_answers(answers) {}

    int IoControl(std::uint32_t code, std::span<const std::uint8_t> input,
                  std::span<std::uint8_t> output, std::size_t& returned) override
    {
        returned = 0;
        // The questions follow from the answers, so they come out the same; anything else was
        // never asked of the device.
        if (m_next == m_answers.size() || m_answers[m_next].code != code ||
            !std::equal(input.begin(), input.end(), m_answers[m_next].input.begin(),
                        m_answers[m_next].input.end()))
        {
            return EIO;
        }
        const ControlAnswer& answer = m_answers[m_next++];
        if (answer.error != 0)
        {
            return answer.error;
        }
        returned = std::min(output.size(), answer.output.size());
        std::copy_n(answer.output.begin(), returned, output.begin());
        return 0;
    }

private:
    const std::vector<ControlAnswer>& m_answers;
    std::size_t m_next = 0;
};

} // namespace

CapsAnswers AskDevice(const std::string& path, std::string_view interfaceClass,
                      const std::atomic<bool>* stop,
                      const std::function<void(Platform::CDeviceHandle*)>& holding)
{
    CapsAnswers result;
    result.interfaceClass = interfaceClass;
    const auto defaults = FindInterfaceClass(interfaceClass);
    if (!defaults)
    {
        result.undefinedClass = true;
        return result;
    }
    std::unique_ptr<Platform::CDeviceHandle> handle;
    if (const int error =
            Platform::CDeviceHandle::Open(path, Platform::DeviceAccess::Query, handle))
    {
        result.openError = error;
        return result;
    }
    if (holding)
    {
        holding(handle.get());
    }
    CRecordingChannel channel(*handle, stop, result.answers);
    // Which questions come next depends on the answers so far; the record made of them here only
    // steers the questions and is not kept.
    CDeviceCapabilities scratch(kNoSlot);
    DescribeDevice(channel, *defaults, scratch);
    if (holding)
    {
        holding(nullptr);
    }
    return result;
}

CapsResult FillRecord(const CapsAnswers& answers, CDeviceCapabilities& record)
{
    const auto defaults = FindInterfaceClass(answers.interfaceClass);
    if (answers.undefinedClass || !defaults)
    {
        return CapsResult::UndefinedClass;
    }
    if (answers.openError != 0)
    {
        return answers.openError == EACCES ? CapsResult::Busy : CapsResult::OpenFailed;
    }
    CReplayChannel replay(answers.answers);
    return DescribeDevice(replay, *defaults, record);
}

CCapabilityQuery::CCapabilityQuery(std::function<void()> ready) : m_ready(std::move(ready))
{
    m_thread = std::thread(&CCapabilityQuery::Run, this);
    // Named so that it can be told apart in a debugger, and checked for in tests.
    ::pthread_setname_np(m_thread.native_handle(), "usb-query");
}

CCapabilityQuery::~CCapabilityQuery()
{
    {
        Platform::CLock lock(m_mutex);
        m_stopping = true;
        m_jobs.clear();
        // The handle is not closed while this lock is held (see Run), so it is safe to use.
        if (m_asking)
        {
            m_asking->Cancel();
        }
    }
    m_wake.notify_all();
    m_thread.join();
}

void CCapabilityQuery::Ask(std::uintptr_t key, std::string path, std::string_view interfaceClass)
{
    {
        Platform::CLock lock(m_mutex);
        m_jobs.push_back(Job{key, std::move(path), std::string(interfaceClass)});
    }
    m_wake.notify_all();
}

std::vector<CCapabilityQuery::Answered> CCapabilityQuery::TakeAnswers()
{
    Platform::CLock lock(m_mutex);
    std::vector<Answered> done;
    done.swap(m_done);
    return done;
}

void CCapabilityQuery::Run()
{
    for (;;)
    {
        Job job;
        {
            Platform::CLock lock(m_mutex);
            m_wake.wait(m_mutex,
                        [this]() REQUIRES(m_mutex) { return m_stopping || !m_jobs.empty(); });
            if (m_stopping)
            {
                return;
            }
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        CapsAnswers answers = AskDevice(job.path, job.interfaceClass, &m_stopping,
                                        [this](Platform::CDeviceHandle* handle)
                                        {
                                            Platform::CLock lock(m_mutex);
                                            m_asking = handle;
                                            if (handle && m_stopping)
                                            {
                                                handle->Cancel();
                                            }
                                        });
        bool first;
        {
            Platform::CLock lock(m_mutex);
            if (m_stopping)
            {
                return;
            }
            first = m_done.empty();
            m_done.push_back(Answered{job.key, std::move(answers)});
        }
        // One notice for however many answers wait, as the owner takes them all at once.
        if (first)
        {
            m_ready();
        }
    }
}

} // namespace Kelm::USB
