#include "platform/ErrorText.h"

#include <cstring>

namespace Platform
{

std::string SystemErrorText(int error)
{
    char buffer[256];
    // The GNU strerror_r answers a pointer that may or may not be the buffer; it never fails.
    return ::strerror_r(error, buffer, sizeof buffer);
}

} // namespace Platform
