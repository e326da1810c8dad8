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
#include <wx/translation.h>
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

// Japanese and Chinese lines break between any two of their characters, except before the marks
// that may not begin a line and after those that may not end one.
bool IsIdeographic(wxUniChar c)
{
    const auto code = c.GetValue();
    return (code >= 0x3000 && code <= 0x30FF) || (code >= 0x3400 && code <= 0x4DBF) ||
           (code >= 0x4E00 && code <= 0x9FFF) || (code >= 0xF900 && code <= 0xFAFF) ||
           (code >= 0xFF00 && code <= 0xFFEF);
}

bool NeverBegins(wxUniChar c)
{
    return wxString(L"、。，．・：；？！ー」』）〕】ぁぃぅぇぉっゃゅょゎァィゥェォッャュョヮヵヶ)]")
               .Find(c) != wxNOT_FOUND;
}

bool NeverEnds(wxUniChar c)
{
    return wxString(L"「『（〔【([").Find(c) != wxNOT_FOUND;
}

// A piece of a line that wrapping keeps whole, and what stands before it when the line goes on:
// the space between two words, or nothing between two ideographic characters.
struct Piece
{
    wxString gap;
    wxString text;
};

std::vector<Piece> Pieces(const wxString& paragraph)
{
    std::vector<Piece> pieces;
    Piece current;
    wxUniChar previous = ' ';
    for (const wxUniChar c : paragraph)
    {
        const bool breaks = !current.text.empty() &&
                            (IsIdeographic(c) || IsIdeographic(previous)) && !NeverBegins(c) &&
                            !NeverEnds(previous);
        if (c == ' ' || breaks)
        {
            if (!current.text.empty() || c == ' ')
                pieces.push_back(current);
            current = Piece{c == ' ' ? " " : "", ""};
        }
        if (c != ' ')
            current.text += c;
        previous = c;
    }
    pieces.push_back(current);
    return pieces;
}

} // namespace

wxString Connect()
{
    return wxString::Format(_("Please connect your %s to the USB port."), kProductName);
}

wxString NoOSResource()
{
    return _("ERROR: No OS resource! Please contact Tolvan Keyboards.");
}

wxString OSResourceMissing()
{
    return _("ERROR: Unable to find OS resource.");
}

wxString DriverInstallerNotStarted()
{
    return _("The driver installer could not be started. Install the Harrik USB Driver by hand, as "
             "the README says.");
}

wxString DriverNotInstalled()
{
    return _("The Harrik USB Driver was not installed. To try again, start this program again and "
             "answer Yes.");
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
        _("ERROR: Resource CAB-file does not validate."),
        _("ERROR: Resource CAB-file parse error."),
        _("ERROR: OS BinFile seems broken. Checksum does not match."),
        _("ERROR: CAB-file header is invalid."),
        _("Cannot process files if not idle."),
        wxString::Format(_("ERROR: No %s connected."), kProductName),
        wxString::Format(
            _("The %s has not come back yet. If it does not, unplug it and plug it in again."),
            kProductName),
        wxString::Format(_("Your current OS is %s."),
                         FormatVersion(kWidestVersion, kWidestVersion)),
        _("Rebooting to update mode..."),
        _("Waiting for reboot to complete..."),
        _("ERROR: Lost contact with instrument"),
        _("ERROR: Timeout: No reply from synth"),
        _("ERROR: Synth is still not in update mode after reboot."),
        _("ERROR: Instrument does not support IT-protocol."),
        _("Restarting..."),
        _("Update completed successfully."),
        // The image transfer.
        _("Freeing space for update..."),
        _("Sending update..."),
        wxString::Format(_("Error: Frames of only %u bytes leave no room for update data."),
                         kWidestCount),
        _("Error: The instrument reports flash sectors of 0 bytes."),
        wxString::Format(_("Error: File is too big! Memory is only %u KB."), kWidestCount),
        wxString::Format(_("Erase sector %u failed"), kWidestCount),
        _("ERROR: Unable to initiate data transfer."),
        _("ERROR: Progress sending failed"),
    };
    // What the instrument is called in a text: the product name, or the name that the instrument
    // itself reports, or the word the image transfer uses when it has none.
    for (const wxString& name : {wxString(kProductName), _("instrument")})
    {
        texts.push_back(wxString::Format(_("%s disconnected."), name));
        texts.push_back(wxString::Format(_("ERROR: Lost contact with %s."), name));
        texts.push_back(wxString::Format(_("ERROR: The %s reported no flash memory."), name));
        texts.push_back(wxString::Format(_("ERROR: The %s refused update data (result %u)."), name,
                                         kWidestCount));
        texts.push_back(wxString::Format(
            _("ERROR: The %s refused the end of the update (result %u)."), name, kWidestCount));
        texts.push_back(
            wxString::Format(_("ERROR: Update seems to have failed. %s has version %u, build %u"),
                             name, unsigned{kWidestVersion}, unsigned{kWidestVersion}));
    }
    for (const char* kind : {"OS", "Boot", "Update", "TP"})
    {
        texts.push_back(
            wxString::Format(_("Connected, but unable to get %s version and build."), kind));
    }
    // The texts that name the program's parts stay as they are in every language.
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
    std::vector<wxString> portErrors = {_("Port failure"),          _("Message CRC error"),
                                        _("Buffer size error"),     _("Unknown protocol"),
                                        _("Unregistered protocol"), _("Send failed"),
                                        _("Unknown message")};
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
    // Lines break between words (and between ideographic characters), as many to a line as fit,
    // the way the toolkit wraps the status line.
    wxString wrapped;
    for (const wxString& paragraph : wxSplit(text, '\n', '\0'))
    {
        wxString current;
        for (const Piece& piece : Pieces(paragraph))
        {
            const wxString longer = current.empty() ? piece.text : current + piece.gap + piece.text;
            if (!current.empty() && line.GetTextExtent(longer).x > width)
            {
                wrapped += current + '\n';
                current = piece.text;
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
