#pragma once

#include "engine/ImageLayout.h"

#include <cstdint>

// Reader of the OS BinFile: a 724-byte header describing up to 16 named sections. It reads the
// header once at construction and keeps a pointer to the data, which must stay valid for the
// reader's life; IsValid then reads the sections' stored bytes through it.
class CBinFile
{
public:
    static constexpr std::uint32_t kHeaderSize = kBinHeaderSize;
    static constexpr std::uint32_t kMaxSections = kBinMaxSections;
    static constexpr std::uint32_t kNoCode = 0xFFFFFFFF;

    // A length below the header size leaves every field 0, and the image is invalid.
    CBinFile(const std::uint8_t* data, std::uint32_t length);

    // Not erased, header checksum, format 1, exactly one section "CODE" with a usable address,
    // and every section in use with a printable name, stored within the data and matching its
    // checksum.
    bool IsValid() const;

    std::uint16_t GetVersion() const { return m_header.version; }
    std::uint16_t GetBuild() const { return m_header.build; }
    // As stored; a count above 16 makes the image invalid.
    std::uint8_t GetSectionCount() const { return m_header.count; }
    // k in 0 to 15.
    const BinSection& GetSection(std::uint32_t k) const;

    // The load address of the single section in use named "CODE"; kNoCode when there is none, when
    // there are two or more, or when the count is above 16.
    std::uint32_t FindCode() const;

    // The first check of IsValid: the eight bytes before the header checksum's range (version,
    // format, reserved byte, build, checksum) are all 0xFF, as flash that was erased and never
    // written. False for data shorter than the header.
    bool IsErased() const;

private:
    bool SectionMatches(const BinSection& section) const;

    BinHeader m_header;
    const std::uint8_t* m_data;
    // Not part of the header: the bound that every section's stored bytes must keep to.
    std::uint32_t m_length;
};
