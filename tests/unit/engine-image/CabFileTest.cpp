/*
 * Checks how CCabFile reads and judges the 32-byte table at the start of a container: four
 * entries, each a big-endian offset and size. MakeTable turns the entries of a case into bytes, a
 * CExactBuffer holds them, and IsValid is compared with the expected verdict. A valid table needs
 * entry 0 present and within the data, and no two present entries may overlap. The other tests
 * cover the getters and data that is short or null.
 */
#include "engine/CabFile.h"

#include "ImageFixture.h"

#include <gtest/gtest.h>

using namespace ImageTest;

namespace
{

// The size of 0 makes this entry absent, not the offset: an entry at offset 0 with a size counts
// as present. An offset or a size of 0xFFFFFFFF also means absent.
constexpr CabEntry kAbsent{0, 0};

// One table and its verdict. The entries need not fit the data, as MakeTable writes only the table
// and no contents.
struct TableCase
{
    const char* name;
    CabEntry entries[4];
    bool valid;
    // By default 32 bytes of table and 32 more, which gives entry 0 the range from 32 to 64 to lie
    // in.
    std::uint32_t length = 64;
};

// Lays out the table by hand and leaves the rest of the data zero.
Bytes MakeTable(const CabEntry (&entries)[4], std::uint32_t length)
{
    Bytes b(length, 0);
    // Writes whole entries only. With a length of 31 entries 0 to 2 fit, as 8 * 2 + 8 = 24, and
    // entry 3 would need 32; with 0 nothing is written.
    for (std::uint32_t i = 0; i < 4 && 8 * i + 8 <= length; ++i)
    {
        Put32(b, 8 * i, entries[i].offset);
        Put32(b, 8 * i + 4, entries[i].size);
    }
    return b;
}

// Entry 0 must lie within the 64 bytes given, so most order cases are played on entries 1 to 3.
const TableCase kTableCases[] = {
    {"entry 0 alone", {{32, 16}, kAbsent, kAbsent, kAbsent}, true},
    {"all absent", {kAbsent, kAbsent, kAbsent, kAbsent}, false},
    {"all absent in every form", {{0xFFFFFFFF, 16}, {32, 0}, {32, 0xFFFFFFFF}, kAbsent}, false},
    {"absent entries take part in no overlap test",
     {{32, 16}, {0xFFFFFFFF, 0x10}, {40, 0}, {36, 0xFFFFFFFF}},
     true},
    {"touching, entry 0 first", {{32, 16}, {48, 16}, kAbsent, kAbsent}, true},
    {"touching, entry 1 first", {{48, 16}, {32, 16}, kAbsent, kAbsent}, true},
    {"one byte overlap, entry 0 first", {{32, 16}, {47, 16}, kAbsent, kAbsent}, false},
    {"one byte overlap, entry 1 first", {{48, 16}, {33, 16}, kAbsent, kAbsent}, false},
    {"touching, entries 2 and 3 in order", {{32, 16}, kAbsent, {100, 10}, {110, 10}}, true},
    {"touching, entries 2 and 3 reversed", {{32, 16}, kAbsent, {110, 10}, {100, 10}}, true},
    {"overlap, entries 2 and 3 in order", {{32, 16}, kAbsent, {100, 10}, {109, 10}}, false},
    {"overlap, entries 2 and 3 reversed", {{32, 16}, kAbsent, {109, 10}, {100, 10}}, false},
    {"same range twice", {{32, 16}, {0x100, 8}, {0x100, 8}, kAbsent}, false},
    {"one inside the other", {{32, 16}, {0x100, 0x40}, {0x110, 8}, kAbsent}, false},
    {"end past 32 bits beside one wholly below, in order",
     {{32, 16}, {0xFFFFFFF0, 0x20}, {0x1000, 0x10}, kAbsent},
     true},
    {"end past 32 bits beside one wholly below, reversed",
     {{32, 16}, {0x1000, 0x10}, {0xFFFFFFF0, 0x20}, kAbsent},
     true},
    {"end past 32 bits beside one touching its offset, in order",
     {{32, 16}, {0xFFFFFFF0, 0x20}, {0xFFFFFFE0, 0x10}, kAbsent},
     true},
    {"end past 32 bits beside one touching its offset, reversed",
     {{32, 16}, {0xFFFFFFE0, 0x10}, {0xFFFFFFF0, 0x20}, kAbsent},
     true},
    // Only the carry matters, not where the end would wrap to.
    {"end past 32 bits beside one below the wrapped end",
     {{32, 16}, {0xFFFFFFF0, 0x20}, {0x8, 0x4}, kAbsent},
     true},
    {"end past 32 bits beside one inside it, in order",
     {{32, 16}, {0xFFFFFFF0, 0x20}, {0xFFFFFFF8, 0x4}, kAbsent},
     false},
    {"end past 32 bits beside one inside it, reversed",
     {{32, 16}, {0xFFFFFFF8, 0x4}, {0xFFFFFFF0, 0x20}, kAbsent},
     false},
    {"two ends past 32 bits", {{32, 16}, {0xFFFFFFF0, 0x20}, {0xFFFFFFF8, 0x10}, kAbsent}, false},
    {"end exactly at 4 GiB carries too, beside one inside it",
     {{32, 16}, {0xFFFFFFF0, 0x10}, {0xFFFFFFF8, 0x8}, kAbsent},
     false},
    {"end exactly at 4 GiB beside one wholly below",
     {{32, 16}, {0xFFFFFFF0, 0x10}, {0x40, 0x10}, kAbsent},
     true},
    {"entry past 32 bits starting inside entry 0",
     {{32, 16}, {40, 0xFFFFFFF0}, kAbsent, kAbsent},
     false},
    {"entry 0 at offset 0 is a valid table", {{0, 16}, kAbsent, kAbsent, kAbsent}, true},
    // Entries 1 to 3 are never read here, so they need not lie within the data.
    {"entry 1 beyond the data", {{32, 16}, {0x10000, 0x10000}, kAbsent, kAbsent}, true},
    {"entry 0 absent, entry 1 present", {kAbsent, {32, 16}, kAbsent, kAbsent}, false},
    {"entry 0 absent by its offset", {{0xFFFFFFFF, 16}, {32, 16}, kAbsent, kAbsent}, false},
    {"entry 0 filling the data exactly", {{32, 32}, kAbsent, kAbsent, kAbsent}, true},
    {"entry 0 one byte past the data", {{32, 33}, kAbsent, kAbsent, kAbsent}, false},
    {"entry 0 starting past the data", {{0x1000, 16}, kAbsent, kAbsent, kAbsent}, false},
    {"entry 0 with an end past 32 bits", {{0xFFFFFFF0, 0x20}, kAbsent, kAbsent, kAbsent}, false},
    {"table alone, entry 0 inside it", {{8, 24}, kAbsent, kAbsent, kAbsent}, true, 32},
    {"one byte short of the table", {{8, 16}, kAbsent, kAbsent, kAbsent}, false, 31},
    {"empty data", {{32, 16}, kAbsent, kAbsent, kAbsent}, false, 0},
};

TEST(CabFileTable, ValidityFollowsPresenceOverlapAndBounds)
{
    // Many cases come in pairs with the two entries swapped, because the overlap test must not
    // depend on which one comes first in the table.
    for (const TableCase& c : kTableCases)
    {
        SCOPED_TRACE(c.name);
        const CExactBuffer data(MakeTable(c.entries, c.length));
        EXPECT_EQ(CCabFile(data.Data(), data.Size()).IsValid(), c.valid);
    }
}

TEST(CabFileTable, ReadsEachEntryBigEndian)
{
    Bytes b(32);
    // Each entry repeats the pattern 00 11 22 to 77 with its index added to each byte. Entry 1
    // starts 01 12 23 34, which is 0x00112233 + 0x01010101.
    for (std::size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<std::uint8_t>(0x11 * (i % 8) + i / 8);
    const CExactBuffer data(b);
    const CCabFile cab(data.Data(), data.Size());
    for (std::uint32_t i = 0; i < 4; ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(cab.GetOffset(i), 0x00112233u + 0x01010101u * i);
        EXPECT_EQ(cab.GetSize(i), 0x44556677u + 0x01010101u * i);
    }
    // The same pointer comes back, so CCabFile works on the caller's bytes and they must outlive
    // it.
    EXPECT_EQ(cab.GetData(), data.Data());
    EXPECT_EQ(cab.GetLength(), 32u);
}

TEST(CabFileTable, ShortDataReadsAsEmptyTable)
{
    // The bytes are not zero, so the zeros expected below can only come from the rule for data
    // shorter than the table.
    const Bytes b(31, 0x20);
    const CExactBuffer data(b);
    const CCabFile cab(data.Data(), data.Size());
    for (std::uint32_t i = 0; i < 4; ++i)
    {
        EXPECT_EQ(cab.GetOffset(i), 0u);
        EXPECT_EQ(cab.GetSize(i), 0u);
    }
    EXPECT_FALSE(cab.IsValid());
}

// The length alone would be enough for a table, so it is the null pointer that has to be noticed.
TEST(CabFileTable, NoDataIsInvalid)
{
    EXPECT_FALSE(CCabFile(nullptr, 64).IsValid());
}

} // namespace
