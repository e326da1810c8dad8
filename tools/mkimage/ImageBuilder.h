#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Builds OS image containers: the stand-in for the shipped container, older releases for the
// simulated instrument's flash, and deliberately broken variants for tests.
namespace MkImage
{

// Each fault breaks exactly one thing; everything else (the other checksums included) stays right.
enum class Fault
{
    None,
    HeaderChecksum,  // the header checksum field is off by one
    SectionChecksum, // one stored byte of "ARM0" is changed after its checksum was taken
    Format,          // format byte 2
    NoCode,          // "CODE" is named "code"
    TwoCode,         // "ARM0" is named "CODE" as well
    CodeAddress,     // "CODE" loads at 0xFFFFFFFF
    Erased,          // the whole OS BinFile is 0xFF, as erased flash
    Count,           // the header claims 17 sections
    SectionRange,    // "ARM0" claims a size that runs far past the container's end
    Overlap,         // entry 1 starts one byte inside entry 0
    NoEntries,       // all four entries absent
    ParseError,      // entry 0 at offset 0
    Truncate,        // the container is cut after truncateTo bytes
};

struct Options
{
    std::uint16_t version = 98;
    std::uint16_t build = 6;
    // The layout of the shipped container (3,970,046 bytes) or the same structure in about 2 KB.
    bool compact = false;
    Fault fault = Fault::None;
    std::uint32_t truncateTo = 0;
};

// The container's bytes; the same options always give the same bytes. A truncation at or beyond
// the full length leaves the container whole.
std::vector<std::uint8_t> BuildContainer(const Options& options);

struct CommandLine
{
    Options options;
    std::string output;
    bool help = false;
};

// Parses the arguments after the program name. On failure error says why.
bool ParseCommandLine(const std::vector<std::string_view>& args, CommandLine& result,
                      std::string& error);

std::string Usage();

} // namespace MkImage
