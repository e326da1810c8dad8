/*
 * Decodes the container's table of offsets and sizes, and decides whether its entries can be used
 * together. Unused entries are skipped throughout; those present are compared pair by pair for
 * overlap, and entry 0 alone is held against the length of the data.
 */
#include "engine/CabFile.h"

#include <cassert>

namespace
{

// Ends are kept in 64 bits: an entry may reach past 4 GiB, and that carry decides the order test.
constexpr std::uint64_t kBeyond32Bits = std::uint64_t{1} << 32;

} // namespace

CCabFile::CCabFile(const std::uint8_t* data, std::uint32_t length)
    : m_length(data != nullptr ? length : 0), m_data(data)
{
    if (m_length < kTableSize)
        return;
    m_table = DecodeLayout<CabTable>(m_data);
}

bool CCabFile::IsPresent(const CabEntry& entry)
{
    return entry.offset != 0xFFFFFFFF && entry.size != 0 && entry.size != 0xFFFFFFFF;
}

bool CCabFile::IsValid() const
{
    if (m_length < kTableSize)
        return false;
    const CabEntry(&entries)[kEntryCount] = m_table.entries;

    bool anyPresent = false;
    for (std::uint32_t i = 0; i < kEntryCount; ++i)
    {
        if (!IsPresent(entries[i]))
            continue;
        anyPresent = true;
        // The end is exclusive: offset 0x100 with size 0x100 ends at 0x200, so an entry starting
        // at 0x200 touches it without overlapping.
        const std::uint64_t endI = std::uint64_t{entries[i].offset} + entries[i].size;
        for (std::uint32_t j = i + 1; j < kEntryCount; ++j)
        {
            if (!IsPresent(entries[j]))
                continue;
            const std::uint64_t endJ = std::uint64_t{entries[j].offset} + entries[j].size;
            // Entry i lies wholly before entry j, so this pair is fine. Otherwise j must end at or
            // before the start of i, which the next two tests check; table order need not follow
            // offset order.
            if (endI < kBeyond32Bits && endI <= entries[j].offset)
                continue;
            if (endJ >= kBeyond32Bits)
                return false;
            if (endJ > entries[i].offset)
                return false;
        }
    }
    if (!anyPresent)
        return false;

    // Entry 0 is the only one read here; the others merely travel to the instrument.
    const CabEntry& os = entries[0];
    return IsPresent(os) && std::uint64_t{os.offset} + os.size <= m_length;
}

std::uint32_t CCabFile::GetOffset(std::uint32_t i) const
{
    assert(i < kEntryCount);
    return m_table.entries[i].offset;
}

std::uint32_t CCabFile::GetSize(std::uint32_t i) const
{
    assert(i < kEntryCount);
    return m_table.entries[i].size;
}
