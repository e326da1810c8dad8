// What cendra-update prints: the progress on a terminal and in a file, and JSON strings.

#include "cli/Report.h"
#include "cli/TerminalProgress.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>

namespace
{

// Everything written to a temporary file so far.
std::string Written(std::FILE* file)
{
    // The stream was last written to, and C requires a flush or a repositioning before it may be
    // read. Reading from the start gives the whole output, not just what is new.
    std::fflush(file);
    std::rewind(file);
    std::string text;
    // An int, because EOF must stay distinct from every byte value, 0xFF included.
    for (int c; (c = std::fgetc(file)) != EOF;)
        text.push_back(static_cast<char>(c));
    return text;
}

TEST(TerminalProgress, LinesTellEachNewTextOnceAndTheProgressAtEachTenth)
{
    std::FILE* file = std::tmpfile();
    ASSERT_NE(nullptr, file);
    CTerminalProgress progress(file, CTerminalProgress::Lines);
    int told = 0;
    progress.SetListener([&] { ++told; });
    progress.SetStatusText("Freeing space for update...");
    progress.ShowMessage("Freeing space for update...");
    // A line appears when the tenth differs from the last one told: 3 and 7 stay in the tenth of
    // 0, 15 opens the next and 19 adds nothing. A step back from 50 to 30 is told as well.
    for (const int percent : {0, 3, 7, 15, 19, 22, 50, 30, 100})
        progress.SetProgress(percent);
    progress.SetPrefix("CN46A0001: ");
    progress.ShowMessage("Update completed successfully.");
    EXPECT_EQ("Freeing space for update...\n  0%\n 15%\n 22%\n 50%\n 30%\n100%\n"
              "CN46A0001: Update completed successfully.\n",
              Written(file));
    // Matches one call for each of the three texts and nine percentages. Only eight lines were
    // printed, so the listener also hears of calls that print nothing.
    EXPECT_EQ(12, told);
    // The prefix belongs to the printed line alone; the text kept is without it.
    EXPECT_EQ("Update completed successfully.", progress.GetLastText());
    std::fclose(file);
}

TEST(TerminalProgress, BarIsRedrawnInPlaceAndTextsGoAboveIt)
{
    std::FILE* file = std::tmpfile();
    ASSERT_NE(nullptr, file);
    CTerminalProgress progress(file, CTerminalProgress::Bar);
    progress.SetProgress(25);
    // The same percentage again must add nothing: the expected output holds the quarter bar once.
    progress.SetProgress(25);
    progress.ShowMessage("Sending update...");
    progress.SetProgress(100);
    progress.EndBar();
    // The bar has 40 cells, so 25% fills 10 and leaves 30. A carriage return before it puts it
    // over the previous one; the newline comes only when a text follows or EndBar is called.
    const std::string quarter = "[" + std::string(10, '#') + std::string(30, '-') + "]  25%";
    const std::string whole = "[" + std::string(40, '#') + "] 100%";
    EXPECT_EQ("\r" + quarter + "\nSending update...\n\r" + whole + "\n", Written(file));
    std::fclose(file);
}

TEST(TerminalProgress, SilentKeepsTheTextsAndTheButtonAndPrintsNothing)
{
    std::FILE* file = std::tmpfile();
    ASSERT_NE(nullptr, file);
    CTerminalProgress progress(file, CTerminalProgress::Silent);
    progress.SetStatusText("Your current OS is v0.97, build 5.");
    progress.EnableUpdate(true);
    progress.SetProgress(40);
    EXPECT_TRUE(progress.IsUpdateEnabled());
    EXPECT_EQ("Your current OS is v0.97, build 5.", progress.GetLastText());
    EXPECT_EQ("", Written(file));
    // Clears both the kept text and the button's state, which were set above.
    progress.Reset();
    EXPECT_FALSE(progress.IsUpdateEnabled());
    EXPECT_EQ("", progress.GetLastText());
    std::fclose(file);
}

TEST(Report, JsonStringsEscapeQuotesBackslashesAndControlCharacters)
{
    EXPECT_EQ("\"plain\"", Report::JsonString("plain"));
    EXPECT_EQ("\"a \\\"b\\\" \\\\ c\"", Report::JsonString("a \"b\" \\ c"));
    // Control characters take the four-digit form, newline (10) as 000a and tab (9) as 0009, not
    // JSON's short escapes.
    EXPECT_EQ("\"line\\u000anext\\u0009\"", Report::JsonString("line\nnext\t"));
    // Text beyond ASCII stays as UTF-8 bytes. FromUTF8 is needed because a plain narrow string
    // would be converted by the current locale.
    EXPECT_EQ("\"caf\xC3\xA9\"", Report::JsonString(wxString::FromUTF8("caf\xC3\xA9")));
}

TEST(Report, VersionsInTheInstrumentsOwnFormOrNotAvailable)
{
    // The version counts hundredths: 97 gives 0.97 and 100 gives 1.00, with two decimals kept.
    EXPECT_EQ("v0.97 b5", Report::VersionText(97, 5));
    EXPECT_EQ("v1.00 b3", Report::VersionText(100, 3));
    // One unknown half is enough to make the whole text "n/a"; the known half is not shown alone.
    EXPECT_EQ("n/a", Report::VersionText(CUpdateEngine::kUnknown, 3));
    EXPECT_EQ("n/a", Report::VersionText(97, CUpdateEngine::kUnknown));
}

} // namespace
