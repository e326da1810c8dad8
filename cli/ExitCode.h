#pragma once

// How cendra-update ends, as its manual page and the README list them. Each cause has a code of
// its own, so that a script can tell them apart.
enum ExitCode
{
    ExitSuccess = 0,
    ExitUpdateFailed = 1,
    ExitUsage = 2,
    ExitNoInstrument = 3,
    ExitBusy = 4,
    ExitDriverMissing = 5,
    ExitImageBroken = 6,
    ExitInterrupted = 130,
};

struct ExitCodeMeaning
{
    ExitCode code;
    const char* meaning;
};

// As --help shows them.
inline constexpr ExitCodeMeaning kExitCodeMeanings[] = {
    {ExitSuccess, "success"},
    {ExitUpdateFailed, "the update failed (with --all: at least one of them)"},
    {ExitUsage, "a wrong command line, or several instruments and no --serial"},
    {ExitNoInstrument, "no instrument connected, or none with that serial number"},
    {ExitBusy, "the instrument is held by another program"},
    {ExitDriverMissing, "no instrument found, and the USB driver is missing or too old"},
    {ExitImageBroken, "the OS image that the program carries is broken"},
    {ExitInterrupted, "stopped by Ctrl-C"},
};
