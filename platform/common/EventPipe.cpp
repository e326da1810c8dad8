#include "platform/common/EventPipe.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace Platform
{

int CEventPipe::ParseHandle(std::span<const std::uint8_t> input, std::uintptr_t& handle)
{
    std::uint64_t value = 0;
    if (input.size() != 4 && input.size() != 8)
    {
        return EINVAL;
    }
    // Little-endian, as the handle's bytes lie in memory: a 4-byte one fills the low half.
    std::memcpy(&value, input.data(), input.size());
    handle = static_cast<std::uintptr_t>(value);
    return value == handle ? 0 : EINVAL;
}

void CEventPipe::Register(std::uintptr_t handle, CReference event)
{
    std::erase_if(m_registered, [handle](const Registration& r) { return r.handle == handle; });
    m_registered.push_back(Registration{handle, std::move(event)});
    if (!m_records.empty())
    {
        SignalAll();
    }
}

int CEventPipe::Unregister(std::uintptr_t handle)
{
    return std::erase_if(m_registered,
                         [handle](const Registration& r) { return r.handle == handle; }) != 0
               ? 0
               : EINVAL;
}

void CEventPipe::Push(std::span<const std::uint8_t, kRecordSize> record)
{
    if (m_records.size() == kMaxRecords)
    {
        m_records.pop_front();
    }
    Record copy;
    std::copy(record.begin(), record.end(), copy.begin());
    m_records.push_back(copy);
    SignalAll();
}

std::size_t CEventPipe::Pop(std::span<std::uint8_t> output)
{
    if (m_records.empty())
    {
        return 0;
    }
    std::copy(m_records.front().begin(), m_records.front().end(), output.begin());
    m_records.pop_front();
    return kRecordSize;
}

void CEventPipe::Clear()
{
    m_records.clear();
    m_registered.clear();
}

void CEventPipe::SignalAll() const
{
    for (const Registration& registration : m_registered)
    {
        Signal(registration.event);
    }
}

} // namespace Platform
