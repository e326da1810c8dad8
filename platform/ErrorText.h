#pragma once

#include <string>

namespace Platform
{

// The system's own wording for an error code (an errno value on Linux), without a trailing line
// break, so that callers can put it into a sentence. An unknown code still gives a text. Any
// thread.
std::string SystemErrorText(int error);

} // namespace Platform
