#include "engine/BinFile.h"

#include "protocol/Checksum16.h"

#include <cassert>
#include <cstring>

namespace
{

// Reads the header's fields in order, big-endian.
class CHeaderReader
{
public:
    explicit CHeaderReader(const std::uint8_t* p) : m_p(p) {}

    std::uint8_t U8() { return *m_p++; }
    std::uint16_t U16()
    {
        const std::uint16_t hi = U8();
        return static_cast<std::uint16_t>((hi << 8) | U8());
    }
    std::uint32_t U32()
    {
        const std::uint32_t hi = U16();
        return (hi << 16) | U16();
    }

private:
    const std::uint8_t* m_p;
};

constexpr std::uint32_t kChecksummedFrom = 8;

bool IsPrintable(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u <= 0x7E;
}

} // namespace

CBinFile::CBinFile(const std::uint8_t* data, std::uint32_t length)
    : m_data(data), m_length(data != nullptr ? length : 0)
{
    if (m_length < kHeaderSize)
        return;
    CHeaderReader in(m_data);
    m_version = in.U16();
    m_format = in.U8();
    m_reserved = in.U8();
    m_build = in.U16();
    m_headerChecksum = in.U16();
    for (std::uint8_t& b : m_reserved2)
        b = in.U8();
    m_count = in.U8();
    for (BinSection& s : m_sections)
    {
        for (char& c : s.name)
            c = static_cast<char>(in.U8());
        s.offset = in.U32();
        s.size = in.U32();
        s.address = in.U32();
        s.checksum = in.U32();
        s.compressedSize = in.U32();
        s.compressedChecksum = in.U32();
        for (std::uint8_t& b : s.reserved)
            b = in.U8();
    }
}

bool CBinFile::IsErased() const
{
    for (std::uint32_t i = 0; i < kChecksummedFrom; ++i)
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
    const std::uint16_t headerSum =
        Tarn::Checksum16(m_data + kChecksummedFrom, kHeaderSize - kChecksummedFrom, 0);
    if (static_cast<std::uint16_t>(~headerSum) != m_headerChecksum)
        return false;
    if (m_format != 1)
        return false;
    // The header holds 16 records; a larger count cannot be walked.
    if (m_count > kMaxSections)
        return false;
    if (FindCode() == kNoCode)
        return false;
    for (std::uint32_t k = 0; k < m_count; ++k)
    {
        if (!SectionMatches(m_sections[k]))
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
    const bool compressed = section.compressedSize != 0;
    const std::uint32_t stored = compressed ? section.compressedSize : section.size;
    const std::uint32_t expected = compressed ? section.compressedChecksum : section.checksum;
    if (std::uint64_t{section.offset} + stored > m_length)
        return false;
    // The fields hold the complement of a 32-bit sum; only its low 16 bits are compared.
    const std::uint16_t sum = Tarn::Checksum16(m_data + section.offset, stored, 0);
    return static_cast<std::uint16_t>(~sum) == static_cast<std::uint16_t>(expected);
}

const BinSection& CBinFile::GetSection(std::uint32_t k) const
{
    assert(k < kMaxSections);
    return m_sections[k];
}

std::uint32_t CBinFile::FindCode() const
{
    if (m_count > kMaxSections)
        return kNoCode;
    std::uint32_t address = kNoCode;
    bool found = false;
    for (std::uint32_t k = 0; k < m_count; ++k)
    {
        if (std::memcmp(m_sections[k].name, "CODE", 4) != 0)
            continue;
        if (found)
            return kNoCode;
        found = true;
        address = m_sections[k].address;
    }
    return address;
}
