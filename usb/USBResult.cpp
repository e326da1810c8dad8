#include "usb/USBResult.h"

#include "platform/ErrorText.h"

#include <string>
#include <wx/translation.h>

namespace Kelm::USB
{

namespace
{

// What follows a code's text: nothing, or the system's text for the result's error in its place.
enum class Tail
{
    None,
    SystemText,
};

// Texts that name the system call that failed stay as they are in every language.
enum class Language
{
    Translated,
    AsWritten,
};

struct Wording
{
    Result::Code code;
    const char* text;
    Tail tail;
    Language language;
};

constexpr Wording kWordings[] = {
    {Result::kSuccess, wxTRANSLATE("Success"), Tail::None, Language::Translated},
    {Result::kOpenFailed, wxTRANSLATE("Unable to open device: %s"), Tail::SystemText,
     Language::Translated},
    {Result::kDeviceBusy, wxTRANSLATE("Device already opened by another application"), Tail::None,
     Language::Translated},
    {Result::kReadCancelled, wxTRANSLATE("Bulk pipe read cancelled"), Tail::None,
     Language::Translated},
    {Result::kWriteCancelled, wxTRANSLATE("Bulk pipe write cancelled"), Tail::None,
     Language::Translated},
    {Result::kReadAlreadyPending,
     wxTRANSLATE("Unable to start an async bulk read: A read already sent out"), Tail::None,
     Language::Translated},
    {Result::kEventReadCancelled, wxTRANSLATE("Interrupt pipe read cancelled"), Tail::None,
     Language::Translated},
    {Result::kReadFailed, wxTRANSLATE("Bulk pipe read failed: %s"), Tail::SystemText,
     Language::Translated},
    {Result::kWriteFailed, wxTRANSLATE("Bulk pipe write failed: %s"), Tail::SystemText,
     Language::Translated},
    {Result::kEventReadFailed, wxTRANSLATE("Interrupt pipe read failed: %s"), Tail::SystemText,
     Language::Translated},
    {Result::kInternalError, wxTRANSLATE("Unknown internal error"), Tail::None,
     Language::Translated},
    {Result::kNoMatchingTransfer, wxTRANSLATE("No matching overlapped structure"), Tail::None,
     Language::Translated},
    {Result::kUndefinedProductType, wxTRANSLATE("Undefined product type"), Tail::None,
     Language::Translated},
    {Result::kNotSupported, wxTRANSLATE("Device not supported"), Tail::None, Language::Translated},
    {Result::kPostFailed, "PostMessage failed: %s", Tail::SystemText, Language::AsWritten},
    {Result::kWaitFailed, "WaitForMultiple failed: %s", Tail::SystemText, Language::AsWritten},
    {Result::kEnumerationFailed, "BuildDeviceList failed: %s", Tail::SystemText,
     Language::AsWritten},
    {Result::kRegisterEventFailed, "RegisterEvent failed: %s", Tail::SystemText,
     Language::AsWritten},
    {Result::kUnregisterEventFailed, "UnregisterEvent failed: %s", Tail::SystemText,
     Language::AsWritten},
    {Result::kAssociateFailed, "Unable to create IOCompletionPort: %s", Tail::SystemText,
     Language::AsWritten},
    {Result::kUnknownError, wxTRANSLATE("Unknown error"), Tail::None, Language::Translated},
};

} // namespace

wxString ResultText(const USBResult& result)
{
    for (const Wording& wording : kWordings)
    {
        if (wording.code != result.code)
            continue;
        const wxString text = wording.language == Language::Translated
                                  ? wxGetTranslation(wording.text)
                                  : wxString(wording.text);
        if (wording.tail == Tail::None)
            return text;
        const std::string reason = Platform::SystemErrorText(static_cast<int>(result.error));
        return wxString::Format(text, wxString::FromUTF8(reason.c_str()));
    }
    return _("Unknown result");
}

} // namespace Kelm::USB
