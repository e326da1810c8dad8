#pragma once

#include "tools/sim/SimOptions.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Sim
{

struct OsVersion
{
    std::uint16_t version = 0;
    std::uint16_t build = 0;
};

// "OS version 97, build 5 (v0.97, build 5)", or "no valid OS image".
std::string DescribeOs(const std::optional<OsVersion>& os);

// The instrument's flash: sectors of equal size, 0xFF when erased. It lives in memory and, when
// given a file, in that file too, so that it survives a restart of the simulator: every change
// is written through at once. Not thread-safe; the instrument guards it.
class CSimFlash
{
public:
    static constexpr std::uint8_t kErased = 0xFF;

    // Loads the flash file, or makes a new one seeded as the options say (the file's folder is
    // created when missing). A file of another size is cut or padded with erased bytes. An empty
    // path keeps the flash in memory only. Answers 0 or an errno value; error says what failed.
    int Open(const Options& options, std::string& error);

    std::uint32_t Size() const { return static_cast<std::uint32_t>(m_bytes.size()); }

    // Answer 0 or the errno value of the failed file write (memory has changed all the same).
    int EraseSector(std::uint32_t sector);
    // Bytes from offset on; the caller has checked the range.
    int Program(std::uint32_t offset, std::span<const std::uint8_t> bytes);

    // True when every byte of the range is erased; false when the range leaves the flash.
    bool IsErased(std::uint32_t offset, std::uint32_t count) const;
    std::vector<std::uint8_t> Read(std::uint32_t offset, std::uint32_t count) const;

    // The version and build of the OS image container at the start of the flash when the
    // container and its OS image pass the image check; nothing otherwise.
    std::optional<OsVersion> ReadOsVersion() const;

private:
    int WriteThrough(std::uint32_t offset, std::uint32_t count);

    std::vector<std::uint8_t> m_bytes;
    std::uint32_t m_sectorSize = 0;
    struct CloseFile
    {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    std::unique_ptr<std::FILE, CloseFile> m_file;
    // The image check reads every section: done once per change, not once per question.
    mutable std::optional<std::optional<OsVersion>> m_osVersion;
};

} // namespace Sim
