// cendra-update's command line: what each one asks for, and the one-line reason for each that is
// refused.

#include "cli/CommandLine.h"

#include "cli/ExitCode.h"

#include <gtest/gtest.h>
#include <set>

namespace
{

// One accepted command line with every value expected after it. The table fills these by position,
// so the three flags at the end of a row read as all, json, trace; two of them swapped would still
// compile.
struct Accepted
{
    std::vector<std::string> args;
    CliOptions::Command command;
    std::string serial;
    bool all;
    bool json;
    bool trace;
};

TEST(CommandLine, ReadsCommandsAndOptionsInAnyOrder)
{
    // The row with "X" shows that an option read before -V keeps its value, although the next test
    // has the same --serial refused with a plain list. Both spellings, "--serial N" and
    // "--serial=N", must give the same serial.
    const Accepted cases[] = {
        {{"list"}, CliOptions::List, "", false, false, false},
        {{"--json", "list"}, CliOptions::List, "", false, true, false},
        {{"list", "--trace", "--json"}, CliOptions::List, "", false, true, true},
        {{"update"}, CliOptions::Update, "", false, false, false},
        {{"update", "--serial", "CN46A0001"}, CliOptions::Update, "CN46A0001", false, false, false},
        {{"--serial=CN46A0001", "update"}, CliOptions::Update, "CN46A0001", false, false, false},
        {{"update", "--all", "--json"}, CliOptions::Update, "", true, true, false},
        {{"check"}, CliOptions::Check, "", false, false, false},
        {{"--help"}, CliOptions::Help, "", false, false, false},
        {{"-h"}, CliOptions::Help, "", false, false, false},
        // --help and --version win over what else is wrong or missing.
        {{"update", "--bogus", "--help"}, CliOptions::Help, "", false, false, false},
        {{"--version"}, CliOptions::Version, "", false, false, false},
        {{"list", "--serial", "X", "-V"}, CliOptions::Version, "X", false, false, false},
    };
    for (const Accepted& each : cases)
    {
        SCOPED_TRACE(::testing::PrintToString(each.args));
        // New for each row, since most rows expect false or empty: a json left set by one row
        // would spoil the next.
        CliOptions options;
        std::string error;
        // A refused row ends the whole test here, as its options would say nothing; the
        // comparisons below go on after a mismatch, so one run shows each wrong field.
        ASSERT_TRUE(ParseCommandLine(each.args, options, error)) << error;
        EXPECT_EQ(each.command, options.command);
        EXPECT_EQ(each.serial, options.serial);
        EXPECT_EQ(each.all, options.all);
        EXPECT_EQ(each.json, options.json);
        EXPECT_EQ(each.trace, options.trace);
    }
}

TEST(CommandLine, RefusesWithOneLineThatNamesTheFault)
{
    // Reasons are compared in full, so rewording one in the parser means changing it here too.
    // "--serial --all" must complain of the missing serial number, not of the two options
    // together: a following option is not taken as the value, and an empty value counts as none.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{}, "no command given (list, update or check)"},
        {{"--json"}, "no command given (list, update or check)"},
        {{"upgrade"}, "unknown command 'upgrade'"},
        {{"list", "update"}, "unexpected argument 'update'"},
        {{"list", "--bogus"}, "unknown option '--bogus'"},
        {{"list", "-x"}, "unknown option '-x'"},
        {{"update", "--serial"}, "--serial needs the instrument's serial number"},
        {{"update", "--serial", "--all"}, "--serial needs the instrument's serial number"},
        {{"update", "--serial="}, "--serial needs the instrument's serial number"},
        {{"list", "--serial", "A"}, "--serial goes with update only"},
        {{"check", "--all"}, "--all goes with update only"},
        {{"update", "--serial", "A", "--all"}, "--serial and --all exclude each other"},
    };
    for (const auto& [args, reason] : cases)
    {
        SCOPED_TRACE(::testing::PrintToString(args));
        CliOptions options;
        // A mark to recognise afterwards. For "list --bogus", a parser that stored List before it
        // met the bad option would fail the last check of this loop.
        options.command = CliOptions::Check;
        std::string error;
        EXPECT_FALSE(ParseCommandLine(args, options, error));
        EXPECT_EQ(reason, error);
        EXPECT_EQ(CliOptions::Check, options.command) << "left as it was";
    }
}

TEST(CommandLine, HelpListsEveryExitCodeOnceAndTheCodesDiffer)
{
    const std::string usage = UsageText();
    std::set<int> codes;
    for (const ExitCodeMeaning& each : kExitCodeMeanings)
    {
        // insert answers false in second when the code is already in the set, so a code used twice
        // fails at its second row.
        EXPECT_TRUE(codes.insert(each.code).second) << each.code;
        // The newline ties the match to the end of a line; a meaning that is only the start of a
        // longer one is not found there.
        EXPECT_NE(std::string::npos, usage.find(std::string(each.meaning) + "\n")) << each.meaning;
    }
    // A code added to or taken from the table needs this number changed with it.
    EXPECT_EQ(8u, codes.size());
}

} // namespace
