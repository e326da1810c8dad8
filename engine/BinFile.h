#pragma once

#include <cstdint>

// One section record of the OS BinFile header.
struct BinSection
{
    char name[4];                     // ASCII, no terminator
    std::uint32_t offset;             // of the stored bytes, from the BinFile's first byte
    std::uint32_t size;               // in the instrument's memory
    std::uint32_t address;            // load address in the instrument
    std::uint32_t checksum;           // of the stored bytes of a plain section
    std::uint32_t compressedSize;     // 0 for a plain section, else the number of stored bytes
    std::uint32_t compressedChecksum; // of the stored bytes of a compressed section
    std::uint8_t reserved[16];
};

// Reader of the OS BinFile: a 724-byte header describing up to 16 named sections. It reads the
// header once at construction and keeps a pointer to the data, which must stay valid for the
// reader's life; IsValid then reads the sections' stored bytes through it.
class CBinFile
{
public:
    static constexpr std::uint32_t kHeaderSize = 724;
    static constexpr std::uint32_t kMaxSections = 16;
    static constexpr std::uint32_t kNoCode = 0xFFFFFFFF;

    // A length below the header size leaves every field 0, and the image is invalid.
    CBinFile(const std::uint8_t* data, std::uint32_t length);

    // Not erased, header checksum, format 1, exactly one section "CODE" with a usable address,
    // and every section in use with a printable name, stored within the data and matching its
    // checksum.
    bool IsValid() const;

    std::uint16_t GetVersion() const { return m_version; }
    std::uint16_t GetBuild() const { return m_build; }
    // As stored; a count above 16 makes the image invalid.
    std::uint8_t GetSectionCount() const { return m_count; }
    // k in 0 to 15.
    const BinSection& GetSection(std::uint32_t k) const;

    // The load address of the single section in use named "CODE"; kNoCode when there is none, when
    // there are two or more, or when the count is above 16.
    std::uint32_t FindCode() const;

private:
    bool IsErased() const;
    bool SectionMatches(const BinSection& section) const;

    std::uint16_t m_version = 0;
    std::uint8_t m_format = 0;
    std::uint8_t m_reserved = 0;
    std::uint16_t m_build = 0;
    std::uint16_t m_headerChecksum = 0;
    std::uint8_t m_reserved2[11] = {};
    std::uint8_t m_count = 0;
    BinSection m_sections[kMaxSections] = {};
    const std::uint8_t* m_data;
    // Not part of the header: the bound that every section's stored bytes must keep to.
    std::uint32_t m_length;
};
