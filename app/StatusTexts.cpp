// Every text of the status line. The update engine and the USB side make theirs where they detect
// what the text tells; the list below repeats each of them (the test of the README's table of
// texts holds the two together), with the widest values filled in.
#include "app/StatusTexts.h"

#include "engine/FormatVersion.h"
#include "engine/ProductName.h"
#include "platform/ErrorText.h"
#include "usb/ErrorCodes.h"
#include "usb/USBResult.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <wx/tokenzr.h>
#include <wx/window.h>

namespace StatusTexts
{
namespace
{

// The widest values that the texts' placeholders take: a count or result of 32 bits, a version
// or build of 16, a state of the engine or of the image transfer (numbered below 100), the port's
// error codes (below 100 too).
constexpr std::uint32_t kWidestCount = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint16_t kWidestVersion = std::numeric_limits<std::uint16_t>::max();
constexpr int kWidestState = 99;
constexpr std::uint32_t kWidestPortCode = 99;

// What the instrument is called in a text: the product name, or the name that the instrument
// itself reports, or the word the image transfer uses when it has none.
const char* const kInstrumentNames[] = {kProductName, "instrument"};

// The error whose system text is the longest of those the USB side can meet (the system's codes
// lie below 256).
int LongestSystemError()
{
    int longest = 0;
    std::size_t length = 0;
    for (int error = 1; error < 256; ++error)
    {
        const std::size_t size = wxString::FromUTF8(Platform::SystemErrorText(error)).length();
        if (size > length)
        {
            longest = error;
            length = size;
        }
    }
    return longest;
}

// The texts of every USB result, with the longest system text where one follows.
std::vector<wxString> USBResultTexts()
{
    const int systemError = LongestSystemError();
    std::vector<wxString> texts;
    for (std::uint32_t code = 0; code <= Kelm::USB::Result::kUnknownResult + 1; ++code)
    {
        texts.push_back(Kelm::USB::ResultText(
            Kelm::USB::USBResult{code, static_cast<std::uint32_t>(systemError)}));
    }
    return texts;
}

} // namespace

wxString Connect()
{
    return wxString::Format("Please connect your %s to the USB port.", kProductName);
}

wxString NoOSResource()
{
    return "ERROR: No OS resource! Please contact Tolvan Keyboards.";
}

wxString OSResourceMissing()
{
    return "ERROR: Unable to find OS resource.";
}

wxString DriverInstallerNotStarted()
{
    return "The driver installer could not be started. Install the Harrik USB Driver by hand, as "
           "the README says.";
}

wxString DriverNotInstalled()
{
    return "The Harrik USB Driver was not installed. To try again, start this program again and "
           "answer Yes.";
}

std::vector<wxString> All()
{
    std::vector<wxString> texts = {
        Connect(),
        NoOSResource(),
        OSResourceMissing(),
        DriverInstallerNotStarted(),
        DriverNotInstalled(),
        // The update engine: the image's check, the instrument found and lost, the road of an
        // update and its failures.
        "ERROR: Resource CAB-file does not validate.",
        "ERROR: Resource CAB-file parse error.",
        "ERROR: OS BinFile seems broken. Checksum does not match.",
        "ERROR: CAB-file header is invalid.",
        "Cannot process files if not idle.",
        wxString::Format("ERROR: No %s connected.", kProductName),
        wxString::Format(
            "The %s has not come back yet. If it does not, unplug it and plug it in again.",
            kProductName),
        wxString::Format("Your current OS is %s.", FormatVersion(kWidestVersion, kWidestVersion)),
        "Rebooting to update mode...",
        "Waiting for reboot to complete...",
        "ERROR: Lost contact with instrument",
        "ERROR: Timeout: No reply from synth",
        "ERROR: Synth is still not in update mode after reboot.",
        "ERROR: Instrument does not support IT-protocol.",
        "Restarting...",
        "Update completed successfully.",
        // The image transfer.
        "Freeing space for update...",
        "Sending update...",
        wxString::Format("Error: Frames of only %u bytes leave no room for update data.",
                         kWidestCount),
        "Error: The instrument reports flash sectors of 0 bytes.",
        wxString::Format("Error: File is too big! Memory is only %u KB.", kWidestCount),
        wxString::Format("Erase sector %u failed", kWidestCount),
        "ERROR: Unable to initiate data transfer.",
        "ERROR: Progress sending failed",
    };
    for (const char* name : kInstrumentNames)
    {
        texts.push_back(wxString::Format("%s disconnected.", name));
        texts.push_back(wxString::Format("ERROR: Lost contact with %s.", name));
        texts.push_back(wxString::Format("ERROR: The %s reported no flash memory.", name));
        texts.push_back(
            wxString::Format("ERROR: The %s refused update data (result %u).", name, kWidestCount));
        texts.push_back(wxString::Format("ERROR: The %s refused the end of the update (result %u).",
                                         name, kWidestCount));
        texts.push_back(wxString::Format("ERROR: Update seems to have failed. %s has version %u, "
                                         "build %u",
                                         name, unsigned{kWidestVersion}, unsigned{kWidestVersion}));
    }
    for (const char* kind : {"OS", "Boot", "Update", "TP"})
        texts.push_back("Connected, but unable to get " + wxString(kind) + " version and build.");
    for (const char* what : {"CRpyVersion message", "CRpyProtocol message", "ITProtocolFinished"})
    {
        texts.push_back(
            wxString::Format("Unexpected %s. State seems broken (%d).", what, kWidestState));
    }
    for (const char* answer :
         {"CRpyInfo", "CAckErase", "CAckXfrBegin", "CAckXfrData", "CAckXfrEnd"})
    {
        texts.push_back(wxString::Format("%s State seems broken (%d).",
                                         wxString::Format("Unexpected %s message.", answer),
                                         kWidestState));
    }
    for (const char* what :
         {"Unexpected OnInfoRecevied.", "Unexpected AfterUIBegin.", "Unexpected AfterUIText."})
        texts.push_back(wxString::Format("%s State seems broken (%d).", what, kWidestState));

    // The USB side: the factory's reports, and the port's errors as the protocols report them,
    // its frame checks' and the USB results.
    const std::vector<wxString> results = USBResultTexts();
    texts.insert(texts.end(), results.begin(), results.end());
    std::vector<wxString> portErrors = {
        "Port failure",          "Message CRC error", "Buffer size error", "Unknown protocol",
        "Unregistered protocol", "Send failed",       "Unknown message"};
    portErrors.insert(portErrors.end(), results.begin(), results.end());
    for (const wxString& error : portErrors)
    {
        texts.push_back(wxString::Format("CtrlProtocol::OnError %u (%s)", kWidestPortCode, error));
        texts.push_back(wxString::Format("CITProtocol::OnError %u (%s)", kWidestPortCode, error));
    }
    // Texts that come out the same (the results without a wording of their own) are measured
    // once.
    std::vector<wxString> distinct;
    for (const wxString& text : texts)
    {
        if (std::find(distinct.begin(), distinct.end(), text) == distinct.end())
            distinct.push_back(text);
    }
    return distinct;
}

int WrappedHeight(const wxWindow& line, const wxString& text, int width)
{
    // Lines break between words, as many words to a line as fit, the way the toolkit wraps the
    // status line.
    wxString wrapped;
    for (const wxString& paragraph : wxSplit(text, '\n', '\0'))
    {
        wxString current;
        for (const wxString& word : wxSplit(paragraph, ' ', '\0'))
        {
            const wxString longer = current.empty() ? word : current + ' ' + word;
            if (!current.empty() && line.GetTextExtent(longer).x > width)
            {
                wrapped += current + '\n';
                current = word;
            }
            else
            {
                current = longer;
            }
        }
        wrapped += current + '\n';
    }
    wrapped.RemoveLast();
    int height = 0;
    line.GetTextExtent(wrapped, nullptr, &height);
    return height;
}

int TallestHeight(const wxWindow& line, int width)
{
    int tallest = 0;
    for (const wxString& text : All())
        tallest = std::max(tallest, WrappedHeight(line, text, width));
    return tallest;
}

} // namespace StatusTexts
