/*
 * Turns a result into display text by a linear search of one constant table, in which each row
 * also decides whether the error value is looked up and appended. The table is never written, so
 * the search itself needs no lock or set-up.
 */
#include "usb/USBResult.h"

#include "platform/ErrorText.h"

#include <string>

namespace Kelm::USB
{

namespace
{

// What follows a code's text: nothing, or the system's text for the result's error.
enum class Tail
{
    None,
    SystemText,
};

struct Wording
{
    Result::Code code;
    // Plain ASCII, so the implicit conversion to wxString gives the same text in any locale.
    const char* text;
    Tail tail;
};

// Rows are matched by code, not position; were a code listed twice, the first row would win. Texts
// marked SystemText end in ": " because the reason is joined on directly.
constexpr Wording kWordings[] = {
    {Result::kSuccess, "Success", Tail::None},
    {Result::kOpenFailed, "Unable to open device: ", Tail::SystemText},
    {Result::kDeviceBusy, "Device already opened by another application", Tail::None},
    {Result::kReadCancelled, "Bulk pipe read cancelled", Tail::None},
    {Result::kWriteCancelled, "Bulk pipe write cancelled", Tail::None},
    {Result::kReadAlreadyPending, "Unable to start an async bulk read: A read already sent out",
     Tail::None},
    {Result::kEventReadCancelled, "Interrupt pipe read cancelled", Tail::None},
    {Result::kReadFailed, "Bulk pipe read failed: ", Tail::SystemText},
    {Result::kWriteFailed, "Bulk pipe write failed: ", Tail::SystemText},
    {Result::kEventReadFailed, "Interrupt pipe read failed: ", Tail::SystemText},
    {Result::kInternalError, "Unknown internal error", Tail::None},
    {Result::kNoMatchingTransfer, "No matching overlapped structure", Tail::None},
    {Result::kUndefinedProductType, "Undefined product type", Tail::None},
    {Result::kNotSupported, "Device not supported", Tail::None},
    {Result::kPostFailed, "PostMessage failed: ", Tail::SystemText},
    {Result::kWaitFailed, "WaitForMultiple failed: ", Tail::SystemText},
    {Result::kEnumerationFailed, "BuildDeviceList failed: ", Tail::SystemText},
    {Result::kRegisterEventFailed, "RegisterEvent failed: ", Tail::SystemText},
    {Result::kUnregisterEventFailed, "UnregisterEvent failed: ", Tail::SystemText},
    {Result::kAssociateFailed, "Unable to create IOCompletionPort: ", Tail::SystemText},
    {Result::kUnknownError, "Unknown error", Tail::None},
};

} // namespace

wxString ResultText(const USBResult& result)
{
    for (const Wording& wording : kWordings)
    {
        if (wording.code != result.code)
            continue;
        // A nonzero error is dropped here: {kDeviceBusy, 16} gives the fixed text alone.
        if (wording.tail == Tail::None)
            return wording.text;
        // Zero gets no special handling and is looked up like other values.
        const std::string reason = Platform::SystemErrorText(static_cast<int>(result.error));
        // FromUTF8 yields an empty string for invalid UTF-8, which would leave just the prefix.
        return wxString(wording.text) + wxString::FromUTF8(reason.c_str());
    }
    // Reached when a code has no row, so a code added without one still compiles but shows this;
    // kUnknownError has its own wording.
    return "Unknown result";
}

} // namespace Kelm::USB
