#pragma once

#include <cstddef>
#include <cstdint>

// The byte layout of the OS image container and of the OS BinFile in it, for their readers here
// and for the tool that builds images. Each layout is one list of its fields in order, run over
// CLayoutReader to decode and CLayoutWriter to encode; every number is big-endian. Neither codec
// checks bounds: the caller hands over at least the layout's size in bytes.

// One record of the container's entry table.
struct CabEntry
{
    std::uint32_t offset = 0; // from the container's first byte
    std::uint32_t size = 0;
};

inline constexpr std::uint32_t kCabEntryCount = 4;

// The table at the start of the container.
struct CabTable
{
    CabEntry entries[kCabEntryCount];
};

// One section record of the OS BinFile header.
struct BinSection
{
    char name[4] = {};                    // ASCII, no terminator
    std::uint32_t offset = 0;             // of the stored bytes, from the BinFile's first byte
    std::uint32_t size = 0;               // in the instrument's memory
    std::uint32_t address = 0;            // load address in the instrument
    std::uint32_t checksum = 0;           // of the stored bytes of a plain section
    std::uint32_t compressedSize = 0;     // 0 for a plain section, else the number of stored bytes
    std::uint32_t compressedChecksum = 0; // of the stored bytes of a compressed section
    std::uint8_t reserved[16] = {};
};

inline constexpr std::uint32_t kBinMaxSections = 16;

// The header at the start of the OS BinFile.
struct BinHeader
{
    std::uint16_t version = 0;
    std::uint8_t format = 0;
    std::uint8_t reserved = 0;
    std::uint16_t build = 0;
    std::uint16_t checksum = 0; // see BinHeaderChecksum
    std::uint8_t reserved2[11] = {};
    std::uint8_t count = 0; // of the section records in use
    BinSection sections[kBinMaxSections];
};

constexpr void LayoutFields(auto& c, CabTable& table)
{
    for (CabEntry& entry : table.entries)
        c.U32(entry.offset).U32(entry.size);
}

constexpr void LayoutFields(auto& c, BinHeader& header)
{
    c.U16(header.version).U8(header.format).U8(header.reserved).U16(header.build);
    c.U16(header.checksum).Bytes(header.reserved2).U8(header.count);
    for (BinSection& s : header.sections)
    {
        c.Bytes(s.name).U32(s.offset).U32(s.size).U32(s.address).U32(s.checksum);
        c.U32(s.compressedSize).U32(s.compressedChecksum).Bytes(s.reserved);
    }
}

class CLayoutReader
{
public:
    explicit CLayoutReader(const std::uint8_t* data) : m_p(data) {}

    template <typename T>
    CLayoutReader& U8(T& value)
    {
        value = static_cast<T>(*m_p++);
        return *this;
    }
    CLayoutReader& U16(std::uint16_t& value)
    {
        value = static_cast<std::uint16_t>(m_p[0] << 8 | m_p[1]);
        m_p += 2;
        return *this;
    }
    CLayoutReader& U32(std::uint32_t& value)
    {
        value = std::uint32_t{m_p[0]} << 24 | std::uint32_t{m_p[1]} << 16 |
                std::uint32_t{m_p[2]} << 8 | m_p[3];
        m_p += 4;
        return *this;
    }
    template <typename T, std::size_t n>
    CLayoutReader& Bytes(T (&bytes)[n])
    {
        for (T& b : bytes)
            U8(b);
        return *this;
    }

private:
    const std::uint8_t* m_p;
};

class CLayoutWriter
{
public:
    explicit CLayoutWriter(std::uint8_t* data) : m_p(data) {}

    CLayoutWriter& U8(std::uint8_t value)
    {
        *m_p++ = value;
        return *this;
    }
    CLayoutWriter& U16(std::uint16_t value)
    {
        U8(static_cast<std::uint8_t>(value >> 8));
        return U8(static_cast<std::uint8_t>(value));
    }
    CLayoutWriter& U32(std::uint32_t value)
    {
        U16(static_cast<std::uint16_t>(value >> 16));
        return U16(static_cast<std::uint16_t>(value));
    }
    template <typename T, std::size_t n>
    CLayoutWriter& Bytes(const T (&bytes)[n])
    {
        for (T b : bytes)
            U8(static_cast<std::uint8_t>(b));
        return *this;
    }

private:
    std::uint8_t* m_p;
};

// Counts the bytes that a layout takes, so that its size is stated by its field list.
class CLayoutSize
{
public:
    constexpr CLayoutSize& U8(const auto&) { return Add(1); }
    constexpr CLayoutSize& U16(const auto&) { return Add(2); }
    constexpr CLayoutSize& U32(const auto&) { return Add(4); }
    template <typename T, std::size_t n>
    constexpr CLayoutSize& Bytes(const T (&)[n])
    {
        return Add(n);
    }
    constexpr std::uint32_t Get() const { return m_size; }

private:
    constexpr CLayoutSize& Add(std::uint32_t n)
    {
        m_size += n;
        return *this;
    }

    std::uint32_t m_size = 0;
};

template <typename Layout>
constexpr std::uint32_t LayoutSize()
{
    Layout layout{};
    CLayoutSize size;
    LayoutFields(size, layout);
    return size.Get();
}

inline constexpr std::uint32_t kCabTableSize = LayoutSize<CabTable>();
inline constexpr std::uint32_t kBinHeaderSize = LayoutSize<BinHeader>();
static_assert(kCabTableSize == 32 && kBinHeaderSize == 724);

// The header checksum covers the header from this byte on, so that version, format and build may
// change without it.
inline constexpr std::uint32_t kBinChecksummedFrom = 8;

// What the checksum field of a header must hold: the complement of the 16-bit byte sum of the
// header from kBinChecksummedFrom on.
inline std::uint16_t BinHeaderChecksum(const std::uint8_t* header)
{
    std::uint16_t sum = 0;
    for (std::uint32_t i = kBinChecksummedFrom; i < kBinHeaderSize; ++i)
        sum = static_cast<std::uint16_t>(sum + header[i]);
    return static_cast<std::uint16_t>(~sum);
}

template <typename Layout>
Layout DecodeLayout(const std::uint8_t* data)
{
    Layout layout;
    CLayoutReader reader(data);
    LayoutFields(reader, layout);
    return layout;
}

template <typename Layout>
void EncodeLayout(Layout layout, std::uint8_t* data)
{
    CLayoutWriter writer(data);
    LayoutFields(writer, layout);
}
