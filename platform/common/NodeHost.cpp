#include "platform/common/NodeHost.h"

#include "platform/common/NodeEnvelope.h"

#include <algorithm>
#include <cerrno>

#ifdef _WIN32
#include "platform/windows/CompletionPort.h"
#else
#include "platform/linux/CompletionSink.h"
#endif

namespace Platform
{

namespace
{

// Bulk transfers that may wait for reads; a device that sends more is flooding the host.
constexpr std::size_t kMaxWaitingBulkIn = 256;

} // namespace

std::uint32_t CNodeHost::NextTag()
{
    for (;;)
    {
        const std::uint32_t tag = m_nextTag++;
        const bool used =
            (write.pending && m_writeTag == tag) ||
            std::any_of(m_controls.begin(), m_controls.end(),
                        [tag](const PendingControl* control) { return control->tag == tag; });
        if (!used)
        {
            return tag;
        }
    }
}

void CNodeHost::Dispatch(std::span<const std::uint8_t> datagram)
{
    Envelope::FromDevice received;
    if (!Envelope::ReadFromDevice(datagram, received))
    {
        Fail(EPROTO);
        return;
    }
    switch (received.type)
    {
    case Envelope::kControlAnswer:
    {
        auto found = std::find_if(m_controls.begin(), m_controls.end(),
                                  [&received](const PendingControl* control)
                                  { return control->tag == received.tag; });
        if (found == m_controls.end())
        {
            return; // the caller gave up waiting, or cancelled
        }
        PendingControl& control = **found;
        if (received.data.size() > control.output.size())
        {
            break;
        }
        m_controls.erase(found);
        control.done = true;
        control.error = Envelope::StatusError(received.status);
        if (control.error == 0)
        {
            std::copy(received.data.begin(), received.data.end(), control.output.begin());
            control.returned = received.data.size();
        }
        changed.notify_all();
        return;
    }
    case Envelope::kBulkOutDone:
        if (!write.pending || m_writeTag != received.tag)
        {
            return; // a cancelled write
        }
        if (received.status == 0 && received.count > m_writeLength)
        {
            break;
        }
        Complete(write, CompletionKind::Write, Envelope::StatusError(received.status),
                 received.status == 0 ? received.count : 0);
        return;
    case Envelope::kBulkIn:
        if (read.pending)
        {
            DeliverRead(received.data);
            return;
        }
        if (m_bulkIn.size() == kMaxWaitingBulkIn)
        {
            break;
        }
        m_bulkIn.emplace_back(received.data.begin(), received.data.end());
        return;
    case Envelope::kEvent:
        events.Push(received.data.first<Envelope::kEventRecordSize>());
        return;
    default:
        break;
    }
    Fail(EPROTO);
}

void CNodeHost::DeliverRead(std::span<const std::uint8_t> data)
{
    const std::size_t count = std::min(data.size(), read.buffer.size());
    std::copy_n(data.begin(), count, read.buffer.begin());
    Complete(read, CompletionKind::Read, data.size() > read.buffer.size() ? EMSGSIZE : 0, count);
}

void CNodeHost::CancelLocked(int error)
{
    if (read.pending)
    {
        Complete(read, CompletionKind::Read, error, 0);
    }
    if (write.pending)
    {
        // A W still waiting in the transport's own queue never reaches the device.
        Withdraw(m_writeTag);
        Complete(write, CompletionKind::Write, error, 0);
    }
    for (PendingControl* control : m_controls)
    {
        control->done = true;
        control->error = error;
    }
    m_controls.clear();
    changed.notify_all();
}

void CNodeHost::Fail(int error)
{
    if (failure || closed)
    {
        return;
    }
    failure = error;
    CancelLocked(error);
    OnFailed(error);
}

int CNodeHost::Control(std::uint32_t code, std::span<const std::uint8_t> input,
                       std::span<std::uint8_t> output, std::size_t& returned)
{
    if (input.size() > Envelope::kMaxControlData)
    {
        return EINVAL;
    }
    output = output.first(std::min(output.size(), Envelope::kMaxControlData));
    CLock lock(mutex);
    if (closed)
    {
        return EBADF;
    }
    if (failure)
    {
        return failure;
    }
    PendingControl pending{NextTag(), output};
    if (int error = Send(
            Envelope::ControlHeader(pending.tag, code, static_cast<std::uint32_t>(output.size())),
            input, std::nullopt))
    {
        return error;
    }
    m_controls.push_back(&pending);
    if (!changed.wait_for(mutex, Envelope::kAnswerTimeLimit, [&pending] { return pending.done; }))
    {
        std::erase(m_controls, &pending);
        return ETIMEDOUT;
    }
    returned = pending.returned;
    return pending.error;
}

int CNodeHost::ReadAsync(std::span<std::uint8_t> buffer)
{
    std::shared_ptr<CCompletionQueue::Shared> ended;
    int error;
    {
        CLock lock(mutex);
        error = StartRead(buffer, ended);
    }
    if (ended)
    {
        ended->Hand();
    }
    return error;
}

int CNodeHost::StartRead(std::span<std::uint8_t> buffer,
                         std::shared_ptr<CCompletionQueue::Shared>& ended)
{
    if (const int error = ReadRefused(buffer))
    {
        return error;
    }
    // Data that arrived before the read is delivered even when the device has gone since.
    if (m_bulkIn.empty() && failure)
    {
        return failure;
    }
    Begin(read, buffer);
    if (!m_bulkIn.empty())
    {
        std::vector<std::uint8_t> data = std::move(m_bulkIn.front());
        m_bulkIn.pop_front();
        DeliverRead(data);
        ended = queue;
    }
    return 0;
}

int CNodeHost::WriteAsync(std::span<const std::uint8_t> data)
{
    CLock lock(mutex);
    if (const int error = WriteRefused(data.size()))
    {
        return error;
    }
    const std::uint32_t tag = NextTag();
    if (int error = Send(Envelope::BulkOutHeader(tag), data, tag))
    {
        return error;
    }
    Begin(write, {});
    m_writeTag = tag;
    m_writeLength = data.size();
    return 0;
}

} // namespace Platform
