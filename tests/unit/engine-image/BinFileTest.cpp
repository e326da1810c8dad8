/*
 * Checks CBinFile on small images built in memory by the helpers of ImageFixture.h. Most tests
 * take a valid image, change a few bytes and ask IsValid for its verdict; a change inside the
 * header's checksummed range breaks that checksum, so Seal has to follow whenever a later step is
 * to be tested. Section data lies outside that range and is covered by a checksum in the section's
 * own record. The remaining tests read the header fields directly and look for the CODE record,
 * which does not need a valid image.
 */
#include "engine/BinFile.h"

#include "ImageFixture.h"

#include <functional>
#include <gtest/gtest.h>

using namespace ImageTest;

namespace
{

bool IsValid(const Bytes& image)
{
    const CExactBuffer data(image);
    return CBinFile(data.Data(), data.Size()).IsValid();
}

// Positions of the records in the image from MakeOsImage, for RecordAt, SetName and GetSection.
// SRAM is plain with 40 bytes, CODE is compressed with 60 stored bytes, and ARM0 ends the image.
constexpr std::uint32_t kSram = 0;
constexpr std::uint32_t kCode = 1;
constexpr std::uint32_t kArm0 = 2;

struct ImageCase
{
    const char* name;
    // Edits the image in place; a change that touches the header after byte 7 has to call Seal
    // itself.
    std::function<void(Bytes&)> change;
    bool valid;
};

// Each change is made to the miniature OS image; "then Seal" cases repair the header checksum so
// that only the step under test can fail.
const ImageCase kImageCases[] = {
    {"unchanged", [](Bytes&) {}, true},
    {"first eight bytes erased", [](Bytes& b) { std::fill_n(b.begin(), 8, 0xFF); }, false},
    {"header checksum off by one",
     [](Bytes& b) { Put16(b, 6, static_cast<std::uint16_t>(((b[6] << 8) | b[7]) + 1)); }, false},
    {"header checksum field not complemented",
     [](Bytes& b) { Put16(b, 6, static_cast<std::uint16_t>(~((b[6] << 8) | b[7]))); }, false},
    {"reserved byte 3 is not covered", [](Bytes& b) { b[3] = 0x5A; }, true},
    {"reserved byte 8 changed", [](Bytes& b) { b[8] = 0x01; }, false},
    {"reserved byte 8 changed, then sealed",
     [](Bytes& b)
     {
         // With the checksum repaired the same byte is accepted: it is covered by the checksum,
         // but its value is not checked.
         b[8] = 0x01;
         Seal(b);
     },
     true},
    {"record beyond count changed", [](Bytes& b) { b[RecordAt(15) + kAddress] = 0x01; }, false},
    {"record beyond count changed, then sealed",
     [](Bytes& b)
     {
         // Only three records are in use, so even an unprintable name in record 5 does not matter.
         SetName(b, 5, "\x01\x02\x03\x04");
         Seal(b);
     },
     true},
    {"reserved bytes of a record in use changed, then sealed",
     [](Bytes& b)
     {
         b[RecordAt(kSram) + kRecordReserved + 15] = 0xEE;
         Seal(b);
     },
     true},
    {"format 2",
     [](Bytes& b)
     {
         b[2] = 2;
         Seal(b);
     },
     false},
    {"format 0",
     [](Bytes& b)
     {
         b[2] = 0;
         Seal(b);
     },
     false},
    {"count 0",
     [](Bytes& b)
     {
         // Byte 19 holds the number of records in use. The accepted range is 1 to 16, so 0, 17 and
         // 255 fail even with a correct header checksum.
         b[19] = 0;
         Seal(b);
     },
     false},
    {"count 17",
     [](Bytes& b)
     {
         b[19] = 17;
         Seal(b);
     },
     false},
    {"count 255",
     [](Bytes& b)
     {
         b[19] = 255;
         Seal(b);
     },
     false},
    {"count 2 leaves ARM0 unchecked",
     [](Bytes& b)
     {
         b[19] = 2;
         Seal(b);
         // This byte is section data, so it can be changed after Seal. ARM0 is record 2 and no
         // longer in use, hence nobody sums it.
         b[Get32(b, RecordAt(kArm0) + kOffset)] ^= 0xFF;
     },
     true},
    {"two sections named CODE",
     [](Bytes& b)
     {
         SetName(b, kArm0, "CODE");
         Seal(b);
     },
     false},
    {"code in lower case is no CODE",
     [](Bytes& b)
     {
         // Names are compared with case, so this image has no CODE left, and exactly one is
         // required.
         SetName(b, kCode, "code");
         Seal(b);
     },
     false},
    {"code in lower case beside CODE is just a name",
     [](Bytes& b)
     {
         SetName(b, kSram, "code");
         Seal(b);
     },
     true},
    {"CODE only in a record beyond count",
     [](Bytes& b)
     {
         SetName(b, kCode, "COD1");
         // Record 3 is the first one beyond the count, so the CODE there is not seen.
         SetName(b, 3, "CODE");
         Seal(b);
     },
     false},
    {"CODE at 0xFFFFFFFF",
     [](Bytes& b)
     {
         Put32(b, RecordAt(kCode) + kAddress, 0xFFFFFFFF);
         Seal(b);
     },
     false},
    {"CODE at 0",
     [](Bytes& b)
     {
         // Zero is an ordinary address for CODE and must not be taken to mean that the section is
         // missing.
         Put32(b, RecordAt(kCode) + kAddress, 0);
         Seal(b);
     },
     true},
    {"name ARM and a zero byte",
     [](Bytes& b)
     {
         SetName(b, kArm0, "ARM\0");
         Seal(b);
     },
     false},
    {"name with 0x1F",
     [](Bytes& b)
     {
         // One below the space. Names may use 0x20 to 0x7E; this case and the one with 0x7F lie
         // just outside, and the one of space and tilde uses both ends.
         SetName(b, kSram, "\x1FRAM");
         Seal(b);
     },
     false},
    {"name with 0x7F",
     [](Bytes& b)
     {
         SetName(b, kSram, "SRA\x7F");
         Seal(b);
     },
     false},
    {"name with 0x80",
     [](Bytes& b)
     {
         // The A is written as \x41 because a plain A after \x80 would be read as a further hex
         // digit of the same escape.
         SetName(b, kSram, "S\x80\x41M");
         Seal(b);
     },
     false},
    {"name of space and tilde",
     [](Bytes& b)
     {
         SetName(b, kSram, " ~ ~");
         Seal(b);
     },
     true},
    {"plain section: stored byte changed",
     [](Bytes& b) { b[Get32(b, RecordAt(kSram) + kOffset) + 39] ^= 0x01; }, false},
    {"plain section: low half of checksum changed",
     [](Bytes& b)
     {
         Put32(b, RecordAt(kSram) + kChecksum, Get32(b, RecordAt(kSram) + kChecksum) ^ 0x1);
         Seal(b);
     },
     false},
    {"plain section: high half of checksum never compared",
     [](Bytes& b)
     {
         // Flips all the upper sixteen bits and leaves the lower ones, which alone are compared.
         Put32(b, RecordAt(kSram) + kChecksum, Get32(b, RecordAt(kSram) + kChecksum) ^ 0xFFFF0000);
         Seal(b);
     },
     true},
    {"plain section: compressed checksum not consulted",
     [](Bytes& b)
     {
         Put32(b, RecordAt(kSram) + kCompressedChecksum, 0xDEADBEEF);
         Seal(b);
     },
     true},
    {"plain section: one byte longer than stored",
     [](Bytes& b)
     {
         // The range now takes in the first byte of CODE's data. It still lies within the image,
         // so it is the checksum that fails and not the bounds check.
         Put32(b, RecordAt(kSram) + kSize, 41);
         Seal(b);
     },
     false},
    {"compressed section: stored byte changed",
     [](Bytes& b) { b[Get32(b, RecordAt(kCode) + kOffset)] ^= 0x80; }, false},
    {"compressed section: plain checksum not consulted",
     [](Bytes& b)
     {
         // A compressed section is checked by its stored bytes and the compressed checksum, so the
         // plain field may hold anything.
         Put32(b, RecordAt(kCode) + kChecksum, ~Get32(b, RecordAt(kCode) + kChecksum));
         Seal(b);
     },
     true},
    {"compressed section: size not used",
     [](Bytes& b)
     {
         // The bounds check goes by compressedSize here; if it used size, this value would reach
         // far past the image.
         Put32(b, RecordAt(kCode) + kSize, 0xFFFFFFFF);
         Seal(b);
     },
     true},
    {"compressed section: low half of compressed checksum changed",
     [](Bytes& b)
     {
         const std::uint32_t field = RecordAt(kCode) + kCompressedChecksum;
         Put32(b, field, Get32(b, field) + 1);
         Seal(b);
     },
     false},
    {"compressed section: high half of compressed checksum never compared",
     [](Bytes& b)
     {
         const std::uint32_t field = RecordAt(kCode) + kCompressedChecksum;
         Put32(b, field, Get32(b, field) + 0x00010000);
         Seal(b);
     },
     true},
    {"compressed section: checked against the plain field once compressedSize is 0",
     [](Bytes& b)
     {
         // A compressedSize of 0 makes the section plain. With size 60 the same stored bytes are
         // summed, but now compared with the plain field, which does not match them.
         Put32(b, RecordAt(kCode) + kCompressedSize, 0);
         Put32(b, RecordAt(kCode) + kSize, 60);
         Seal(b);
     },
     false},
    {"compressed section: plain once compressedSize is 0, with the plain field right",
     [](Bytes& b)
     {
         Put32(b, RecordAt(kCode) + kCompressedSize, 0);
         Put32(b, RecordAt(kCode) + kSize, 60);
         // The only difference from the case before: the matching checksum is copied to the plain
         // field, which shows that this field now decides.
         Put32(b, RecordAt(kCode) + kChecksum, Get32(b, RecordAt(kCode) + kCompressedChecksum));
         Seal(b);
     },
     true},
    {"last section ending one byte past the BinFile",
     [](Bytes& b)
     {
         // ARM0 has 30 bytes and ends exactly where the image ends.
         Put32(b, RecordAt(kArm0) + kSize, 31);
         Seal(b);
     },
     false},
    {"compressed size far past the BinFile",
     [](Bytes& b)
     {
         Put32(b, RecordAt(kCode) + kCompressedSize, 0x7FFFFFFF);
         Seal(b);
     },
     false},
    {"offset near 4 GiB whose end wraps to a small number",
     [](Bytes& b)
     {
         // In 32 bits 0xFFFFFFF0 + 0x20 wraps to 0x10, which would look like an end well inside
         // the image. The bounds check must not rely on such a sum.
         Put32(b, RecordAt(kArm0) + kOffset, 0xFFFFFFF0);
         Put32(b, RecordAt(kArm0) + kSize, 0x20);
         Seal(b);
     },
     false},
};

TEST(BinFileCheck, EachStepCanFailAlone)
{
    for (const ImageCase& c : kImageCases)
    {
        SCOPED_TRACE(c.name);
        // The change works in place, so each case needs a new image.
        Bytes image = MakeOsImage();
        c.change(image);
        EXPECT_EQ(IsValid(image), c.valid);
    }
}

// The erased-image step looks at exactly the eight bytes before the header checksum's range.
// IsValid alone cannot show it: an erased format byte fails the image anyway.
TEST(BinFileCheck, ErasedImageIsAllEightLeadingBytesErased)
{
    const auto isErased = [](const Bytes& image)
    {
        const CExactBuffer data(image);
        return CBinFile(data.Data(), data.Size()).IsErased();
    };
    const Bytes original = MakeOsImage();
    EXPECT_FALSE(isErased(original));
    // Not sealed afterwards: IsErased has to answer from the leading bytes alone.
    Bytes erased = original;
    std::fill_n(erased.begin(), 8, 0xFF);
    EXPECT_TRUE(isErased(erased));
    for (std::uint32_t at = 0; at < 8; ++at)
    {
        SCOPED_TRACE(at);
        Bytes image = erased;
        // One cleared bit in any of the eight positions is enough to make the image count as not
        // erased.
        image[at] = 0xFE;
        EXPECT_FALSE(isErased(image));
    }
    Bytes beyond = erased;
    beyond[8] = 0x00;
    EXPECT_TRUE(isErased(beyond)) << "byte 8 is the checksum's, not the erased check's";
    const Bytes shortErased(kHeaderSize - 1, 0xFF);
    EXPECT_FALSE(isErased(shortErased)) << "no header to be erased";
}

TEST(BinFileCheck, AnyChangedHeaderByteFromEightOnBreaksTheChecksum)
{
    const Bytes original = MakeOsImage();
    // If the unchanged image were invalid already, every round of the loop would pass without
    // showing anything.
    ASSERT_TRUE(IsValid(original));
    for (std::uint32_t at = 8; at < kHeaderSize; ++at)
    {
        SCOPED_TRACE(at);
        Bytes image = original;
        image[at] ^= 0x40;
        EXPECT_FALSE(IsValid(image));
    }
}

TEST(BinFileCheck, OnlyTheLowSixteenBitsOfTheFieldAreCompared)
{
    // 0xFFF27B36 complements to 0x000D84C9: any range whose 16-bit byte sum is 0x84C9 matches it,
    // whatever its 32-bit sum.
    for (std::uint32_t fullSum : {0x84C9u, 0x184C9u, 0xD84C9u})
    {
        SCOPED_TRACE(fullSum);
        Bytes image = MakeBinFile({{"CODE", 4096, 0, kCodeAddress}});
        const std::uint32_t at = Get32(image, RecordAt(0) + kOffset);
        std::fill(image.begin() + at, image.end(), 0);
        // Spreads the wanted sum over the zeroed data in bytes of at most 0xFF. 0x84C9 is 33993,
        // so it takes 133 bytes of 255 and one of 78; the largest sum, 0xD84C9, needs 3475 bytes
        // and fits in the 4096.
        for (std::uint32_t i = 0; fullSum > 0; ++i)
        {
            image[at + i] = static_cast<std::uint8_t>(std::min(fullSum, 0xFFu));
            fullSum -= image[at + i];
        }
        Put32(image, RecordAt(0) + kChecksum, 0xFFF27B36);
        Seal(image);
        EXPECT_TRUE(IsValid(image));

        // The complement now ends in 0x84C8, one less than the sum, so the low half no longer
        // matches.
        Put32(image, RecordAt(0) + kChecksum, 0xFFF27B37);
        Seal(image);
        EXPECT_FALSE(IsValid(image));
    }
}

TEST(BinFileCheck, SixteenSectionsAreTheMost)
{
    std::vector<SectionLayout> sections(16, SectionLayout{"DATA", 3, 0, 0x1000});
    // One CODE is required, and putting it at index 9 shows that the records after the first are
    // searched too.
    sections[9] = {"CODE", 5, 0, kCodeAddress};
    EXPECT_TRUE(IsValid(MakeBinFile(sections)));
}

TEST(BinFileCheck, EmptySectionAtTheEndIsWithinTheData)
{
    // The section's offset equals the image size, which is allowed as long as its size is 0. The
    // sum of no bytes is 0, and its complement is the 0xFFFFFFFF expected below.
    Bytes image = MakeBinFile({{"CODE", 0, 0, kCodeAddress}});
    ASSERT_EQ(image.size(), kHeaderSize);
    EXPECT_EQ(Get32(image, RecordAt(0) + kChecksum), 0xFFFFFFFFu);
    EXPECT_TRUE(IsValid(image));
}

TEST(BinFileCheck, ShorterThanTheHeaderIsInvalid)
{
    const Bytes image = MakeBinFile({{"CODE", 0, 0, kCodeAddress}});
    // The bytes come from a complete image, so the length alone is at fault. The header accessors
    // must cope as well and answer no sections and no code.
    for (std::uint32_t length : {0u, 1u, 8u, 723u})
    {
        SCOPED_TRACE(length);
        const CExactBuffer data(image.data(), length);
        const CBinFile bin(data.Data(), data.Size());
        EXPECT_FALSE(bin.IsValid());
        EXPECT_EQ(bin.GetSectionCount(), 0);
        EXPECT_EQ(bin.FindCode(), CBinFile::kNoCode);
    }
    // A null pointer must be refused even when the size given with it would be enough for a
    // header.
    EXPECT_FALSE(CBinFile(nullptr, kHeaderSize).IsValid());
}

TEST(BinFileHeader, FieldsReadBigEndian)
{
    Bytes image = MakeOsImage();
    // The bytes of each value differ, so a reader with the wrong byte order is caught: 0x0102
    // would come out as 0x0201.
    Put16(image, 0, 0x0102);
    Put16(image, 4, 0x0304);
    const std::uint32_t r = RecordAt(kCode);
    Put32(image, r + kAddress, 0x0A0B0C0D);
    for (std::uint32_t i = 0; i < 16; ++i)
        image[r + kRecordReserved + i] = static_cast<std::uint8_t>(0xA0 + i);
    Seal(image);
    const CExactBuffer data(image);
    const CBinFile bin(data.Data(), data.Size());

    EXPECT_EQ(bin.GetVersion(), 0x0102);
    EXPECT_EQ(bin.GetBuild(), 0x0304);
    EXPECT_EQ(bin.GetSectionCount(), 3);
    const BinSection& code = bin.GetSection(kCode);
    // The name is four bytes without a terminator, so its length has to be given.
    EXPECT_EQ(std::string(code.name, 4), "CODE");
    EXPECT_EQ(code.offset, kHeaderSize + 40);
    EXPECT_EQ(code.size, 200u);
    EXPECT_EQ(code.address, 0x0A0B0C0Du);
    // Not a checksum of the data; the image is still valid at the end because CODE is compressed
    // and this field is then not consulted.
    EXPECT_EQ(code.checksum, 0x12345678u);
    EXPECT_EQ(code.compressedSize, 60u);
    EXPECT_EQ(code.compressedChecksum, ~Sum32(image.data() + kHeaderSize + 40, 60));
    for (std::uint32_t i = 0; i < 16; ++i)
        EXPECT_EQ(code.reserved[i], 0xA0 + i);
    EXPECT_EQ(bin.FindCode(), 0x0A0B0C0Du);
    EXPECT_TRUE(bin.IsValid());
}

struct FindCodeCase
{
    const char* name;
    std::vector<std::string> names;
    // Written to the header as it stands, independent of how many names there are, so records can
    // lie beyond the count.
    std::uint8_t count;
    std::uint32_t expected;
};

TEST(BinFileHeader, FindCodeWalksOnlyTheRecordsInUse)
{
    const FindCodeCase cases[] = {
        {"one CODE", {"SRAM", "CODE", "ARM0"}, 3, 0x1001},
        {"CODE first", {"CODE", "SRAM"}, 2, 0x1000},
        {"two CODE", {"CODE", "SRAM", "CODE"}, 3, CBinFile::kNoCode},
        {"none", {"SRAM", "code", "CODe"}, 3, CBinFile::kNoCode},
        {"count 0", {"CODE"}, 0, CBinFile::kNoCode},
        {"second CODE beyond count", {"CODE", "CODE"}, 1, 0x1000},
        {"count above 16", {"CODE"}, 17, CBinFile::kNoCode},
    };
    for (const FindCodeCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A bare header, neither sealed nor otherwise valid: FindCode has to work without IsValid
        // having succeeded.
        Bytes image(kHeaderSize, 0);
        image[19] = c.count;
        for (std::uint32_t k = 0; k < c.names.size(); ++k)
        {
            SetName(image, k, c.names[k].c_str());
            // Each record gets an address that tells its index, so the expected 0x1001 means that
            // record 1 was found.
            Put32(image, RecordAt(k) + kAddress, 0x1000 + k);
        }
        const CExactBuffer data(image);
        EXPECT_EQ(CBinFile(data.Data(), data.Size()).FindCode(), c.expected);
    }
}

} // namespace
