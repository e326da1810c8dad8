/*
 * Keeps a simulated flash as one byte array in memory and, when a path is given, mirrors it in a
 * file. Open must come first: it sizes the array, then fills it from the file or a seed image.
 * Later changes go to memory, drop the cached OS version and pass through WriteThrough, which
 * copies the same range to the file. Erasing and programming rely on the caller for valid ranges,
 * while the reading methods check theirs.
 */
#include "tools/sim/SimFlash.h"

#include "engine/BinFile.h"
#include "engine/CabFile.h"
#include "engine/FormatVersion.h"
#include "tools/mkimage/ImageBuilder.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <system_error>

namespace Sim
{
namespace
{

// Empty when no seed is wanted or when even the compact image exceeds room; the flash then stays
// fully erased.
std::vector<std::uint8_t> SeedImage(const Options& options, std::uint32_t room)
{
    if (options.seed == Seed::None)
        return {};
    MkImage::Options image;
    image.version = options.seedVersion;
    image.build = options.seedBuild;
    image.compact = options.seed == Seed::Compact;
    std::vector<std::uint8_t> bytes = MkImage::BuildContainer(image);
    if (bytes.size() > room && !image.compact)
    {
        image.compact = true;
        bytes = MkImage::BuildContainer(image);
    }
    return bytes.size() <= room ? bytes : std::vector<std::uint8_t>();
}

// 0, or the errno value of the failed call (EIO when the call set none).
int FileError()
{
    // Callers set errno to 0 before the file calls, otherwise an older error could be reported
    // here.
    return errno != 0 ? errno : EIO;
}

} // namespace

std::string DescribeOs(const std::optional<OsVersion>& os)
{
    if (!os)
        return "no valid OS image";
    return "OS version " + std::to_string(os->version) + ", build " + std::to_string(os->build) +
           " (" + FormatVersion(os->version, os->build).ToStdString() + ")";
}

int CSimFlash::Open(const Options& options, std::string& error)
{
    m_sectorSize = options.sectorSize;
    try
    {
        m_bytes.assign(static_cast<std::size_t>(options.sectors) * options.sectorSize, kErased);
    }
    catch (const std::bad_alloc&)
    {
        error = "no memory for a flash of " + std::to_string(options.sectors) + " sectors of " +
                std::to_string(options.sectorSize) + " bytes";
        return ENOMEM;
    }
    m_osVersion.reset();
    m_file.reset();

    std::uint64_t existing = 0;
    if (!options.flashPath.empty())
    {
        const std::filesystem::path path(options.flashPath);
        std::error_code ec;
        if (path.has_parent_path())
            std::filesystem::create_directories(path.parent_path(), ec);
        errno = 0;
        m_file.reset(std::fopen(options.flashPath.c_str(), "r+b"));
        // "w+b" truncates, so it is tried only when the file does not exist; a file that exists
        // but cannot be opened is left untouched.
        if (!m_file && errno == ENOENT)
            m_file.reset(std::fopen(options.flashPath.c_str(), "w+b"));
        existing = m_file ? std::filesystem::file_size(path, ec) : 0;
        if (!m_file || ec)
        {
            const int code = m_file ? ec.value() : FileError();
            error = "cannot open the flash file " + options.flashPath + ": " + std::strerror(code);
            m_file.reset();
            return code;
        }
    }

    // Zero covers three cases: no path, a file just created and an existing empty file. All of
    // them get the seed.
    if (existing == 0)
    {
        const std::vector<std::uint8_t> image = SeedImage(options, Size());
        std::copy(image.begin(), image.end(), m_bytes.begin());
    }
    else
    {
        // With a flash of 1024 bytes, a file of 600 fills the first 600 and the other 424 keep the
        // erased value from the assign above; of a file of 2000, only 1024 are read.
        const std::size_t kept =
            static_cast<std::size_t>(std::min<std::uint64_t>(existing, Size()));
        errno = 0;
        if (std::fseek(m_file.get(), 0, SEEK_SET) != 0 ||
            std::fread(m_bytes.data(), 1, kept, m_file.get()) != kept)
        {
            const int code = FileError();
            error = "cannot read the flash file " + options.flashPath + ": " + std::strerror(code);
            return code;
        }
        if (existing == Size())
            return 0;
    }
    // A file of another size is written anew, at the flash's size.
    if (m_file)
    {
        errno = 0;
        // Truncates the file, so its contents must already be in m_bytes.
        m_file.reset(std::fopen(options.flashPath.c_str(), "w+b"));
    }
    if (!options.flashPath.empty() && !m_file)
    {
        const int code = FileError();
        error = "cannot size the flash file " + options.flashPath + ": " + std::strerror(code);
        return code;
    }
    // Writing the whole flash gives the file exactly Size() bytes, so the next Open with the same
    // geometry loads it without rewriting.
    if (const int code = WriteThrough(0, Size()))
    {
        error = "cannot write the flash file " + options.flashPath + ": " + std::strerror(code);
        return code;
    }
    return 0;
}

int CSimFlash::EraseSector(std::uint32_t sector)
{
    const std::uint32_t offset = sector * m_sectorSize;
    std::fill_n(m_bytes.begin() + offset, m_sectorSize, kErased);
    m_osVersion.reset();
    return WriteThrough(offset, m_sectorSize);
}

// Replaces the old bytes whether or not they are erased; that check is IsErased, a separate call.
int CSimFlash::Program(std::uint32_t offset, std::span<const std::uint8_t> bytes)
{
    std::copy(bytes.begin(), bytes.end(), m_bytes.begin() + offset);
    m_osVersion.reset();
    return WriteThrough(offset, static_cast<std::uint32_t>(bytes.size()));
}

bool CSimFlash::IsErased(std::uint32_t offset, std::uint32_t count) const
{
    // Compared by subtraction because offset + count could wrap around in 32 bits. With a size of
    // 1000, offset 900 and count 200, 200 > 100 answers false.
    if (offset > Size() || count > Size() - offset)
        return false;
    // Compared a page at a time: every block of an update is checked before it is written, and a
    // byte-wise look costs as much as the link takes to carry the block.
    static const std::array<std::uint8_t, 4096> blank = []
    {
        std::array<std::uint8_t, 4096> page;
        page.fill(kErased);
        return page;
    }();
    const std::uint8_t* at = m_bytes.data() + offset;
    while (count > 0)
    {
        const std::uint32_t part = std::min<std::uint32_t>(count, blank.size());
        if (std::memcmp(at, blank.data(), part) != 0)
            return false;
        at += part;
        count -= part;
    }
    return true;
}

std::vector<std::uint8_t> CSimFlash::Read(std::uint32_t offset, std::uint32_t count) const
{
    if (offset > Size())
        return {};
    // A range past the end is shortened, not refused: offset 900 and count 200 in 1000 bytes give
    // 100 bytes.
    count = std::min(count, Size() - offset);
    return std::vector<std::uint8_t>(m_bytes.begin() + offset, m_bytes.begin() + offset + count);
}

std::optional<OsVersion> CSimFlash::ReadOsVersion() const
{
    if (!m_osVersion)
    {
        // The outer optional now says "checked" while the inner one is still empty, so an invalid
        // image is remembered too and not examined again until the next change.
        m_osVersion.emplace();
        const CCabFile cab(m_bytes.data(), Size());
        if (cab.IsValid())
        {
            const CBinFile os(m_bytes.data() + cab.GetOffset(0), cab.GetSize(0));
            if (os.IsValid())
                *m_osVersion = OsVersion{os.GetVersion(), os.GetBuild()};
        }
    }
    return *m_osVersion;
}

int CSimFlash::WriteThrough(std::uint32_t offset, std::uint32_t count)
{
    if (!m_file)
        return 0;
    // The flush hands the bytes to the system now, and brings a failed write to light in this
    // call.
    errno = 0;
    if (std::fseek(m_file.get(), static_cast<long>(offset), SEEK_SET) != 0 ||
        std::fwrite(m_bytes.data() + offset, 1, count, m_file.get()) != count ||
        std::fflush(m_file.get()) != 0)
        return FileError();
    return 0;
}

} // namespace Sim
