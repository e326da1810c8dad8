/*
 * Formats instrument records and the carried image's version either as a table for people or as
 * one JSON object on a single line, and writes the result to the stream the caller passes. The
 * JSON is joined by hand from fragments, so text such as names and messages goes through
 * JsonString to be escaped, while each Print function closes the brackets it opened. Output is
 * assembled in full first and then written in one go by Put. Nothing is kept between calls.
 */
#include "cli/Report.h"

#include "engine/ProductName.h"
#include "protocol/Latin1.h"
#include "protocol/ctrl/CtrlMessages.h"

namespace Report
{

namespace
{

using Tarn::Protocol::Ctrl::ImageBoot;
using Tarn::Protocol::Ctrl::ImageOS;
using Tarn::Protocol::Ctrl::ImageTP;
using Tarn::Protocol::Ctrl::ImageUpdate;

struct Column
{
    // Serves both as the image kind and as the index into InstrumentRecord::versions, so it must
    // stay below kImageKinds.
    std::uint32_t kind;
    const char* key;
};
// The order here is the column order of the table, whose heading PrintList spells out by hand: a
// new entry needs a heading there too. The JSON keys come from the same entries.
constexpr Column kColumns[] = {
    {ImageOS, "os"}, {ImageBoot, "boot"}, {ImageUpdate, "update"}, {ImageTP, "tp"}};

// These words end up in the JSON "result" field as well as in the summary, so scripts may depend
// on them. Without a default label, a value outside the enum also falls through to "not tried".
const char* OutcomeName(InstrumentRecord::Outcome outcome)
{
    switch (outcome)
    {
    case InstrumentRecord::Listed:
        return "listed";
    case InstrumentRecord::Updated:
        return "updated";
    case InstrumentRecord::Failed:
        return "failed";
    case InstrumentRecord::Busy:
        return "busy";
    case InstrumentRecord::NotTried:
        break;
    }
    return "not tried";
}

std::string Utf8(const wxString& text)
{
    return text.utf8_string();
}

wxString SerialText(const InstrumentRecord& record)
{
    // A busy instrument has no serial, so the table shows a question mark where the JSON has null.
    return record.serial.empty() ? wxString("?") : Tarn::FromLatin1(record.serial);
}

std::string JsonVersion(std::uint32_t version, std::uint32_t build)
{
    if (version == CUpdateEngine::kUnknown || build == CUpdateEngine::kUnknown)
        return "null";
    // The version is kept in hundredths and written as a quoted string, so 110 with build 5 gives
    // {"version":"1.10","build":5}; as a JSON number the trailing zero could be lost.
    return "{\"version\":" + JsonString(wxString::FromCDouble(version / 100.0, 2)) +
           ",\"build\":" + std::to_string(build) + "}";
}

// Leaves the object open: the caller adds its own fields, if it has some, and then the closing
// brace. PrintUpdates uses this to append the result and the message.
std::string JsonInstrument(const InstrumentRecord& record)
{
    std::string json = "{\"serial\":" +
                       (record.serial.empty() ? std::string("null")
                                              : JsonString(Tarn::FromLatin1(record.serial))) +
                       ",\"busy\":" + (record.busy ? "true" : "false");
    // A busy instrument gets only its serial and the busy flag; the other keys are left out rather
    // than filled with defaults.
    if (!record.busy)
    {
        json += ",\"product\":" + JsonString(record.product) +
                ",\"image\":" + JsonString(CUpdateEngine::ImageKindName(record.imageKind)) +
                ",\"hardware\":" + std::to_string(record.hardwareVersion);
        for (const Column& column : kColumns)
        {
            const CUpdateEngine::ImageVersion& known = record.versions[column.kind];
            // Null stands for two cases: the versions were never read, or they were read and this
            // image's version or build is unknown.
            json += ",\"" + std::string(column.key) + "\":" +
                    (record.versionsRead ? JsonVersion(known.version, known.build) : "null");
        }
    }
    return json;
}

void Put(std::FILE* out, const std::string& text)
{
    std::fputs(text.c_str(), out);
    // Flushed at once, so that a program reading through a pipe gets the result without waiting
    // for the buffer to fill.
    std::fflush(out);
}

} // namespace

wxString VersionText(std::uint32_t version, std::uint32_t build)
{
    if (version == CUpdateEngine::kUnknown || build == CUpdateEngine::kUnknown)
        return "n/a";
    // The decimal point must not follow the user's locale.
    return "v" + wxString::FromCDouble(version / 100.0, 2) + wxString::Format(" b%u", build);
}

std::string JsonString(const wxString& text)
{
    std::string json = "\"";
    for (const char c : Utf8(text))
    {
        // Bytes of a multi-byte UTF-8 character are negative where char is signed and would pass
        // for control characters in the comparison below; as unsigned they are copied unchanged.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\')
            json += {'\\', c};
        else if (byte < 0x20)
            json += wxString::Format("\\u%04x", byte).utf8_string();
        else
            json += c;
    }
    return json + "\"";
}

void PrintList(std::FILE* out, const std::vector<InstrumentRecord>& instruments, int notListed,
               bool json)
{
    if (json)
    {
        std::string text = "{\"instruments\":[";
        // The comma goes before each element but the first, so an empty list gives a valid "[]".
        for (std::size_t i = 0; i < instruments.size(); ++i)
            text += (i ? "," : "") + JsonInstrument(instruments[i]) + "}";
        Put(out, text + "],\"not_listed\":" + std::to_string(notListed) + "}\n");
        return;
    }
    wxString text = wxString::Format("%-18s %-7s %-12s %-12s %-12s %s\n", "SERIAL", "IMAGE", "OS",
                                     "BOOT", "UPDATE", "TP");
    for (const InstrumentRecord& record : instruments)
    {
        if (record.busy)
        {
            text += wxString::Format("%-18s in use by another program\n", SerialText(record));
            continue;
        }
        text += wxString::Format("%-18s %-7s", SerialText(record),
                                 CUpdateEngine::ImageKindName(record.imageKind));
        for (const Column& column : kColumns)
        {
            const CUpdateEngine::ImageVersion& known = record.versions[column.kind];
            // Before the full reading, the OS column can still show what the capability query
            // told; the other columns have no such source and show a question mark.
            text += wxString::Format(
                " %-12s", record.versionsRead ? VersionText(known.version, known.build)
                                              : (column.kind == ImageOS
                                                     ? VersionText(record.osVersion, record.osBuild)
                                                     : wxString("?")));
        }
        // The last column is padded to 12 characters too. The row being built is at the end of the
        // text, so trimming there removes just its padding and leaves earlier rows alone.
        text.Trim();
        text += "\n";
        // The last text heard tells why the versions are absent, on an indented line below the
        // row.
        if (!record.versionsRead && !record.message.empty())
            text += "  " + record.message + "\n";
    }
    text +=
        wxString::Format(instruments.size() == 1 ? "%zu %s connected.\n" : "%zu %ss connected.\n",
                         instruments.size(), kProductName);
    // The number of records is given as the limit, which holds when instruments are left over only
    // because every slot is taken.
    if (notListed > 0)
        text += wxString::Format(
            "%d more connected, beyond the %zu that can be listed at once: unplug some and run "
            "list again.\n",
            notListed, instruments.size());
    Put(out, Utf8(text));
}

void PrintUpdates(std::FILE* out, const std::vector<InstrumentRecord>& tried,
                  std::uint32_t imageVersion, std::uint32_t imageBuild, int exitCode, bool json)
{
    if (json)
    {
        std::string text = "{\"image\":" + JsonVersion(imageVersion, imageBuild) + ",\"results\":[";
        for (std::size_t i = 0; i < tried.size(); ++i)
            text += (i ? "," : "") + JsonInstrument(tried[i]) +
                    ",\"result\":" + JsonString(OutcomeName(tried[i].outcome)) +
                    ",\"message\":" + JsonString(tried[i].message) + "}";
        Put(out, text + "],\"exit_code\":" + std::to_string(exitCode) + "}\n");
        return;
    }
    // With a single instrument the summary would only repeat the lines already shown for it. The
    // JSON form above is written for any number, even none.
    if (tried.size() < 2)
        return;
    wxString text = "Summary:\n";
    for (const InstrumentRecord& record : tried)
        text += wxString::Format("  %-18s %-8s %s\n", SerialText(record),
                                 OutcomeName(record.outcome), record.message);
    Put(out, Utf8(text));
}

void PrintCheck(std::FILE* out, std::uint32_t imageVersion, std::uint32_t imageBuild,
                std::size_t imageSize, bool json)
{
    if (json)
    {
        // The exit code is fixed at 0, so this is to be called only after the image has passed its
        // check.
        Put(out, "{\"image\":" + JsonVersion(imageVersion, imageBuild) +
                     ",\"size\":" + std::to_string(imageSize) + ",\"exit_code\":0}\n");
        return;
    }
    Put(out,
        Utf8(wxString::Format("The carried %s OS image is whole: %s (%zu bytes).\n", kProductName,
                              VersionText(imageVersion, imageBuild), imageSize)));
}

void PrintJsonError(std::FILE* out, const wxString& text, int exitCode)
{
    Put(out,
        "{\"error\":" + JsonString(text) + ",\"exit_code\":" + std::to_string(exitCode) + "}\n");
}

} // namespace Report
