#pragma once

#include "cli/InstrumentRecord.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>
#include <wx/string.h>

// cendra-update's results as text for people or as one JSON object for programs.
namespace Report
{

// "v0.97 b5", or "n/a" when either is kUnknown.
wxString VersionText(std::uint32_t version, std::uint32_t build);

// A JSON string literal of the text (UTF-8, with quotes).
std::string JsonString(const wxString& text);

// The list command: one line per instrument (serial, running image, the four versions; a busy
// one says so), and a note of the instruments beyond the slots.
void PrintList(std::FILE* out, const std::vector<InstrumentRecord>& instruments, int notListed,
               bool json);

// The update command's outcome per instrument tried, with the carried image's version.
void PrintUpdates(std::FILE* out, const std::vector<InstrumentRecord>& tried,
                  std::uint32_t imageVersion, std::uint32_t imageBuild, int exitCode, bool json);

// The check command.
void PrintCheck(std::FILE* out, std::uint32_t imageVersion, std::uint32_t imageBuild,
                std::size_t imageSize, bool json);
// An error that ends a command before any instrument is tried, as JSON: the text and the exit
// code. (As text it is the error line alone.)
void PrintJsonError(std::FILE* out, const wxString& text, int exitCode);

} // namespace Report
