/*
 * Reads the header of an OS image held in memory and decides whether the image is whole. The
 * constructor decodes the header, and IsValid then checks it from the outside in: header checksum,
 * format, section count, a single CODE section, and finally the bytes of each section. The data is
 * not copied, so the buffer must outlive the object.
 */
#include "engine/BinFile.h"

#include "protocol/Checksum16.h"

#include <cassert>
#include <cstring>

namespace
{

bool IsPrintable(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u <= 0x7E;
}

} // namespace

// Null data counts as length 0. Below kHeaderSize nothing is decoded, and both IsErased and
// IsValid return false.
CBinFile::CBinFile(const std::uint8_t* data, std::uint32_t length)
    : m_data(data), m_length(data != nullptr ? length : 0)
{
    if (m_length < kHeaderSize)
        return;
    m_header = DecodeLayout<BinHeader>(m_data);
}

bool CBinFile::IsErased() const
{
    if (m_length < kHeaderSize)
        return false;
    for (std::uint32_t i = 0; i < kBinChecksummedFrom; ++i)
    {
        if (m_data[i] != 0xFF)
            return false;
    }
    return true;
}

bool CBinFile::IsValid() const
{
    if (m_length < kHeaderSize)
        return false;
    if (IsErased())
        return false;
    if (BinHeaderChecksum(m_data) != m_header.checksum)
        return false;
    if (m_header.format != 1)
        return false;
    // The header holds 16 records; a larger count cannot be walked.
    if (m_header.count > kMaxSections)
        return false;
    if (FindCode() == kNoCode)
        return false;
    for (std::uint32_t k = 0; k < m_header.count; ++k)
    {
        if (!SectionMatches(m_header.sections[k]))
            return false;
    }
    return true;
}

bool CBinFile::SectionMatches(const BinSection& section) const
{
    for (char c : section.name)
    {
        if (!IsPrintable(c))
            return false;
    }
    // A nonzero compressedSize selects the compressed pair: with size 1000 and compressedSize 600,
    // 600 bytes are summed and held against compressedChecksum.
    const bool compressed = section.compressedSize != 0;
    const std::uint32_t stored = compressed ? section.compressedSize : section.size;
    const std::uint32_t expected = compressed ? section.compressedChecksum : section.checksum;
    // Added in 64 bits, since offset 0xFFFFFFF0 plus 0x20 would wrap to 0x10 in 32 bits and pass
    // the test.
    if (std::uint64_t{section.offset} + stored > m_length)
        return false;
    // The fields hold the complement of a 32-bit sum; only its low 16 bits are compared.
    const std::uint16_t sum = Tarn::Checksum16(m_data + section.offset, stored, 0);
    return static_cast<std::uint16_t>(~sum) == static_cast<std::uint16_t>(expected);
}

const BinSection& CBinFile::GetSection(std::uint32_t k) const
{
    assert(k < kMaxSections);
    return m_header.sections[k];
}

std::uint32_t CBinFile::FindCode() const
{
    if (m_header.count > kMaxSections)
        return kNoCode;
    std::uint32_t address = kNoCode;
    bool found = false;
    for (std::uint32_t k = 0; k < m_header.count; ++k)
    {
        const BinSection& section = m_header.sections[k];
        if (std::memcmp(section.name, "CODE", 4) != 0)
            continue;
        // A second CODE section makes the address ambiguous, so it counts the same as having none,
        // and IsValid rejects the image.
        if (found)
            return kNoCode;
        found = true;
        address = section.address;
    }
    return address;
}
