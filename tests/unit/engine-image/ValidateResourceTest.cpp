/*
 * Checks how the engine accepts or refuses a container holding an OS image, using images built in
 * memory and then damaged by patching bytes. The fixture passes each container to the engine,
 * whose progress calls land in a recorder. A refusal is judged by the exact texts recorded and by
 * a version and build that still read 0xFFFF. The refusal helper therefore suits an engine that
 * has not yet accepted an image, while the test that keeps an earlier image makes its checks by
 * hand.
 */
#include "ImageFixture.h"
#include "engine/UpdateEngine.h"
#include "tools/mkimage/ImageBuilder.h"

#include <gtest/gtest.h>

using namespace ImageTest;

namespace
{

const std::string kInvalidTable = "ERROR: Resource CAB-file does not validate.";
const std::string kParseError = "ERROR: Resource CAB-file parse error.";
const std::string kBrokenImage = "ERROR: OS BinFile seems broken. Checksum does not match.";

// A refusal is reported twice with the same text, first as status and then as message. The
// recorder is compared with this whole list, so an extra call or another order fails too.
std::vector<std::string> Failure(const std::string& text)
{
    return {"Status:" + text, "Message:" + text};
}

class ValidateResource : public ::testing::Test
{
protected:
    bool Validate(const Bytes& container)
    {
        const CExactBuffer data(container);
        return engine.ValidateResource(data.Data(), data.Size());
    }

    void ExpectRefused(const Bytes& container, const std::string& text)
    {
        // Calls from an earlier refusal in the same test are dropped, so the comparison sees this
        // validation alone.
        progress.calls.clear();
        EXPECT_FALSE(Validate(container));
        EXPECT_EQ(progress.calls, Failure(text));
        EXPECT_EQ(engine.GetImageVersion(), 0xFFFFu);
        EXPECT_EQ(engine.GetImageBuild(), 0xFFFFu);
    }

    CRecordingProgress progress;
    CUpdateEngine engine{&progress, nullptr};
};

TEST_F(ValidateResource, ValidImageShowsItsVersionAndKeepsIt)
{
    EXPECT_EQ(engine.GetImageVersion(), 0xFFFFu);
    EXPECT_EQ(engine.GetImageBuild(), 0xFFFFu);

    EXPECT_TRUE(Validate(WrapInContainer(MakeBinFile({{"CODE", 10, 0, 1}}, 99, 7))));
    EXPECT_EQ(progress.calls, std::vector<std::string>{"OSVersion:v0.99, build 7"});
    EXPECT_EQ(engine.GetImageVersion(), 99u);
    EXPECT_EQ(engine.GetImageBuild(), 7u);
}

TEST_F(ValidateResource, EachFailureReportsStatusThenMessage)
{
    const Bytes image = MakeOsImage();
    Bytes emptyTable = WrapInContainer(image);
    // The table starts with the offset of entry 0 at byte 0 and its length at byte 4. A zero
    // length is an invalid table, while a zero offset with a length is a parse error.
    Put32(emptyTable, 4, 0);
    Bytes offsetZero = WrapInContainer(image);
    Put32(offsetZero, 0, 0);
    Bytes badChecksum = WrapInContainer(image);
    // The image starts at byte 32 of the container, so this flips one bit in byte 8 of the image
    // and leaves the table intact.
    badChecksum[32 + 8] ^= 1;

    ExpectRefused(emptyTable, kInvalidTable);
    ExpectRefused(offsetZero, kParseError);
    ExpectRefused(badChecksum, kBrokenImage);
    ExpectRefused(Bytes(), kInvalidTable);
}

TEST_F(ValidateResource, ParseErrorComesBeforeTheImageIsRead)
{
    // Entry 0 at offset 0 would read the table as a header; the check must stop first.
    Bytes container = WrapInContainer(MakeOsImage());
    Put32(container, 0, 0);
    Put32(container, 4, 32);
    ExpectRefused(container, kParseError);
}

TEST_F(ValidateResource, FailureKeepsAnEarlierImage)
{
    ASSERT_TRUE(Validate(WrapInContainer(MakeOsImage())));
    EXPECT_FALSE(Validate(Bytes(40, 0)));
    EXPECT_EQ(engine.GetImageVersion(), 98u);
    EXPECT_EQ(engine.GetImageBuild(), 6u);
}

TEST_F(ValidateResource, TruncatedContainersAreRefusedWithinTheirData)
{
    // Entry 0 ends the container, so every cut loses part of the OS BinFile.
    const Bytes whole = WrapInContainer(MakeOsImage());
    for (std::size_t length = 0; length < whole.size(); ++length)
    {
        SCOPED_TRACE(length);
        ExpectRefused(Bytes(whole.begin(), whole.begin() + length), kInvalidTable);
    }
}

TEST_F(ValidateResource, LyingContainersAreRefusedWithinTheirData)
{
    const Bytes image = MakeOsImage();

    Bytes entryPastEnd = WrapInContainer(image);
    // One byte more than the container holds, the smallest overrun of the data.
    Put32(entryPastEnd, 4, static_cast<std::uint32_t>(image.size() + 1));
    ExpectRefused(entryPastEnd, kInvalidTable);

    Bytes entryFarAway = WrapInContainer(image);
    Put32(entryFarAway, 0, 0x7FFFFFF0);
    ExpectRefused(entryFarAway, kInvalidTable);

    // A header cut short inside an entry that ends the data.
    Bytes shortEntry = WrapInContainer(Bytes(image.begin(), image.begin() + kHeaderSize - 1));
    // The table agrees with the shortened data, so the refusal comes from the image check and not
    // from the table check.
    ExpectRefused(shortEntry, kBrokenImage);

    Bytes sectionFarAway = image;
    Put32(sectionFarAway, RecordAt(2) + kOffset, 0x10000000);
    // Seal has to follow the edit, because it works on the header as it then stands.
    Seal(sectionFarAway);
    ExpectRefused(WrapInContainer(sectionFarAway), kBrokenImage);

    Bytes manySections = image;
    manySections[19] = 17;
    Seal(manySections);
    ExpectRefused(WrapInContainer(manySections), kBrokenImage);
}

TEST_F(ValidateResource, SectionsMustLieWithinEntryZeroNotJustTheData)
{
    // "ARM0" is stretched into entry 1 with a checksum that matches the stretched range, so only
    // the bound of entry 0 can refuse it.
    const Bytes image = MakeOsImage();
    Bytes container = WrapInContainer(image);
    const std::uint32_t entry1 = static_cast<std::uint32_t>(container.size());
    container.resize(entry1 + 100, 0x33);
    Put32(container, 8, entry1);
    Put32(container, 12, 100);

    const std::uint32_t record = 32 + RecordAt(2);
    const std::uint32_t offset = Get32(container, record + kOffset);
    const std::uint32_t stretched = Get32(container, record + kSize) + 50;
    Put32(container, record + kSize, stretched);
    // The stored checksum is the bitwise complement of the sum over the section, whose offset
    // counts from the start of the image at byte 32.
    Put32(container, record + kChecksum, ~Sum32(container.data() + 32 + offset, stretched));
    Bytes header(container.begin() + 32, container.begin() + 32 + kHeaderSize);
    Seal(header);
    std::copy(header.begin(), header.end(), container.begin() + 32);

    ExpectRefused(container, kBrokenImage);
}

} // namespace
