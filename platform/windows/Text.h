#pragma once

#include <string>
#include <string_view>

namespace Platform::Windows
{

// The layer's texts are UTF-8; the system's wide calls take and give UTF-16. Bytes that are not
// UTF-8, and lone surrogates, become U+FFFD.
std::wstring Widen(std::string_view text);
std::string Narrow(std::wstring_view text);

} // namespace Platform::Windows
