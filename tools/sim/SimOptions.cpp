/*
 * Turns the command line into a CommandLine with its Options and refuses values out of range.
 * ReadCommandLine calls ParseCommandLine, which offers each argument first to ParseFlag, for
 * options with no value or an optional one, and then to ParseValue. The helpers report a bad value
 * by filling a shared error string, and the first non-empty error ends the parsing. Checks that
 * involve several options, and the default flash path, wait until all arguments are read. The
 * kReplies table links reply names to protocol and message numbers, both for the fault options and
 * for ReplyName.
 */
#include "tools/sim/SimOptions.h"

#include "protocol/ctrl/CtrlMessages.h"
#include "protocol/it/ITMessages.h"
#include "protocol/ui/UIMessages.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <iostream>
#include <limits>

namespace Sim
{
namespace
{

namespace Ctrl = Tarn::Protocol::Ctrl;
namespace IT = Tarn::Protocol::IT;
namespace UI = Tarn::Protocol::UI;

// One reply that a fault option can name. The prefix tells apart replies of different protocols
// that share a name.
struct ReplyEntry
{
    std::string_view prefix;
    std::string_view name;
    std::uint32_t protocol;
    std::uint32_t id;
};

// A reply missing here cannot be named on the command line. CRpyInfo is the one name that occurs
// twice, so it needs its prefix. ParseStray relies on acknowledgements having names that begin
// with CAck.
constexpr ReplyEntry kReplies[] = {
    {"ctrl", "CRpyVersion", Ctrl::kProtocolNumber, Ctrl::CRpyVersion::kId},
    {"ctrl", "CRpyProtocol", Ctrl::kProtocolNumber, Ctrl::CRpyProtocol::kId},
    {"ctrl", "CRpyVersionSpec", Ctrl::kProtocolNumber, Ctrl::CRpyVersionSpec::kId},
    {"ctrl", "CAckSetSerial", Ctrl::kProtocolNumber, Ctrl::CAckSetSerial::kId},
    {"it", "CRpyInfo", IT::kProtocolNumber, IT::CRpyInfo::kId},
    {"it", "CAckXfrBegin", IT::kProtocolNumber, IT::CAckXfrBegin::kId},
    {"it", "CAckXfrData", IT::kProtocolNumber, IT::CAckXfrData::kId},
    {"it", "CAckXfrEnd", IT::kProtocolNumber, IT::CAckXfrEnd::kId},
    {"it", "CAckErase", IT::kProtocolNumber, IT::CAckErase::kId},
    {"it", "CAckReset", IT::kProtocolNumber, IT::CAckReset::kId},
    {"it", "CRpyChecksum", IT::kProtocolNumber, IT::CRpyChecksum::kId},
    {"it", "CAckMemDump", IT::kProtocolNumber, IT::CAckMemDump::kId},
    {"it", "CAckMemWrite", IT::kProtocolNumber, IT::CAckMemWrite::kId},
    {"it", "CAckUpdRefChecksum", IT::kProtocolNumber, IT::CAckUpdRefChecksum::kId},
    {"it", "CAckIdentify", IT::kProtocolNumber, IT::CAckIdentify::kId},
    {"ui", "CAckBegin", UI::kProtocolNumber, UI::CAckBegin::kId},
    {"ui", "CAckEnd", UI::kProtocolNumber, UI::CAckEnd::kId},
    {"ui", "CRpyInfo", UI::kProtocolNumber, UI::CRpyInfo::kId},
};

// Decimal, or hexadecimal with 0x.
template <typename T>
bool ParseNumber(std::string_view text, T& value)
{
    // A bare "0x" is too short for the hexadecimal branch; as a decimal it stops at the x and is
    // refused.
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    {
        text.remove_prefix(2);
        base = 16;
    }
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
    // The whole text must be used up, so "12x", "+5" and " 5" fail. The type of value sets the
    // upper limit: 65536 does not fit a std::uint16_t and is refused, and an unsigned type takes
    // no minus sign. After a failure value may already have been written (12 for "12x"), so
    // callers must go by the answer.
    return !text.empty() && ec == std::errc() && ptr == end;
}

// Splits "head<mark>tail" into text = head and the answer tail; no answer without the mark.
std::optional<std::string_view> Split(std::string_view& text, char mark)
{
    // Only the first mark counts: "a=b=c" gives the head "a" and the tail "b=c". With the mark at
    // the end the tail is present but empty, which ParseNumber then refuses.
    const std::size_t at = text.find(mark);
    if (at == std::string_view::npos)
        return std::nullopt;
    const std::string_view tail = text.substr(at + 1);
    text = text.substr(0, at);
    return tail;
}

// Looks up "name" or "prefix.name" and succeeds only on exactly one match. "it.CRpyInfo" matches
// once, plain "CRpyInfo" twice and is refused as ambiguous. protocol and id may have been written
// even when the answer is false.
bool FindReply(std::string_view text, std::uint32_t& protocol, std::uint32_t& id,
               std::string& error)
{
    std::string_view prefix;
    if (const std::size_t dot = text.find('.'); dot != std::string_view::npos)
    {
        prefix = text.substr(0, dot);
        text = text.substr(dot + 1);
    }
    int found = 0;
    for (const ReplyEntry& entry : kReplies)
    {
        if (entry.name == text && (prefix.empty() || prefix == entry.prefix))
        {
            protocol = entry.protocol;
            id = entry.id;
            ++found;
        }
    }
    if (found == 1)
        return true;
    // The hint names it. and ui. outright, which fits because only CRpyInfo is shared and only by
    // those two. A new shared name in another protocol would need another text.
    error = found == 0 ? "unknown reply " + std::string(text)
                       : "ambiguous reply " + std::string(text) + ": write it." +
                             std::string(text) + " or ui." + std::string(text);
    return false;
}

// REPLY[@N][=RESULT]; the result only where allowed.
bool ParseReplyFault(std::string_view text, ReplyFaultKind kind, Options& options,
                     std::string& error)
{
    ReplyFault fault;
    fault.kind = kind;
    // The result is cut off before the occurrence, because it stands last. "CAckXfrData@3=7" first
    // gives the result 7 and leaves "CAckXfrData@3", which then gives occurrence 3 and the bare
    // name. The other way round, "3=7" would be taken for the occurrence.
    const std::optional<std::string_view> result = Split(text, '=');
    if (result &&
        (kind != ReplyFaultKind::Fail || !ParseNumber(*result, fault.result) || fault.result == 0))
    {
        error = kind == ReplyFaultKind::Fail ? "the result must be a number from 1 to 65535"
                                             : "only --fail takes a result";
        return false;
    }
    const std::optional<std::string_view> occurrence = Split(text, '@');
    // A written 0 is refused because TakeTurn reads occurrence 0 as every reply, which is what
    // leaving out @N is for.
    if (occurrence && (!ParseNumber(*occurrence, fault.occurrence) || fault.occurrence == 0))
    {
        error = "@N counts from 1";
        return false;
    }
    if (!FindReply(text, fault.protocol, fault.id, error))
        return false;
    // Added only once all parts are valid; ParseStray relies on the new fault being the last
    // element after a success.
    options.replyFaults.push_back(fault);
    return true;
}

// REPLY=AFTER[@N]: an acknowledgement of the image transfer protocol that follows AFTER, unasked.
bool ParseStray(std::string_view text, Options& options, std::string& error)
{
    // For "CAckXfrData=CAckXfrBegin@2", text becomes CAckXfrData, the message to send, and after
    // holds "CAckXfrBegin@2", the reply it follows.
    const std::optional<std::string_view> after = Split(text, '=');
    std::uint32_t protocol = 0;
    std::uint32_t id = 0;
    if (!after || !FindReply(text, protocol, id, error))
    {
        // FindReply has already explained an unknown or ambiguous name; the general form is shown
        // only when the "=" was missing.
        if (error.empty())
            error = "--stray takes REPLY=AFTER[@N]";
        return false;
    }
    if (protocol != IT::kProtocolNumber || !ReplyName(protocol, id).starts_with("CAck"))
    {
        error = "--stray sends only acknowledgements of the image transfer protocol";
        return false;
    }
    // Reads the reply to follow with the same rules as the other faults, so @N works here as well.
    // A second "=" is refused, since this kind takes no result.
    if (!ParseReplyFault(*after, ReplyFaultKind::Stray, options, error))
        return false;
    // The fault has already been added at this point, so a mismatch has to take it out again.
    if (options.replyFaults.back().protocol != protocol)
    {
        error = "--stray: both replies must be of one protocol";
        options.replyFaults.pop_back();
        return false;
    }
    options.replyFaults.back().strayId = id;
    return true;
}

// Marks each listed kind as unknown: "1,4" marks 1 and 4, and repeated options add up. An empty
// list passes and marks nothing, and a trailing comma is accepted, but an empty item before a
// comma is not.
bool ParseKinds(std::string_view text, Options& options)
{
    while (!text.empty())
    {
        const std::size_t comma = text.find(',');
        std::uint32_t kind = 0;
        // The limit also protects the index into unknownKinds below.
        if (!ParseNumber(text.substr(0, comma), kind) || kind >= kImageKinds)
            return false;
        options.unknownKinds[kind] = true;
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    }
    return true;
}

// The display requests whose replies are never sent.
bool ParseSilentDisplay(std::string_view text, Options& options)
{
    // Each word becomes an ordinary NoReply fault for the matching display reply, so TakeTurn
    // needs no special case for it.
    constexpr std::pair<std::string_view, std::uint32_t> kRequests[] = {
        {"begin", UI::CAckBegin::kId}, {"end", UI::CAckEnd::kId}, {"info", UI::CRpyInfo::kId}};
    for (;;)
    {
        const std::size_t comma = text.find(',');
        const std::string_view word = text.substr(0, comma);
        const auto found = std::find_if(std::begin(kRequests), std::end(kRequests),
                                        [word](const auto& entry) { return entry.first == word; });
        // Stricter than ParseKinds: "begin," fails, because the loop goes on after the comma and
        // finds an empty word.
        if (found == std::end(kRequests))
            return false;
        ReplyFault fault;
        fault.kind = ReplyFaultKind::NoReply;
        fault.protocol = UI::kProtocolNumber;
        fault.id = found->second;
        options.replyFaults.push_back(fault);
        if (comma == std::string_view::npos)
            return true;
        text = text.substr(comma + 1);
    }
}

// Accepts plain ASCII only and compares ranges directly, so the locale has no say. The serial
// becomes part of the default flash file name, where a slash would change the folder.
bool IsSerial(std::string_view text)
{
    if (text.empty() || text.size() > kMaxSerialLength)
        return false;
    for (char c : text)
    {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!plain)
            return false;
    }
    return true;
}

std::string DefaultFlashPath(const std::string& serial)
{
    // A relative or empty XDG_STATE_HOME is ignored, as the base directory specification asks for
    // absolute paths. Without HOME the folder is /tmp/.local/state. With HOME=/root and serial
    // CN46A0001 the result is /root/.local/state/cendra-sim/CN46A0001.flash. Simulators with
    // different serials thus get different files.
    const char* state = std::getenv("XDG_STATE_HOME");
    const char* home = std::getenv("HOME");
    std::string folder;
    if (state != nullptr && *state == '/')
        folder = state;
    else
        folder = std::string(home != nullptr ? home : "/tmp") + "/.local/state";
    return folder + "/cendra-sim/" + serial + ".flash";
}

// Options that take no value, or an optional one after "=".
bool ParseFlag(std::string_view name, std::string_view value, bool hasValue, CommandLine& result,
               std::string& error, bool& known)
{
    // The caller learns from known whether the name belongs here, and from error whether its value
    // was bad. An optional value counts only when attached with "=": in "--busy 500" the 500 is
    // read as the next option and refused as unknown.
    Options& o = result.options;
    known = true;
    if (name == "--help" || name == "-h")
        result.help = true;
    else if (name == "--usb")
        result.usb = true;
    else if (name == "--legacy-driver")
        o.legacyDriver = true;
    else if (name == "--silent-controls")
        o.silentControls = true;
    else if (name == "--no-it")
        o.hasIT = false;
    else if (name == "--no-display")
        o.hasDisplay = false;
    else if (name == "--progress-only")
        o.progressOnly = true;
    else if (name == "--busy")
    {
        // A busyFor of 0 makes HoldBusy set no deadline, so --busy=0 means the same as plain
        // --busy: held for as long as it runs.
        o.busy = true;
        std::uint32_t ms = 0;
        if (hasValue && !ParseNumber(value, ms))
            error = "--busy=MS takes milliseconds";
        o.busyFor = std::chrono::milliseconds(ms);
        return true;
    }
    else if (name == "--flood" || name == "--never-confirm")
    {
        // Without a value the fault starts at the first transfer, which Plug arms for
        // --never-confirm and OnBulkOut handles for --flood. Zero is refused because no transfer
        // has that number.
        std::uint32_t from = 1;
        if (hasValue && (!ParseNumber(value, from) || from == 0))
            error = std::string(name) + "=N counts bulk OUT transfers from 1";
        (name == "--flood" ? o.floodFrom : o.neverConfirmFrom) = from;
        return true;
    }
    else if (name == "--wrong-version")
    {
        o.wrongVersion = true;
        std::uint16_t version = 0;
        if (hasValue && !ParseNumber(value, version))
            error = "--wrong-version=N takes a number from 0 to 65535";
        // Left empty without a value, so that ReportedOsVersion can tell "the version at start"
        // from an explicit 0.
        if (hasValue)
            o.wrongVersionValue = version;
        return true;
    }
    else if (name == "--no-return")
    {
        o.noReturn = true;
        std::uint32_t kind = 0;
        if (hasValue && (!ParseNumber(value, kind) || kind >= kImageKinds))
            error = "--no-return=KIND takes an image kind from 0 to 5";
        // An empty noReturnKind makes Restart lose every restart; with a kind set, only those that
        // ask for it.
        if (hasValue)
            o.noReturnKind = kind;
        return true;
    }
    else
    {
        // Not an error yet: the caller tries ParseValue next.
        known = false;
        return true;
    }
    // Reached only by the plain switches; options with an optional value have returned above.
    if (hasValue)
        error = std::string(name) + " takes no value";
    return true;
}

// The options that set a 16-bit number of the instrument's identity or of its new flash.
struct NumberField
{
    // Ties an option name to the member it sets. All members are std::uint16_t, so ParseNumber
    // itself enforces the limit of 65535.
    std::string_view name;
    std::uint16_t Options::*member;
};
// An entry here is enough for ParseValue to accept the option; its help text in Usage is kept
// separately.
constexpr NumberField kNumberFields[] = {
    {"--hw-version", &Options::hardwareVersion},
    {"--build-kind", &Options::buildKind},
    {"--role", &Options::role},
    {"--seed-version", &Options::seedVersion},
    {"--seed-build", &Options::seedBuild},
};

bool ParseValue(std::string_view name, std::string_view value, CommandLine& result,
                std::string& error)
{
    // The answer tells only whether the name is known; a bad value is reported through error and
    // still answers true. The caller also calls this with an empty value when none was given, to
    // tell an unknown option from an incomplete one.
    Options& o = result.options;
    const auto* field16 =
        std::find_if(std::begin(kNumberFields), std::end(kNumberFields),
                     [name](const NumberField& field) { return field.name == name; });
    if (field16 != std::end(kNumberFields))
    {
        if (!ParseNumber(value, o.*field16->member))
            error = std::string(name) + " takes a number from 0 to 65535";
        return true;
    }
    std::uint32_t number = 0;
    std::uint32_t ms = 0;
    if (name == "--dir")
        result.deviceDirectory = std::string(value);
    else if (name == "--serial")
    {
        if (!IsSerial(value))
            error = "--serial takes 1 to 16 of A-Z a-z 0-9 . _ -";
        o.serial = std::string(value);
    }
    else if (name == "--flash")
        o.flashPath = std::string(value);
    else if (name == "--udev-rules")
        o.udevRules = std::string(value);
    else if (name == "--sectors")
    {
        if (!ParseNumber(value, o.sectors) || o.sectors == 0)
            error = "--sectors takes a count from 1";
    }
    else if (name == "--sector-size")
    {
        if (!ParseNumber(value, o.sectorSize) || o.sectorSize == 0)
            error = "--sector-size takes a byte count from 1";
    }
    else if (name == "--flash-address")
    {
        if (!ParseNumber(value, o.flashAddress))
            error = "--flash-address takes a 32-bit address";
    }
    else if (name == "--seed")
    {
        if (value == "full")
            o.seed = Seed::Full;
        else if (value == "compact")
            o.seed = Seed::Compact;
        else if (value == "none")
            o.seed = Seed::None;
        else
            error = "--seed takes full, compact or none";
    }
    else if (name == "--image")
    {
        if (!ParseNumber(value, o.startImage) || o.startImage >= kImageKinds)
            error = "--image takes an image kind from 0 to 5";
    }
    else if (name == "--product-type")
    {
        // Parsed into 32 bits, so the 16-bit limit has to be checked by hand, unlike for the
        // options in kNumberFields.
        if (!ParseNumber(value, number) || number > 0xFFFF)
            error = "--product-type takes a number from 0 to 65535";
        o.productType = number;
    }
    else if (name == "--frame-size")
    {
        // Only zero and unreadable numbers are refused here; ParseCommandLine checks the real
        // lower and upper limits at the end.
        if (!ParseNumber(value, o.maxFrameSize) || o.maxFrameSize == 0)
            error = "--frame-size takes a byte count from 1";
    }
    else if (name == "--restart-delay")
    {
        if (!ParseNumber(value, ms))
            error = "--restart-delay takes milliseconds";
        o.restartDelay = std::chrono::milliseconds(ms);
    }
    else if (name == "--it-version")
    {
        if (!ParseNumber(value, o.itVersion) || o.itVersion > 255)
            error = "--it-version takes a number from 0 to 255";
    }
    else if (name == "--display-version")
    {
        if (!ParseNumber(value, o.displayVersion) || o.displayVersion > 255)
            error = "--display-version takes a number from 0 to 255";
    }
    else if (name == "--unknown")
    {
        if (!ParseKinds(value, o))
            error = "--unknown takes image kinds from 0 to 5, separated by commas";
    }
    else if (name == "--short-answer")
    {
        // Split shortens value to the request number, so it must run before ParseNumber reads
        // value: "6=2" gives request 6 and 2 bytes, "6" alone gives 1 byte. Zero bytes are
        // allowed. Naming a request again replaces its count.
        const std::optional<std::string_view> bytes = Split(value, '=');
        std::uint8_t request = 0;
        std::uint16_t count = 1;
        if (!ParseNumber(value, request) || (bytes && !ParseNumber(*bytes, count)))
            error = "--short-answer takes REQUEST[=BYTES]";
        o.shortAnswers[request] = count;
    }
    else if (name == "--busy-from")
    {
        if (!ParseNumber(value, o.busyFrom) || o.busyFrom == 0)
            error = "--busy-from counts starts from 1";
    }
    else if (name == "--silent-display")
    {
        if (!ParseSilentDisplay(value, o))
            error = "--silent-display takes begin, end and info, separated by commas";
    }
    else if (name == "--fail-erase")
    {
        // "5=7" makes sector 5 fail with result 7, and plain "5" with 1. Result 0 is refused.
        // Repeated options add sectors, and naming the same one again replaces its result.
        const std::optional<std::string_view> resultText = Split(value, '=');
        std::uint16_t code = 1;
        if (!ParseNumber(value, number) ||
            (resultText && (!ParseNumber(*resultText, code) || code == 0)))
            error = "--fail-erase takes SECTOR[=RESULT], RESULT from 1 to 65535";
        o.failedErases[number] = code;
    }
    else if (name == "--fail-write")
    {
        // "5@3" means status 5 from the third transfer on. Status 0 must be refused, because Plug
        // and OnBulkOut read it as no fault at all.
        const std::optional<std::string_view> from = Split(value, '@');
        if (!ParseNumber(value, o.failWriteStatus) || o.failWriteStatus == 0 ||
            (from && (!ParseNumber(*from, o.failWriteFrom) || o.failWriteFrom == 0)))
            error = "--fail-write takes STATUS[@N], STATUS above 0 and N from 1";
    }
    else if (name == "--erase-delay")
    {
        if (!ParseNumber(value, ms))
            error = "--erase-delay takes milliseconds";
        o.eraseDelay = std::chrono::milliseconds(ms);
    }
    else if (name == "--fail")
        ParseReplyFault(value, ReplyFaultKind::Fail, o, error);
    else if (name == "--no-reply")
        ParseReplyFault(value, ReplyFaultKind::NoReply, o, error);
    else if (name == "--bad-crc")
        ParseReplyFault(value, ReplyFaultKind::BadCrc, o, error);
    else if (name == "--bad-length")
        ParseReplyFault(value, ReplyFaultKind::BadLength, o, error);
    else if (name == "--unexpected")
        ParseReplyFault(value, ReplyFaultKind::Unexpected, o, error);
    else if (name == "--duplicate")
        ParseReplyFault(value, ReplyFaultKind::Duplicate, o, error);
    else if (name == "--stray")
        ParseStray(value, o, error);
    else
        return false;
    return true;
}

} // namespace

// Fills result from args, which exclude the program name. The caller must pass an empty error: a
// text left in it would skip the loop and make the call fail. On failure result holds whatever was
// parsed up to then and should not be used.
bool ParseCommandLine(const std::vector<std::string_view>& args, CommandLine& result,
                      std::string& error)
{
    result = CommandLine();
    bool flashGiven = false;
    for (std::size_t i = 0; i < args.size() && error.empty(); ++i)
    {
        std::string_view name = args[i];
        std::string_view value;
        const std::size_t equals = name.find('=');
        // Cuts at the first "=" only, so --fail=CAckXfrData@3=2 leaves "CAckXfrData@3=2" as the
        // value. Names without two dashes are not cut, so "-h=1" is an unknown option.
        const bool attached = name.starts_with("--") && equals != std::string_view::npos;
        if (attached)
        {
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
        }
        bool known = false;
        // Flags go first, so that they do not swallow the argument after them.
        ParseFlag(name, value, attached, result, error, known);
        if (known)
            continue;
        const bool hasNext = i + 1 < args.size();
        // The next argument is taken as it stands, even when it looks like an option itself:
        // "--dir --usb" sets the directory to "--usb".
        if (!attached && hasNext)
            value = args[i + 1];
        if (!ParseValue(name, value, result, error))
        {
            error = "unknown option " + std::string(name);
            break;
        }
        // Checked after the name, so a misspelt last option is called unknown instead of
        // incomplete. This text replaces any complaint ParseValue made about the empty value.
        if (!attached && !hasNext)
        {
            error = std::string(name) + " needs a value";
            break;
        }
        // Steps over the value when it was an argument of its own.
        i += attached ? 0 : 1;
        // Remembers that the option was used instead of testing the path later, so an explicitly
        // empty --flash= is not replaced by the default.
        flashGiven = flashGiven || name == "--flash";
    }
    if (!error.empty())
        return false;
    // The checks from here on wait for the end of the loop, because options may come in any order
    // and a later one replaces an earlier value. They apply even when --help was given.
    if (result.options.maxFrameSize < 64)
    {
        error = "--frame-size must be at least 64 bytes, room for every reply";
        return false;
    }
    if (result.options.maxFrameSize > kMaxFrameSize)
    {
        error = "--frame-size must be at most " + std::to_string(kMaxFrameSize) +
                " bytes, the largest bulk transfer";
        return false;
    }
    // Multiplied in 64 bits, as 65536 sectors of 65536 bytes would wrap to 0 in 32. The defaults
    // give 64 * 65536 = 0x400000 bytes, well under the 0xFEFFFFFF left above address 0x01000000.
    if (static_cast<std::uint64_t>(result.options.sectors) * result.options.sectorSize >
        std::numeric_limits<std::uint32_t>::max() - std::uint64_t{result.options.flashAddress})
    {
        error = "the flash must end below the 4 GiB address limit";
        return false;
    }
    // Built only now, because --serial may follow any other option and the path contains the
    // serial.
    if (!flashGiven)
        result.options.flashPath = DefaultFlashPath(result.options.serial);
    return true;
}

// The reverse of FindReply: it adds the prefix only where the name alone would be ambiguous,
// giving "it.CRpyInfo" but plain "CAckErase". A pair that is not in the table yields a description
// with both numbers, not an error.
std::string ReplyName(std::uint32_t protocol, std::uint32_t id)
{
    int matches = 0;
    const ReplyEntry* found = nullptr;
    for (const ReplyEntry& entry : kReplies)
    {
        if (entry.protocol == protocol && entry.id == id)
            found = &entry;
    }
    if (found == nullptr)
        return "message " + std::to_string(id) + " of protocol " + std::to_string(protocol);
    // Counts the entries with this name, the found one included, so 1 means that it is unique.
    for (const ReplyEntry& entry : kReplies)
        matches += entry.name == found->name ? 1 : 0;
    return matches > 1 ? std::string(found->prefix) + "." + std::string(found->name)
                       : std::string(found->name);
}

// Answers the exit code when the program should end now, 2 for a bad command line and 0 after the
// help, or nothing when it should go on with commandLine filled.
std::optional<int> ReadCommandLine(int argc, char** argv, CommandLine& commandLine)
{
    // Needs argc of at least 1, since the program name is skipped. The views point into argv; the
    // text options are copied into strings while parsing.
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    std::string error;
    if (!ParseCommandLine(args, commandLine, error))
    {
        // Errors go to stderr and the help to stdout, so the help can be piped while a mistake
        // stays visible.
        std::cerr << "cendra-sim: " << error << "\n(cendra-sim --help lists the options)\n";
        return 2;
    }
    if (commandLine.help)
    {
        std::cout << Usage();
        return 0;
    }
    return std::nullopt;
}

std::string Usage()
{
    // One string literal joined from adjacent pieces, with the platform parts chosen when
    // compiling. Defaults and limits are repeated here by hand, such as 64 to 65558 for
    // --frame-size, so a change in Options or in the parsing must be made here too.
    std::string text =
        "Usage: cendra-sim [options]\n"
        "The simulated Cendra instrument: serves one device node of the generic control\n"
        "class and answers the capability query, the control, image transfer and display\n"
        "protocols from its state. Prints one line per protocol request and what its\n"
#ifdef _WIN32
        "display shows. Its node is a named pipe with a marker file in the device folder.\n"
        "Reads commands from standard input, one a line: \"quit\" (or Ctrl+C) ends it and\n"
        "removes its node; \"power-cycle\": it leaves, stays away for the restart delay and\n"
        "comes back on the same flash, running the OS when the flash holds a valid one, else\n"
        "the update image; \"replug\" unplugs it and plugs it in again at once (it starts\n"
        "anew on its flash).\n"
#else
        "display shows. Ends on SIGINT or SIGTERM and removes its node. SIGUSR1 power-cycles\n"
        "it: it leaves, stays away for the restart delay and comes back on the same flash,\n"
        "running the OS when the flash holds a valid one, else the update image. SIGUSR2\n"
        "unplugs it and plugs it in again at once (it starts anew on its flash).\n"
#endif
        "Values are given as --option VALUE or --option=VALUE; numbers in decimal or 0x hex.\n"
        "\n"
        "Device:\n"
#ifdef _WIN32
        "  --dir PATH               device folder, where the markers of its nodes are\n"
        "                           (default: %HARRIK_USB_DIR%, else %LOCALAPPDATA%\\Harrik\\usb)\n"
#else
        "  --dir PATH               device directory (default: $HARRIK_USB_DIR, else\n"
        "                           $XDG_RUNTIME_DIR/harrik-usb, else /tmp/harrik-usb-<uid>)\n"
#endif
        "  --serial TEXT            serial number string and first part of every instance\n"
        "                           name, 1 to 16 of A-Z a-z 0-9 . _ - (default CN46A0001);\n"
        "                           give each simulator its own to run several side by side\n"
        "  --product-type N         idProduct of the device descriptor (default 46)\n"
        "  --role N                 interface request 9: 0 main processor (default), 1 trace,\n"
        "                           2 DSP monitor\n"
        "  --hw-version N           hardware version, vendor request 1 (default 2)\n"
        "  --build-kind N           vendor request 3: 0 release (default), 1 debug, 2 checked\n"
        "  --frame-size BYTES       maximum frame size, vendor request 8, the same in every\n"
        "                           image (default 1024, 64 to 65558); larger frames from\n"
        "                           the host are dropped\n"
        "  --legacy-driver          the driver name starts with HARRKUSB\n"
        "  --usb                    appear as a USB device on an emulated bus (umockdev)\n"
        "                           instead of in the device directory; prints\n"
        "                           UMOCKDEV_DIR=... for the updater, which must run with\n"
        "                           LD_PRELOAD=libumockdev-preload.so.0 and that variable\n"
        "  --udev-rules DIR         with --usb: the interface carries the udev rule's classes\n"
        "                           only if DIR holds 70-harrik-usb.rules when it is plugged\n"
        "                           in, as once udev has applied the rule (default: always)\n"
        "\n"
        "Images and protocols (image kinds: 0 OS, 1 TP, 2 and 3 reserved, 4 Update, 5 Boot):\n"
        "  --image KIND             image running at start (default 0; the update image when\n"
        "                           the flash holds no valid OS image)\n"
        "  --unknown KIND[,KIND]    the version query for these kinds answers status 3\n"
        "                           (2 and 3 always do)\n"
        "  --restart-delay MS       time away during a restart (default 300; 0 allowed)\n"
        "  --it-version N           image transfer protocol version (default 3)\n"
        "  --no-it                  the update image offers no image transfer protocol\n"
        "  --display-version N      display protocol version offered (default 1)\n"
        "  --no-display             the update image offers no display protocol\n"
        "  --progress-only          the display shows progress but no text\n"
        "\n"
        "Flash (area 0, entry 0 of the memory layout):\n"
        "  --flash PATH             flash file, kept across runs (default\n"
        "                           $XDG_STATE_HOME/cendra-sim/<serial>.flash, else\n"
        "                           ~/.local/state/cendra-sim/<serial>.flash)\n"
        "  --sectors N              sector count (default 64)\n"
        "  --sector-size BYTES      bytes per sector (default 65536)\n"
        "  --flash-address ADDR     address of the first byte (default 0x01000000)\n"
        "  --seed full|compact|none what a new flash file holds: an OS image container of\n"
        "                           the shipped size (default; compact when it does not\n"
        "                           fit), one of about 2 KB, or nothing\n"
        "  --seed-version N         OS version of the seeded image times 100 (default 97)\n"
        "  --seed-build N           its build (default 5)\n"
        "\n"
        "Faults (REPLY names a reply message, e.g. CAckErase, CRpyVersionSpec, it.CRpyInfo,\n"
        "ui.CRpyInfo; @N picks the n-th such reply since the start, counted from 1,\n"
        "otherwise every one):\n"
        "  --busy[=MS]              another handle holds the device after each start, for MS\n"
        "                           milliseconds or for as long as it runs\n"
        "  --busy-from N            ... only from the n-th start on, restarts and power\n"
        "                           cycles counted (default 1; 2 is after the first restart)\n"
        "  --fail-erase SECTOR[=RESULT]\n"
        "                           erasing this sector fails with RESULT (default 1)\n"
        "  --fail REPLY[@N][=RESULT]\n"
        "                           the acknowledgement carries RESULT (default 1) and the\n"
        "                           step is not carried out (e.g. CAckXfrBegin, CAckXfrData@3,\n"
        "                           CAckXfrEnd)\n"
        "  --no-reply REPLY[@N]     the reply is never sent\n"
        "  --bad-crc REPLY[@N]      the reply goes out with a wrong CRC\n"
        "  --bad-length REPLY[@N]   the reply goes out one byte longer than its length field\n"
        "  --unexpected REPLY[@N]   another reply of the same protocol goes out in its place:\n"
        "                           CRpyVersion (CRpyProtocol in place of CRpyVersion),\n"
        "                           CAckXfrBegin (CAckXfrEnd in place of CAckXfrBegin),\n"
        "                           CAckBegin (CAckEnd in place of CAckBegin)\n"
        "  --duplicate REPLY[@N]    the reply goes out twice (e.g. CAckXfrData@3)\n"
        "  --stray ACK=REPLY[@N]    an acknowledgement ACK of the image transfer protocol\n"
        "                           (result 0) goes out unasked right after REPLY (e.g.\n"
        "                           CAckXfrData=CAckXfrBegin: one for a block not yet sent)\n"
        "  --no-return[=KIND]       a restart (into KIND, or any) leaves and never comes back\n"
        "  --erase-delay MS         each sector erase takes this long (default 0)\n"
        "  --fail-write STATUS[@N]  bulk OUT transfers are confirmed with error STATUS and\n"
        "                           dropped, from the n-th one on (default the first)\n"
        "  --never-confirm[=N]      from the n-th bulk OUT transfer on (default the first), none\n"
        "                           is confirmed or carried out, until the instrument leaves\n"
        "  --flood[=N]              from the n-th bulk OUT transfer on (default the first), it\n"
        "                           sends bulk IN junk without pause to the holder, until the\n"
        "                           holder lets go or the instrument leaves\n"
        "  --silent-display WHAT[,WHAT]\n"
        "                           the display never answers these requests: begin\n"
        "                           (CAckBegin), end (CAckEnd), info (ui.CRpyInfo)\n"
        "  --wrong-version[=N]      once an update has been written, the OS reports version N\n"
        "                           (default the one the flash held at start) in place of the\n"
        "                           one it holds\n"
        "  --silent-controls        no I/O control is ever answered: every capability query\n"
        "                           waits for the host's time limit\n"
        "  --short-answer REQUEST[=BYTES]\n"
        "                           vendor request REQUEST (0 to 5, 8; interface requests 6\n"
        "                           and 9) answers only BYTES bytes (default 1)\n"
        "\n"
        "  -h, --help               this text\n";
    return text;
}

} // namespace Sim
