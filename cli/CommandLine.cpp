/*
 * Turns the program's arguments into a CliOptions and builds the help text. One pass over the
 * arguments fills a local copy and keeps the first fault it meets; the checks after the loop then
 * decide between help, a fault and a usable command. The caller's options are written only on
 * success and its error text only on failure, so neither is left half filled.
 */
#include "cli/CommandLine.h"

#include "cli/ExitCode.h"

#include <string_view>

namespace
{

// Ties a word on the command line to its command. Help and Version have no entry, since they are
// asked for by options.
struct CommandName
{
    std::string_view name;
    CliOptions::Command command;
};
constexpr CommandName kCommands[] = {
    {"list", CliOptions::List}, {"update", CliOptions::Update}, {"check", CliOptions::Check}};

// A lone "-" has size 1 and counts as a plain argument, as does an empty string; "-x" and "--x"
// are options.
bool IsOption(const std::string& arg)
{
    return arg.size() > 1 && arg[0] == '-';
}

} // namespace

bool ParseCommandLine(const std::vector<std::string>& args, CliOptions& options, std::string& error)
{
    CliOptions found;
    // The first fault is told, unless --help or --version come later.
    std::string fault;
    // Keeps the first reason and drops later ones. The loop goes on after a fault, so that a
    // --help further along is still found.
    const auto refuse = [&fault](std::string reason)
    {
        if (fault.empty())
            fault = std::move(reason);
    };
    bool help = false;
    bool version = false;
    bool serialGiven = false;
    for (std::size_t i = 0; i < args.size(); ++i)
    {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h")
            help = true;
        else if (arg == "--version" || arg == "-V")
            version = true;
        else if (arg == "--json")
            found.json = true;
        else if (arg == "--trace")
            found.trace = true;
        else if (arg == "--all")
            found.all = true;
        else if (arg == "--serial" || arg.rfind("--serial=", 0) == 0)
        {
            if (arg == "--serial")
            {
                // The next argument is left unread here, so in "--serial --all" the --all is still
                // taken as an option. A serial number that starts with "-" has to be given as
                // "--serial=-7".
                if (i + 1 == args.size() || IsOption(args[i + 1]))
                {
                    refuse("--serial needs the instrument's serial number");
                    continue;
                }
                // Steps over the value, which the loop would otherwise take for a command.
                found.serial = args[++i];
            }
            else
                found.serial = arg.substr(sizeof("--serial=") - 1);
            // Both "--serial=" and an empty next argument end here. An empty serial means "none
            // given" in CliOptions, so it must not pass as a choice.
            if (found.serial.empty())
                refuse("--serial needs the instrument's serial number");
            else
                serialGiven = true;
        }
        else if (IsOption(arg))
            refuse("unknown option '" + arg + "'");
        else if (found.command != CliOptions::None)
            refuse("unexpected argument '" + arg + "'");
        else
        {
            for (const CommandName& each : kCommands)
                if (arg == each.name)
                    found.command = each.command;
            // An unknown word leaves the command at None, so a later word may still fill it; the
            // fault already kept makes the call fail all the same.
            if (found.command == CliOptions::None)
                refuse("unknown command '" + arg + "'");
        }
    }
    if (help || version)
    {
        found.command = help ? CliOptions::Help : CliOptions::Version;
        options = found;
        return true;
    }
    // Comes before the check for a missing command: an unknown command also leaves None, and would
    // be told as "no command given".
    if (!fault.empty())
    {
        error = fault;
        return false;
    }
    if (found.command == CliOptions::None)
    {
        error = "no command given (list, update or check)";
        return false;
    }
    if ((serialGiven || found.all) && found.command != CliOptions::Update)
    {
        error = std::string(serialGiven ? "--serial" : "--all") + " goes with update only";
        return false;
    }
    // Only update gets this far with either option.
    if (serialGiven && found.all)
    {
        error = "--serial and --all exclude each other";
        return false;
    }
    options = found;
    return true;
}

std::string UsageText()
{
    std::string text =
        "Usage: cendra-update COMMAND [OPTIONS]\n"
        "Puts the OS that this program carries onto Cendra instruments connected over USB.\n"
        "\n"
        "Commands:\n"
        "  list                  every connected Cendra: serial number, running image and\n"
        "                        the versions of its OS, Boot, Update and TP images\n"
        "  update                update the one connected Cendra\n"
        "  update --serial S     update the Cendra with serial number S\n"
        "  update --all          update every connected Cendra, one after the other\n"
        "  check                 check the carried OS image and print its version\n"
        "\n"
        "Options:\n"
        "  --json                print the result as one JSON object (progress goes to\n"
        "                        standard error)\n"
        "  --trace               trace the engine, the protocols and USB to standard error\n"
        "  --version             print the program's version and that of its OS image\n"
        "  --help                print this text\n"
        "\n"
        "Ctrl-C is refused while an image is being sent: the instrument would be left\n"
        "without an OS. A second Ctrl-C within 3 seconds stops all the same.\n"
        "\n"
        "Exit codes:\n";
    for (const ExitCodeMeaning& each : kExitCodeMeanings)
    {
        std::string code = std::to_string(each.code);
        // Pads the code to five columns so that the meanings line up: "0" becomes "0" and four
        // spaces.
        code.resize(5, ' ');
        text += "  " + code + each.meaning + "\n";
    }
    return text;
}
