#include "platform/TempFolder.h"

#include "platform/windows/PrivateFolder.h"
#include "platform/windows/Text.h"
#include "platform/windows/Win32Errors.h"

#include <vector>

namespace Platform
{

int GetTempFolder(std::string& folder)
{
    // The system's answer ends with a backslash; a longer one than the buffer says its size.
    std::vector<wchar_t> buffer(MAX_PATH + 1);
    for (;;)
    {
        const DWORD length = ::GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
        if (length == 0)
        {
            return Windows::LastError();
        }
        if (length < buffer.size())
        {
            buffer.resize(length);
            break;
        }
        buffer.resize(length + 1);
    }
    const std::wstring path(buffer.begin(), buffer.end());
    Windows::CUniqueHandle opened;
    if (const int error = Windows::OpenFolder(path, opened))
    {
        return error;
    }
    if (const int error = Windows::CheckPrivateFolder(opened.Get()))
    {
        return error;
    }
    folder = Windows::Narrow(path);
    return 0;
}

} // namespace Platform
