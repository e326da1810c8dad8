/*
 * Checks the simulator's command-line parser alone, without starting a simulator. One table parses
 * accepted arguments and inspects the resulting options, a second lists arguments that must be
 * refused with a message, and a last test turns protocol and reply numbers back into names.
 * Expected faults are written with those same number pairs, so 2 and 9 mean CAckErase throughout.
 */
#include "tools/sim/SimOptions.h"

#include <functional>
#include <gtest/gtest.h>

namespace
{

using Sim::ReplyFaultKind;

// The result counts only for Fail, so expected faults of other kinds can leave it out. A stray's
// second id is not compared here and needs its own check.
bool SameFault(const Sim::ReplyFault& a, const Sim::ReplyFault& b)
{
    return a.kind == b.kind && a.protocol == b.protocol && a.id == b.id &&
           a.occurrence == b.occurrence && (a.kind != ReplyFaultKind::Fail || a.result == b.result);
}

TEST(SimOptionsTest, ParsesEveryFormOfItsOptions)
{
    struct Case
    {
        std::vector<std::string_view> args;
        std::function<void(const Sim::CommandLine&)> check;
    };
    // Values are given both as a separate word and after an equals sign, since either form is
    // accepted.
    const Case cases[] = {
        {{"--fail", "CAckXfrData@3=7"},
         [](const Sim::CommandLine& c)
         {
             ASSERT_EQ(1u, c.options.replyFaults.size());
             // CAckXfrData is reply 5 of protocol 2, @3 becomes the occurrence and =7 the result.
             EXPECT_TRUE(SameFault({ReplyFaultKind::Fail, 2, 5, 3, 7}, c.options.replyFaults[0]));
         }},
        {{"--no-reply=ui.CRpyInfo", "--bad-crc", "CRpyVersion", "--unexpected=CAckErase@2"},
         [](const Sim::CommandLine& c)
         {
             ASSERT_EQ(3u, c.options.replyFaults.size());
             // Without @ the occurrence is stored as 0. No count can be confused with it, because
             // @0 is refused.
             EXPECT_TRUE(SameFault({ReplyFaultKind::NoReply, 6, 5, 0}, c.options.replyFaults[0]));
             EXPECT_TRUE(SameFault({ReplyFaultKind::BadCrc, 7, 1, 0}, c.options.replyFaults[1]));
             EXPECT_TRUE(
                 SameFault({ReplyFaultKind::Unexpected, 2, 9, 2}, c.options.replyFaults[2]));
         }},
        {{"--duplicate=CAckXfrData@3", "--stray", "CAckXfrData=CAckXfrBegin@2",
          "--silent-controls"},
         [](const Sim::CommandLine& c)
         {
             ASSERT_EQ(2u, c.options.replyFaults.size());
             EXPECT_TRUE(SameFault({ReplyFaultKind::Duplicate, 2, 5, 3}, c.options.replyFaults[0]));
             // Named by the reply it follows, and the acknowledgement that follows it.
             EXPECT_TRUE(SameFault({ReplyFaultKind::Stray, 2, 3, 2}, c.options.replyFaults[1]));
             // The fault's main id is 3, CAckXfrBegin, which triggers it; the 5 here is
             // CAckXfrData, the reply to send. That is the reverse of the order on the command
             // line.
             EXPECT_EQ(5u, c.options.replyFaults[1].strayId);
             EXPECT_TRUE(c.options.silentControls);
         }},
        {{"--busy"},
         [](const Sim::CommandLine& c)
         {
             EXPECT_TRUE(c.options.busy);
             // A zero duration stands for --busy without a time; the next case gives one.
             EXPECT_EQ(0, c.options.busyFor.count());
         }},
        {{"--busy=250", "--no-return"},
         [](const Sim::CommandLine& c)
         {
             EXPECT_EQ(250, c.options.busyFor.count());
             EXPECT_TRUE(c.options.noReturn);
             // An empty kind tells the bare option apart from --no-return=0, where 0 is a kind of
             // its own.
             EXPECT_FALSE(c.options.noReturnKind);
         }},
        {{"--no-return=4", "--fail-erase", "3", "--fail-erase=5=9"},
         [](const Sim::CommandLine& c)
         {
             // The fallback of 99 differs from the expected 4, so an absent value fails the
             // comparison instead of throwing.
             EXPECT_EQ(4u, c.options.noReturnKind.value_or(99));
             // Repeating the option adds entries. Sector 3 has no result given and gets 1, sector
             // 5 gets its 9.
             EXPECT_EQ((std::map<std::uint32_t, std::uint16_t>{{3, 1}, {5, 9}}),
                       c.options.failedErases);
         }},
        {{"--flood", "--never-confirm=40", "--wrong-version", "--busy", "--busy-from", "2"},
         [](const Sim::CommandLine& c)
         {
             // A bare --flood starts at the first request. The fallback 0 can't pass for a parsed
             // value, since --flood=0 is refused.
             EXPECT_EQ(1u, c.options.floodFrom.value_or(0));
             EXPECT_EQ(40u, c.options.neverConfirmFrom.value_or(0));
             EXPECT_TRUE(c.options.wrongVersion);
             EXPECT_FALSE(c.options.wrongVersionValue);
             EXPECT_EQ(2u, c.options.busyFrom);
         }},
        {{"--flood=7", "--wrong-version=96", "--silent-display", "info,begin,end"},
         [](const Sim::CommandLine& c)
         {
             EXPECT_EQ(7u, c.options.floodFrom.value_or(0));
             EXPECT_FALSE(c.options.neverConfirmFrom);
             EXPECT_EQ(96, c.options.wrongVersionValue.value_or(0));
             // The list becomes one NoReply fault per word, in the order written: info is reply 5
             // of protocol 6, begin 1 and end 3.
             ASSERT_EQ(3u, c.options.replyFaults.size());
             EXPECT_TRUE(SameFault({ReplyFaultKind::NoReply, 6, 5, 0}, c.options.replyFaults[0]));
             EXPECT_TRUE(SameFault({ReplyFaultKind::NoReply, 6, 1, 0}, c.options.replyFaults[1]));
             EXPECT_TRUE(SameFault({ReplyFaultKind::NoReply, 6, 3, 0}, c.options.replyFaults[2]));
         }},
        {{"--fail-write", "5@3", "--short-answer", "4", "--short-answer=8=2"},
         [](const Sim::CommandLine& c)
         {
             // The number before @ is the status and the one after it the write at which failures
             // start.
             EXPECT_EQ(5u, c.options.failWriteStatus);
             EXPECT_EQ(3u, c.options.failWriteFrom);
             // As with failed erases, a missing second number becomes 1: 4 alone gives 1, and 8=2
             // gives 2.
             EXPECT_EQ((std::map<std::uint8_t, std::uint16_t>{{4, 1}, {8, 2}}),
                       c.options.shortAnswers);
         }},
        {{"--unknown", "1,4", "--flash-address", "0x200000", "--dir", "/tmp/d"},
         [](const Sim::CommandLine& c)
         {
             EXPECT_TRUE(c.options.unknownKinds[1]);
             EXPECT_TRUE(c.options.unknownKinds[4]);
             // Kind 0 was not listed and stays known, so the list marks only what it names.
             EXPECT_FALSE(c.options.unknownKinds[0]);
             EXPECT_EQ(0x200000u, c.options.flashAddress);
             EXPECT_EQ("/tmp/d", c.deviceDirectory);
         }},
        {{"--serial", "A-1", "--restart-delay", "0"},
         [](const Sim::CommandLine& c)
         {
             EXPECT_EQ("A-1", c.options.serial);
             EXPECT_EQ(0, c.options.restartDelay.count());
             // With no flash path given, the file is named after the serial, which keeps
             // simulators with different serials apart.
             EXPECT_TRUE(c.options.flashPath.ends_with("/cendra-sim/A-1.flash"));
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.args[0]);
        Sim::CommandLine commandLine;
        std::string error;
        // An assertion, because the check would otherwise inspect options from a failed parse.
        ASSERT_TRUE(Sim::ParseCommandLine(c.args, commandLine, error)) << error;
        c.check(commandLine);
    }
}

TEST(SimOptionsTest, RefusesWhatItCannotDo)
{
    // Each row has its own reason to fail. For the sectors row, 65536 times 65536 bytes is
    // 4294967296, already the whole 32-bit range, so a start at 0x10 would run past its end. The
    // version 70000 exceeds the 65535 that 16 bits hold.
    const std::vector<std::vector<std::string_view>> cases = {
        {"--no-reply", "CRpyInfo"},      // protocol needed
        {"--no-reply", "CQryInfo"},      // a request, not a reply
        {"--unexpected", "CAckErase=3"}, // only --fail takes a result
        {"--fail", "CAckErase=0"},       // a failure needs a non-zero result
        {"--fail", "CAckErase@0"},       // counts from 1
        {"--frame-size", "32"},          // no room for the replies
        {"--frame-size", "65559"},       // more than a bulk transfer takes
        {"--serial", "has space"},
        {"--serial", "SEVENTEEN-LETTERS"}, // leaves no room in the instance name
        {"--restart-delay"},               // value missing
        {"--image", "6"},
        {"--unknown", "1,9"},
        {"--no-display=1"},
        {"--sectors", "65536", "--sector-size", "65536", "--flash-address", "0x10"},
        {"--fast"},
        {"--flood=0"},
        {"--never-confirm=x"},
        {"--wrong-version=70000"},
        {"--busy-from", "0"},
        {"--silent-display", "progress"},
        {"--silent-display", "begin,"},
        {"--stray", "CAckXfrData"},                 // what it follows is missing
        {"--stray", "CRpyVersion=CAckXfrBegin"},    // not an acknowledgement
        {"--stray", "ui.CAckBegin=CAckXfrBegin"},   // of another protocol
        {"--stray", "CAckXfrData=CRpyVersionSpec"}, // follows a reply of another protocol
        {"--silent-controls=1"},
    };
    for (const auto& args : cases)
    {
        SCOPED_TRACE(args[0]);
        Sim::CommandLine commandLine;
        std::string error;
        // An expectation, so one row wrongly accepted does not hide the rows after it.
        EXPECT_FALSE(Sim::ParseCommandLine(args, commandLine, error));
        EXPECT_FALSE(error.empty());
    }
}

// The protocol prefix appears only where the bare name is ambiguous: protocols 2 and 6 both have a
// CRpyInfo, while CAckErase and CRpyVersionSpec stand without one. The parser accepts the same
// spellings.
TEST(SimOptionsTest, NamesRepliesAsTheCommandLineDoes)
{
    EXPECT_EQ("CAckErase", Sim::ReplyName(2, 9));
    EXPECT_EQ("it.CRpyInfo", Sim::ReplyName(2, 1));
    EXPECT_EQ("ui.CRpyInfo", Sim::ReplyName(6, 5));
    EXPECT_EQ("CRpyVersionSpec", Sim::ReplyName(7, 7));
}

} // namespace
