/*
 * Builds containers with MkImage::BuildContainer and checks them from two sides. The layout is
 * read through CCabFile and CBinFile and compared with sums computed by the fixture, and the whole
 * container goes through CUpdateEngine::ValidateResource, whose calls a CRecordingProgress
 * collects. Containers built with a fault must be refused with the matching text. The last tests
 * cover ParseCommandLine, which fills in the same Options that BuildContainer takes.
 */
#include "ImageFixture.h"
#include "engine/BinFile.h"
#include "engine/CabFile.h"
#include "engine/UpdateEngine.h"
#include "tools/mkimage/ImageBuilder.h"

#include <gtest/gtest.h>

using namespace ImageTest;

namespace
{

// Checks that the image's sections are packed in order right behind the header, fill it exactly,
// and carry the full 32-bit complement of their stored bytes' sum.
void ExpectPackedImage(const std::uint8_t* image, std::uint32_t size,
                       const std::vector<std::string>& names)
{
    const CBinFile bin(image, size);
    EXPECT_TRUE(bin.IsValid());
    // A failed ASSERT leaves this function only, not the calling test. It keeps the loop from
    // asking for records the image does not have.
    ASSERT_EQ(bin.GetSectionCount(), names.size());
    std::uint32_t offset = kHeaderSize;
    for (std::uint32_t k = 0; k < names.size(); ++k)
    {
        SCOPED_TRACE(names[k]);
        const BinSection& s = bin.GetSection(k);
        EXPECT_EQ(std::string(s.name, 4), names[k]);
        EXPECT_EQ(s.offset, offset);
        const bool compressed = s.compressedSize != 0;
        // The length of the section in the image: a compressedSize of 0 marks a plain section,
        // whose size is also its stored length.
        const std::uint32_t stored = compressed ? s.compressedSize : s.size;
        const std::uint32_t field = compressed ? s.compressedChecksum : s.checksum;
        // Compares all 32 bits, which is stricter than CBinFile, as that looks at the low 16 only.
        EXPECT_EQ(field, ~Sum32(image + offset, stored));
        offset += stored;
    }
    // The offset has now passed every section, so equality means there are no bytes left over at
    // the end.
    EXPECT_EQ(offset, size);
}

TEST(MkImageDefault, MirrorsTheShippedContainer)
{
    const Bytes bytes = MkImage::BuildContainer({});
    const CExactBuffer data(bytes);
    // Must stop the test on failure, since the pointers and lengths below are fixed numbers that
    // hold for this size only.
    ASSERT_EQ(data.Size(), 3'970'046u);

    const CCabFile cab(data.Data(), data.Size());
    EXPECT_TRUE(cab.IsValid());
    // The second image follows the first without a gap, 32 + 3,497,088 = 3,497,120, and ends with
    // the data, 3,497,120 + 472,926 = 3,970,046.
    const std::uint32_t table[4][2] = {{32, 3'497'088}, {3'497'120, 472'926}, {0, 0}, {0, 0}};
    for (std::uint32_t i = 0; i < 4; ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(cab.GetOffset(i), table[i][0]);
        EXPECT_EQ(cab.GetSize(i), table[i][1]);
    }

    const std::uint8_t* os = data.Data() + 32;
    EXPECT_EQ(os[2], 1) << "format";
    ExpectPackedImage(os, 3'497'088, {"SRAM", "CODE", "ARM0"});
    const CBinFile bin(os, 3'497'088);
    EXPECT_EQ(bin.GetVersion(), 98);
    EXPECT_EQ(bin.GetBuild(), 6);
    EXPECT_EQ(bin.GetSection(0).compressedSize, 0u);
    EXPECT_EQ(bin.GetSection(2).compressedSize, 0u);
    const BinSection& code = bin.GetSection(1);
    EXPECT_NE(code.compressedSize, 0u);
    EXPECT_GT(code.size, code.compressedSize);
    EXPECT_NE(code.checksum, code.compressedChecksum);
    EXPECT_NE(bin.FindCode(), CBinFile::kNoCode);

    const std::uint8_t* second = data.Data() + 3'497'120;
    EXPECT_EQ(second[2], 1) << "format";
    ExpectPackedImage(second, 472'926, {"CODE", "DATA"});

    CRecordingProgress progress;
    CUpdateEngine engine(&progress, nullptr);
    EXPECT_TRUE(engine.ValidateResource(data.Data(), data.Size()));
    // Comparing the whole list also shows that success brings no status text and no message.
    // Version 98 is even, so its build is left out.
    EXPECT_EQ(progress.calls, std::vector<std::string>{"OSVersion:v0.98"});
    EXPECT_EQ(engine.GetImageVersion(), 98u);
    EXPECT_EQ(engine.GetImageBuild(), 6u);
}

// Compares two whole containers byte by byte; state carried over from the first build into the
// second would show as a difference.
TEST(MkImageDefault, IsTheSameOnEveryRun)
{
    EXPECT_EQ(MkImage::BuildContainer({}), MkImage::BuildContainer({}));
}

TEST(MkImageOptions, VersionAndBuildGoIntoTheOsImage)
{
    for (bool compact : {false, true})
    {
        SCOPED_TRACE(compact);
        MkImage::Options options;
        // An odd version, so that the text includes the build and one string proves both options.
        options.version = 97;
        options.build = 5;
        options.compact = compact;
        const CExactBuffer data(MkImage::BuildContainer(options));
        CRecordingProgress progress;
        CUpdateEngine engine(&progress, nullptr);
        EXPECT_TRUE(engine.ValidateResource(data.Data(), data.Size()));
        EXPECT_EQ(progress.calls, std::vector<std::string>{"OSVersion:v0.97, build 5"});
    }
}

TEST(MkImageOptions, CompactKeepsTheStructure)
{
    MkImage::Options options;
    options.compact = true;
    const CExactBuffer data(MkImage::BuildContainer(options));
    EXPECT_LT(data.Size(), 4096u);
    const CCabFile cab(data.Data(), data.Size());
    // The offsets read from this table are used as positions in the data below, so an invalid one
    // has to end the test here.
    ASSERT_TRUE(cab.IsValid());
    EXPECT_EQ(cab.GetOffset(0), 32u);
    EXPECT_EQ(cab.GetOffset(1), 32 + cab.GetSize(0));
    // The compact sizes are not fixed here, so the table is held against itself: entry 1 starts
    // where entry 0 ends and runs to the end of the data.
    EXPECT_EQ(cab.GetOffset(1) + cab.GetSize(1), data.Size());
    EXPECT_EQ(cab.GetSize(2), 0u);
    EXPECT_EQ(cab.GetSize(3), 0u);
    ExpectPackedImage(data.Data() + 32, cab.GetSize(0), {"SRAM", "CODE", "ARM0"});
    ExpectPackedImage(data.Data() + cab.GetOffset(1), cab.GetSize(1), {"CODE", "DATA"});
}

// A fault and the text the engine must report for it.
struct FaultCase
{
    MkImage::Fault fault;
    const char* expected;
};

// Each variant breaks one thing only: unless the fault is in the header checksum or erases the
// image, the OS BinFile's header checksum still matches.
void ExpectHeaderChecksumRight(const Bytes& container)
{
    // The OS image starts right behind the 32-byte table, so the container needs at least 32 + 724
    // = 756 bytes for this check.
    const std::uint8_t* header = container.data() + 32;
    const std::uint16_t field = static_cast<std::uint16_t>((header[6] << 8) | header[7]);
    EXPECT_EQ(field, static_cast<std::uint16_t>(~Sum32(header + 8, kHeaderSize - 8)));
}

// The parameter is the compact option, so each fault is tried in both layouts.
class MkImageFault : public ::testing::TestWithParam<bool>
{
};

TEST_P(MkImageFault, EachBrokenVariantIsRefusedWithItsText)
{
    // The text tells which stage refused: the container's table, its parsing, or the OS image
    // inside it.
    const char* table = "ERROR: Resource CAB-file does not validate.";
    const char* parse = "ERROR: Resource CAB-file parse error.";
    const char* image = "ERROR: OS BinFile seems broken. Checksum does not match.";
    const FaultCase cases[] = {
        {MkImage::Fault::HeaderChecksum, image}, {MkImage::Fault::SectionChecksum, image},
        {MkImage::Fault::Format, image},         {MkImage::Fault::NoCode, image},
        {MkImage::Fault::TwoCode, image},        {MkImage::Fault::CodeAddress, image},
        {MkImage::Fault::Erased, image},         {MkImage::Fault::Count, image},
        {MkImage::Fault::SectionRange, image},   {MkImage::Fault::Overlap, table},
        {MkImage::Fault::NoEntries, table},      {MkImage::Fault::ParseError, parse},
        {MkImage::Fault::Truncate, table},
    };
    for (const FaultCase& c : cases)
    {
        SCOPED_TRACE(static_cast<int>(c.fault));
        MkImage::Options options;
        options.compact = GetParam();
        options.fault = c.fault;
        // 1000 bytes cut the container short but keep the table and the whole OS header, which end
        // at 756, so the header checksum can still be read afterwards.
        options.truncateTo = 1000;
        const Bytes bytes = MkImage::BuildContainer(options);
        const CExactBuffer data(bytes);
        CRecordingProgress progress;
        CUpdateEngine engine(&progress, nullptr);
        EXPECT_FALSE(engine.ValidateResource(data.Data(), data.Size()));
        // A refusal gives the text twice, first as status and then as message, and no version
        // text.
        EXPECT_EQ(progress.calls, (std::vector<std::string>{std::string("Status:") + c.expected,
                                                            std::string("Message:") + c.expected}));
        // After a refusal the version reads 0xFFFF, so the broken image's own version does not
        // show through.
        EXPECT_EQ(engine.GetImageVersion(), 0xFFFFu);
        if (c.fault == MkImage::Fault::Truncate)
        {
            EXPECT_EQ(bytes.size(), 1000u);
        }
        if (c.fault != MkImage::Fault::HeaderChecksum && c.fault != MkImage::Fault::Erased)
            ExpectHeaderChecksumRight(bytes);
    }
}

// Without this the TEST_P body would not run at all. The 13 faults run once per layout, and the
// last argument names the two runs.
INSTANTIATE_TEST_SUITE_P(Layouts, MkImageFault, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Compact" : "Shipped"; });

// Arguments and the result expected from them. The defaults are the values an option must have
// when it is not given, so a row lists only what differs; they are not compared when ok is false.
struct CommandLineCase
{
    std::vector<std::string_view> args;
    bool ok;
    std::uint16_t version = 98;
    std::uint16_t build = 6;
    MkImage::Fault fault = MkImage::Fault::None;
    std::uint32_t truncateTo = 0;
};

TEST(MkImageCommandLine, ParsesOptionsAndRefusesBadOnes)
{
    using MkImage::Fault;
    // The rows include 65535, the largest version a 16-bit field holds, and 65536, which must be
    // refused rather than wrapped to 0.
    const CommandLineCase cases[] = {
        {{"-o", "out.bin"}, true},
        {{"--version", "97", "--build", "5", "--output", "out.bin"}, true, 97, 5},
        {{"-o", "out.bin", "--break", "two-code"}, true, 98, 6, Fault::TwoCode},
        {{"-o", "out.bin", "--break", "truncate=100"}, true, 98, 6, Fault::Truncate, 100},
        {{"--version", "65535", "-o", "out.bin"}, true, 65535},
        {{}, false},
        {{"-o"}, false},
        {{"--version", "97"}, false},
        {{"-o", "out.bin", "--version", "65536"}, false},
        {{"-o", "out.bin", "--version", "-1"}, false},
        {{"-o", "out.bin", "--build", "5x"}, false},
        {{"-o", "out.bin", "--build", ""}, false},
        {{"-o", "out.bin", "--break", "nonsense"}, false},
        {{"-o", "out.bin", "--break", "truncate="}, false},
        {{"-o", "out.bin", "--frobnicate"}, false},
    };
    for (const CommandLineCase& c : cases)
    {
        // The arguments serve as the trace text, as the rows have no name.
        std::string joined;
        for (std::string_view a : c.args)
            joined += std::string(a) + " ";
        SCOPED_TRACE(joined);
        MkImage::CommandLine result;
        std::string error;
        ASSERT_EQ(MkImage::ParseCommandLine(c.args, result, error), c.ok);
        // An error text must be there exactly when parsing fails.
        EXPECT_EQ(error.empty(), c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(result.output, "out.bin");
        EXPECT_EQ(result.options.version, c.version);
        EXPECT_EQ(result.options.build, c.build);
        EXPECT_EQ(result.options.fault, c.fault);
        EXPECT_EQ(result.options.truncateTo, c.truncateTo);
        EXPECT_FALSE(result.help);
    }
}

// Help is accepted on its own, while an empty command line or one without an output is refused
// above.
TEST(MkImageCommandLine, HelpNeedsNoOutput)
{
    MkImage::CommandLine result;
    std::string error;
    EXPECT_TRUE(MkImage::ParseCommandLine({"--help"}, result, error));
    EXPECT_TRUE(result.help);
}

} // namespace
