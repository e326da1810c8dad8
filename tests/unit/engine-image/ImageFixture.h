#pragma once

// Small hand-made containers and BinFiles for the image check tests, written here independently of
// the image builder so that the two cannot share a mistake.

#include "engine/IProgress.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ImageTest
{

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kHeaderSize = 724;
constexpr std::uint32_t kRecordSize = 44;

// Field offsets inside a section record.
constexpr std::uint32_t kName = 0;
constexpr std::uint32_t kOffset = 4;
constexpr std::uint32_t kSize = 8;
constexpr std::uint32_t kAddress = 12;
constexpr std::uint32_t kChecksum = 16;
constexpr std::uint32_t kCompressedSize = 20;
constexpr std::uint32_t kCompressedChecksum = 24;
constexpr std::uint32_t kRecordReserved = 28;

inline std::uint32_t RecordAt(std::uint32_t k)
{
    return 20 + kRecordSize * k;
}

inline void Put16(Bytes& b, std::size_t at, std::uint16_t v)
{
    b.at(at) = static_cast<std::uint8_t>(v >> 8);
    b.at(at + 1) = static_cast<std::uint8_t>(v);
}

inline void Put32(Bytes& b, std::size_t at, std::uint32_t v)
{
    Put16(b, at, static_cast<std::uint16_t>(v >> 16));
    Put16(b, at + 2, static_cast<std::uint16_t>(v));
}

inline std::uint32_t Get32(const Bytes& b, std::size_t at)
{
    return (std::uint32_t{b.at(at)} << 24) | (std::uint32_t{b.at(at + 1)} << 16) |
           (std::uint32_t{b.at(at + 2)} << 8) | b.at(at + 3);
}

inline std::uint32_t Sum32(const std::uint8_t* p, std::size_t n)
{
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < n; ++i)
        sum += p[i];
    return sum;
}

// The record's name: the first four characters of name, a NUL among them included.
inline void SetName(Bytes& b, std::uint32_t k, const char* name)
{
    for (int i = 0; i < 4; ++i)
        b.at(RecordAt(k) + kName + i) = static_cast<std::uint8_t>(name[i]);
}

// Recomputes the header checksum over bytes 8 to 723.
inline void Seal(Bytes& b)
{
    Put16(b, 6, static_cast<std::uint16_t>(~Sum32(b.data() + 8, kHeaderSize - 8)));
}

struct SectionLayout
{
    char name[5];
    std::uint32_t stored;   // bytes stored in the BinFile
    std::uint32_t unpacked; // 0 for a plain section
    std::uint32_t address;
};

// A valid BinFile: the header, then the sections packed behind it, each filled with its own byte
// pattern and carrying the full 32-bit complement of its byte sum.
inline Bytes MakeBinFile(const std::vector<SectionLayout>& sections, std::uint16_t version = 98,
                         std::uint16_t build = 6)
{
    std::uint32_t total = kHeaderSize;
    for (const SectionLayout& s : sections)
        total += s.stored;
    Bytes b(total, 0);
    Put16(b, 0, version);
    b[2] = 1;
    Put16(b, 4, build);
    b[19] = static_cast<std::uint8_t>(sections.size());
    std::uint32_t offset = kHeaderSize;
    for (std::uint32_t k = 0; k < sections.size(); ++k)
    {
        const SectionLayout& s = sections[k];
        for (std::uint32_t i = 0; i < s.stored; ++i)
            b[offset + i] = static_cast<std::uint8_t>(i * 31 + k * 7 + 200);
        const std::uint32_t checksum = ~Sum32(b.data() + offset, s.stored);
        const std::uint32_t r = RecordAt(k);
        SetName(b, k, s.name);
        Put32(b, r + kOffset, offset);
        Put32(b, r + kAddress, s.address);
        if (s.unpacked == 0)
        {
            Put32(b, r + kSize, s.stored);
            Put32(b, r + kChecksum, checksum);
        }
        else
        {
            Put32(b, r + kSize, s.unpacked);
            Put32(b, r + kChecksum, 0x12345678);
            Put32(b, r + kCompressedSize, s.stored);
            Put32(b, r + kCompressedChecksum, checksum);
        }
        offset += s.stored;
    }
    Seal(b);
    return b;
}

constexpr std::uint32_t kCodeAddress = 0x00080000;

// The shipped image's shape in miniature: "SRAM", "CODE" (compressed), "ARM0".
inline Bytes MakeOsImage()
{
    return MakeBinFile({{"SRAM", 40, 0, 0x20000000},
                        {"CODE", 60, 200, kCodeAddress},
                        {"ARM0", 30, 0, 0x30000000}});
}

// The table (entry 0 at offset 32, the rest absent) followed by the image.
inline Bytes WrapInContainer(const Bytes& image)
{
    Bytes c(32 + image.size(), 0);
    Put32(c, 0, 32);
    Put32(c, 4, static_cast<std::uint32_t>(image.size()));
    std::copy(image.begin(), image.end(), c.begin() + 32);
    return c;
}

// A heap copy of exactly the given size, so that AddressSanitizer reports any read past its end
// (a vector's spare capacity would hide it).
class CExactBuffer
{
public:
    explicit CExactBuffer(const std::uint8_t* data, std::size_t size)
        : m_size(size), m_data(new std::uint8_t[size == 0 ? 1 : size])
    {
        std::copy(data, data + size, m_data.get());
    }
    explicit CExactBuffer(const Bytes& bytes) : CExactBuffer(bytes.data(), bytes.size()) {}

    const std::uint8_t* Data() const { return m_data.get(); }
    std::uint32_t Size() const { return static_cast<std::uint32_t>(m_size); }

private:
    std::size_t m_size;
    std::unique_ptr<std::uint8_t[]> m_data;
};

// Records every call of the sink as "Kind:text", in order.
class CRecordingProgress : public IProgress
{
public:
    std::vector<std::string> calls;

    void SetProgress(int percent) override
    {
        calls.push_back("Progress:" + std::to_string(percent));
    }
    void ShowMessage(const wxString& text) override { Add("Message", text); }
    void SetStatusText(const wxString& text) override { Add("Status", text); }
    void SetOSVersionText(const wxString& text) override { Add("OSVersion", text); }
    void EnableUpdate(bool enable) override { calls.push_back(enable ? "Enable:1" : "Enable:0"); }
    void SetInstrumentInfo(const wxString& text) override { Add("Info", text); }

private:
    void Add(const char* kind, const wxString& text)
    {
        calls.push_back(std::string(kind) + ":" + text.utf8_string());
    }
};

} // namespace ImageTest
