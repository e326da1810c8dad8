#pragma once

#include <string>

namespace Platform
{

// The system's own wording for an error code, without a trailing line break, so that callers can
// put it into a sentence. An unknown code still gives a text. Any thread. On Linux the code is an
// errno value (strerror); on Windows it is an error that this layer answered, and the text is
// FormatMessageW's for the Win32 error that it carries (platform/windows/Win32Errors.h).
std::string SystemErrorText(int error);

} // namespace Platform
