#pragma once

#include <string>
#include <vector>

// What the command line asks for.
struct CliOptions
{
    enum Command
    {
        None = 0,
        List = 1,
        Update = 2,
        Check = 3,
        Help = 4,
        Version = 5,
    };

    Command command = None;
    std::string serial; // update: the instrument's serial number; empty for none given
    bool all = false;   // update: every connected instrument, one after the other
    bool json = false;
    bool trace = false;
};

// Reads the arguments after the program's name. Options may stand before or after the command;
// --serial takes its value as the next argument or after "=". --help and --version win over
// everything else. Answers false with a one-line reason for anything it does not understand.
bool ParseCommandLine(const std::vector<std::string>& args, CliOptions& options,
                      std::string& error);

// The text of --help.
std::string UsageText();
