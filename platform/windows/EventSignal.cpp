#include "platform/common/EventPipe.h"

#include <cerrno>
#include <string_view>
#include <winternl.h>

namespace Platform
{

namespace
{

// Whether the handle is an event's: only an event may be registered.
bool IsEvent(HANDLE handle)
{
    alignas(8) unsigned char buffer[512];
    ULONG length = 0;
    if (!NT_SUCCESS(::NtQueryObject(handle, ObjectTypeInformation, buffer, sizeof buffer, &length)))
    {
        return false;
    }
    const auto* type = reinterpret_cast<const PUBLIC_OBJECT_TYPE_INFORMATION*>(buffer);
    return std::wstring_view(type->TypeName.Buffer, type->TypeName.Length / sizeof(wchar_t)) ==
           L"Event";
}

} // namespace

int CEventPipe::PrepareRegistration(std::span<const std::uint8_t> input, std::uintptr_t& handle,
                                    CReference& event)
{
    if (const int error = ParseHandle(input, handle))
    {
        return error;
    }
    // Our own reference, so that signalling never reaches a handle that was closed and reused.
    HANDLE own = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), reinterpret_cast<HANDLE>(handle),
                           ::GetCurrentProcess(), &own, EVENT_MODIFY_STATE, FALSE, 0))
    {
        return EBADF;
    }
    CReference duplicate(own);
    if (!IsEvent(duplicate.Get()))
    {
        return EINVAL;
    }
    event = std::move(duplicate);
    return 0;
}

void CEventPipe::Signal(const CReference& event)
{
    ::SetEvent(event.Get());
}

} // namespace Platform
