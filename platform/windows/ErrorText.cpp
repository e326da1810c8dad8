#include "platform/ErrorText.h"

#include "platform/windows/Owned.h"
#include "platform/windows/Text.h"
#include "platform/windows/Win32Errors.h"

#include <cstring>

namespace Platform
{

namespace
{

// The buffer that FormatMessageW allocates.
struct LocalMemoryTraits
{
    using Value = wchar_t*;
    static Value None() { return nullptr; }
    static bool IsValid(Value value) { return value != nullptr; }
    static void Close(Value value) { ::LocalFree(value); }
};

// The user's language, as the system picks it.
constexpr DWORD kDefaultLanguage = MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT);

} // namespace

std::string SystemErrorText(int error)
{
    const auto code = Windows::SystemCodeOf(error);
    if (!code)
    {
        return std::strerror(error);
    }
    wchar_t* allocated = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, *code, kDefaultLanguage, reinterpret_cast<wchar_t*>(&allocated), 0, nullptr);
    const Windows::COwned<LocalMemoryTraits> buffer(allocated);
    if (length == 0 || !buffer)
    {
        return "Unknown error " + std::to_string(*code);
    }
    std::wstring_view text(buffer.Get(), length);
    // System texts end with a line break (and some with a space before it).
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
    {
        text.remove_suffix(1);
    }
    return Windows::Narrow(text);
}

} // namespace Platform
