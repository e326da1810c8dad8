#include "platform/windows/Win32Errors.h"

#include <cerrno>
#include <windows.h>

namespace Platform::Windows
{

namespace
{

// Where several Win32 errors mean one thing to the callers, the first row speaks for the errno
// value in SystemErrorText.
constexpr ErrorMapping kErrorMappings[] = {
    // Another application holds the device (the maker's driver refuses a second open so).
    {ERROR_ACCESS_DENIED, EACCES},
    {ERROR_SHARING_VIOLATION, EACCES},
    {ERROR_PIPE_BUSY, EACCES},
    // No such device.
    {ERROR_FILE_NOT_FOUND, ENOENT},
    {ERROR_PATH_NOT_FOUND, ENOENT},
    // The device has gone, also under transfers that were pending.
    {ERROR_DEVICE_NOT_CONNECTED, ENODEV},
    {ERROR_GEN_FAILURE, ENODEV},
    {ERROR_DEV_NOT_EXIST, ENODEV},
    {ERROR_BROKEN_PIPE, ENODEV},
    {ERROR_PIPE_NOT_CONNECTED, ENODEV},
    {ERROR_NO_DATA, ENODEV},
    // Cancelled: by CancelIoEx, or by the user who refused the elevation.
    {ERROR_OPERATION_ABORTED, ECANCELED},
    {ERROR_CANCELLED, ECANCELED},
    // The device did not answer in time.
    {ERROR_SEM_TIMEOUT, ETIMEDOUT},
    {WAIT_TIMEOUT, ETIMEDOUT},
    {ERROR_TIMEOUT, ETIMEDOUT},
    // A bad argument, or an I/O control that the device does not know.
    {ERROR_INVALID_PARAMETER, EINVAL},
    {ERROR_INVALID_FUNCTION, EINVAL},
    {ERROR_NOT_SUPPORTED, EINVAL},
    {ERROR_INVALID_HANDLE, EBADF},
    // A transfer larger than the buffer given for it.
    {ERROR_INSUFFICIENT_BUFFER, EMSGSIZE},
    {ERROR_MORE_DATA, EMSGSIZE},
    {ERROR_BUSY, EBUSY},
    {ERROR_IO_PENDING, EINPROGRESS},
    {ERROR_IO_INCOMPLETE, EINPROGRESS},
    {ERROR_INVALID_DATA, EPROTO},
    {ERROR_NOT_ENOUGH_MEMORY, ENOMEM},
    {ERROR_OUTOFMEMORY, ENOMEM},
    {ERROR_FILE_EXISTS, EEXIST},
    {ERROR_ALREADY_EXISTS, EEXIST},
    {ERROR_DIRECTORY, ENOTDIR},
    {ERROR_DISK_FULL, ENOSPC},
    {ERROR_HANDLE_DISK_FULL, ENOSPC},
    {ERROR_FILE_TOO_LARGE, EFBIG},
    {ERROR_ALREADY_INITIALIZED, EALREADY},
};

constexpr std::uint32_t kTopBit = 0x80000000u;

} // namespace

std::span<const ErrorMapping> ErrorMappings()
{
    return kErrorMappings;
}

int PortableError(std::uint32_t win32)
{
    if (win32 == ERROR_SUCCESS)
    {
        return 0;
    }
    for (const ErrorMapping& mapping : kErrorMappings)
    {
        if (mapping.win32 == win32)
        {
            return mapping.portable;
        }
    }
    if (win32 & kTopBit)
    {
        return static_cast<int>(win32);
    }
    return static_cast<int>(static_cast<std::uint32_t>(kLifted) + win32);
}

int LastError()
{
    return PortableError(::GetLastError());
}

std::optional<std::uint32_t> SystemCodeOf(int error)
{
    if (error < 0)
    {
        return static_cast<std::uint32_t>(error);
    }
    if (error >= kLifted)
    {
        return static_cast<std::uint32_t>(error - kLifted);
    }
    if (error == 0)
    {
        return ERROR_SUCCESS;
    }
    for (const ErrorMapping& mapping : kErrorMappings)
    {
        if (mapping.portable == error)
        {
            return mapping.win32;
        }
    }
    return std::nullopt;
}

} // namespace Platform::Windows
