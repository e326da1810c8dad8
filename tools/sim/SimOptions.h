#pragma once

#include "usb/DriverInterface.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the simulated instrument is and which faults it shows: its defaults are those of a
// healthy Cendra, every fault is off.
namespace Sim
{

// The interface class that the instrument's main processor is served in.
inline constexpr const char* kControlClass =
    Kelm::USB::ClassGuid(Kelm::USB::InterfaceClass::GenericControl).data();
inline constexpr std::uint32_t kImageKinds = 6;
// The serial number is also the first part of every instance name, which must leave room for the
// process id and the boot number.
inline constexpr std::size_t kMaxSerialLength = 16;
// The product name that the instrument's string descriptor gives unless told otherwise.
inline constexpr const char* kProduct = "Cendra";
// The largest frame a bulk OUT transfer carries: a 65,536-byte block in its frame.
inline constexpr std::uint32_t kMaxFrameSize = Kelm::USB::kMaxWriteSize;

// What a new flash file holds.
enum class Seed
{
    Full,    // an OS image container of the shipped size (compact when the flash is too small)
    Compact, // the same structure in about 2 KB
    None     // erased: the instrument starts in its update image
};

enum class ReplyFaultKind
{
    Fail,       // the acknowledgement carries another result and the step is not carried out
    NoReply,    // the reply is never sent
    BadCrc,     // the reply's CRC is wrong
    BadLength,  // the reply is one byte longer than its length field says
    Unexpected, // another reply of the same protocol is sent in its place
    Duplicate,  // the reply goes out twice
    Stray,      // another reply goes out after it, unasked
};

// One fault on the replies of one kind, named by protocol number and message id.
struct ReplyFault
{
    ReplyFaultKind kind = ReplyFaultKind::NoReply;
    std::uint32_t protocol = 0;
    std::uint32_t id = 0;
    std::uint32_t occurrence = 0; // the n-th such reply since the start, from 1; 0 for every one
    std::uint16_t result = 1;     // Fail only
    std::uint32_t strayId = 0;    // Stray only: the acknowledgement that follows, unasked
};

struct Options
{
    // Identity and capability answers.
    std::string serial = "CN46A0001";
    std::string product = kProduct; // one byte per character, each a UTF-16 unit of its descriptor
    std::uint32_t productType = 46;
    std::uint16_t role = 0;
    std::uint16_t hardwareVersion = 2;
    std::uint16_t buildKind = 0;
    std::uint32_t maxFrameSize = 1024;
    bool legacyDriver = false;
    bool silentControls = false; // no I/O control is ever answered
    // On emulated USB: the interface carries the udev rule's properties only while this folder
    // holds the rule, as once udev has applied it; empty: always.
    std::string udevRules;
    // Vendor request number -> bytes answered, for requests that answer short.
    std::map<std::uint8_t, std::uint16_t> shortAnswers;

    // Images and protocols.
    std::uint32_t startImage = 0; // the update image instead when the flash holds no valid OS
    bool unknownKinds[kImageKinds] = {false, false, true, true, false, false};
    std::uint32_t itVersion = 3;
    bool hasIT = true;
    std::uint32_t displayVersion = 1;
    bool hasDisplay = true;
    bool progressOnly = false; // a display without a text element
    std::chrono::milliseconds restartDelay{300};

    // Flash. An empty path keeps the flash in memory only.
    std::string flashPath;
    std::uint32_t flashAddress = 0x01000000;
    std::uint32_t sectors = 64;
    std::uint32_t sectorSize = 65536;
    Seed seed = Seed::Full;
    std::uint16_t seedVersion = 97;
    std::uint16_t seedBuild = 5;

    // Faults.
    bool busy = false;                    // another handle holds the device after each start
    std::chrono::milliseconds busyFor{0}; // ... for this long; 0 for as long as it runs
    std::uint32_t busyFrom = 1;           // ... from the n-th start (restarts included) on
    std::map<std::uint32_t, std::uint16_t> failedErases; // sector -> result
    std::vector<ReplyFault> replyFaults;
    bool noReturn = false;                     // a restart leaves and never comes back ...
    std::optional<std::uint32_t> noReturnKind; // ... when it is into this kind, or any kind
    std::chrono::milliseconds eraseDelay{0};
    std::uint32_t failWriteStatus = 0; // bulk OUT transfers confirmed with this error ...
    std::uint32_t failWriteFrom = 1;   // ... from the n-th one on
    // From the n-th bulk OUT transfer on, until the instrument leaves:
    std::optional<std::uint32_t> floodFrom;        // bulk IN junk without pause
    std::optional<std::uint32_t> neverConfirmFrom; // none confirmed, none carried out
    // Once an update has been written the OS reports another version than the one it holds:
    bool wrongVersion = false;
    std::optional<std::uint16_t> wrongVersionValue; // ... this one; else the one it held at start
};

struct CommandLine
{
    Options options;
    std::string deviceDirectory; // empty: the environment decides
    bool usb = false;            // on emulated USB instead of the device directory
    bool help = false;
};

// Parses the arguments after the program name. On failure error says why.
bool ParseCommandLine(const std::vector<std::string_view>& args, CommandLine& result,
                      std::string& error);

std::string Usage();

// What the program's main does first with its arguments: parses them, and for --help or a wrong
// option prints the usage or the error. nullopt when the simulator is to run, else the exit
// status.
std::optional<int> ReadCommandLine(int argc, char** argv, CommandLine& commandLine);

// The name of a reply as the command line writes it, e.g. "CAckErase" or "ui.CRpyInfo".
std::string ReplyName(std::uint32_t protocol, std::uint32_t id);

} // namespace Sim
