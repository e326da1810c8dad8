#include "usb/USBResult.h"

#include "platform/ErrorText.h"

namespace Kelm::USB
{

namespace
{

wxString WithSystemText(const char* text, std::uint32_t error)
{
    return wxString(text) +
           wxString::FromUTF8(Platform::SystemErrorText(static_cast<int>(error)).c_str());
}

} // namespace

wxString ResultText(const USBResult& result)
{
    switch (result.code)
    {
    case Result::kSuccess:
        return "Success";
    case Result::kOpenFailed:
        return WithSystemText("Unable to open device: ", result.error);
    case Result::kDeviceBusy:
        return "Device already opened by another application";
    case Result::kReadCancelled:
        return "Bulk pipe read cancelled";
    case Result::kWriteCancelled:
        return "Bulk pipe write cancelled";
    case Result::kReadAlreadyPending:
        return "Unable to start an async bulk read: A read already sent out";
    case Result::kEventReadCancelled:
        return "Interrupt pipe read cancelled";
    case Result::kReadFailed:
        return WithSystemText("Bulk pipe read failed: ", result.error);
    case Result::kWriteFailed:
        return WithSystemText("Bulk pipe write failed: ", result.error);
    case Result::kEventReadFailed:
        return WithSystemText("Interrupt pipe read failed: ", result.error);
    case Result::kInternalError:
        return "Unknown internal error";
    case Result::kNoMatchingTransfer:
        return "No matching overlapped structure";
    case Result::kUndefinedProductType:
        return "Undefined product type";
    case Result::kNotSupported:
        return "Device not supported";
    case Result::kPostFailed:
        return WithSystemText("PostMessage failed: ", result.error);
    case Result::kWaitFailed:
        return WithSystemText("WaitForMultiple failed: ", result.error);
    case Result::kEnumerationFailed:
        return WithSystemText("BuildDeviceList failed: ", result.error);
    case Result::kRegisterEventFailed:
        return WithSystemText("RegisterEvent failed: ", result.error);
    case Result::kUnregisterEventFailed:
        return WithSystemText("UnregisterEvent failed: ", result.error);
    case Result::kAssociateFailed:
        return WithSystemText("Unable to create IOCompletionPort: ", result.error);
    case Result::kUnknownError:
        return "Unknown error";
    default:
        return "Unknown result";
    }
}

} // namespace Kelm::USB
