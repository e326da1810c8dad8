#pragma once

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

// Result codes. Those marked "never raised" keep their texts for results that come from
// elsewhere.
namespace Result
{
inline constexpr std::uint32_t kSuccess = 0;
inline constexpr std::uint32_t kOpenFailed = 1;
inline constexpr std::uint32_t kDeviceBusy = 2;
inline constexpr std::uint32_t kReadCancelled = 3;  // never raised
inline constexpr std::uint32_t kWriteCancelled = 4; // never raised
inline constexpr std::uint32_t kReadAlreadyPending = 5;
inline constexpr std::uint32_t kEventReadCancelled = 6; // never raised
inline constexpr std::uint32_t kReadFailed = 7;
inline constexpr std::uint32_t kWriteFailed = 8;
inline constexpr std::uint32_t kEventReadFailed = 9;
inline constexpr std::uint32_t kInternalError = 10;      // never raised
inline constexpr std::uint32_t kNoMatchingTransfer = 11; // never raised: see CUSBMan
inline constexpr std::uint32_t kUndefinedProductType = 12;
inline constexpr std::uint32_t kNotSupported = 13; // never raised
inline constexpr std::uint32_t kPostFailed = 14;   // never raised: see CUSBMan
inline constexpr std::uint32_t kWaitFailed = 15;
inline constexpr std::uint32_t kEnumerationFailed = 16;
inline constexpr std::uint32_t kRegisterEventFailed = 17;
inline constexpr std::uint32_t kUnregisterEventFailed = 18;
inline constexpr std::uint32_t kAssociateFailed = 19;
inline constexpr std::uint32_t kUnknownError = 33;  // never raised
inline constexpr std::uint32_t kUnknownResult = 34; // the result of an event not yet filled
} // namespace Result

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
