#pragma once

#include "engine/ImageLayout.h"

#include <cstdint>

// Reader of the OS image container's table: four entries, of which entry 0 is the OS BinFile.
// It reads the 32-byte table once at construction and keeps a pointer to the data, which must stay
// valid for the reader's life. Building never fails; IsValid says whether the table can be used.
class CCabFile
{
public:
    static constexpr std::uint32_t kEntryCount = kCabEntryCount;
    static constexpr std::uint32_t kTableSize = kCabTableSize;

    CCabFile(const std::uint8_t* data, std::uint32_t length);

    // True when at least one entry is present, no two present entries overlap, and entry 0 is
    // present and lies within the data, so that it can be read as the OS BinFile.
    bool IsValid() const;

    // i in 0 to 3. A container shorter than its table reads as four entries (0, 0).
    std::uint32_t GetOffset(std::uint32_t i) const;
    std::uint32_t GetSize(std::uint32_t i) const;

    const std::uint8_t* GetData() const { return m_data; }
    std::uint32_t GetLength() const { return m_length; }

    // Offset 0xFFFFFFFF, size 0 and size 0xFFFFFFFF mark an unused entry.
    static bool IsPresent(const CabEntry& entry);

private:
    CabTable m_table;
    std::uint32_t m_length;
    const std::uint8_t* m_data;
};
