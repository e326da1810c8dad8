#pragma once

#include "usb/ErrorCodes.h"

#include <cstdint>
#include <exception>
#include <wx/string.h>

namespace Kelm::USB
{

// The outcome of a USB operation: what failed (code) and the system's reason (error, an errno
// value; 0 where there is none).
struct USBResult
{
    std::uint32_t code = 0;
    std::uint32_t error = 0;
};

// Thrown by value by the USB manager and passed on by the stream. It has no message of its own:
// callers show ResultText of its result.
class XUSBException : public std::exception
{
public:
    explicit XUSBException(const USBResult& result) : m_result(result) {}

    const USBResult& GetResult() const { return m_result; }

private:
    USBResult m_result;
};

// The user-facing text of a result; where the code names a system failure, the system's text for
// the error follows. Any thread.
wxString ResultText(const USBResult& result);

} // namespace Kelm::USB
