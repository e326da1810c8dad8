#include "platform/Resources.h"

#include "platform/windows/Text.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>
#include <windows.h>
// The system's header names its own lookup so; ours is Platform::FindResource.
#undef FindResource

namespace Platform
{
namespace
{

// The executable's own resources, as windres compiled them in. The system keeps them mapped
// for the whole run; loading and locking only give their address.
std::optional<Resource> Find(const wchar_t* type, const wchar_t* name)
{
    const HMODULE module = ::GetModuleHandleW(nullptr);
    const HRSRC found = ::FindResourceW(module, name, type);
    if (!found)
    {
        return std::nullopt;
    }
    const HGLOBAL loaded = ::LoadResource(module, found);
    const void* data = loaded ? ::LockResource(loaded) : nullptr;
    if (!data)
    {
        return std::nullopt;
    }
    return Resource{static_cast<const std::uint8_t*>(data), ::SizeofResource(module, found)};
}

std::optional<Resource> Find(std::string_view type, const wchar_t* name)
{
    if (type.empty())
    {
        return std::nullopt;
    }
    const std::wstring typeName = Windows::Widen(type);
    return Find(typeName.c_str(), name);
}

// windres keeps an icon file as an icon group (RT_GROUP_ICON: the file's header, then 14-byte
// entries that end in the number of an RT_ICON resource) and one RT_ICON per image. Callers read
// "ICON" as the file itself (6-byte header, 16-byte entries that end in the image's offset, the
// images), as the Linux table carries it: the group is put back into that layout once and kept for
// the run, so that the bytes keep their promise of one address.
constexpr std::size_t kHeaderSize = 6;
// RT_ICON and RT_GROUP_ICON, in their wide form whatever the headers' character set.
const wchar_t* const kImageType = MAKEINTRESOURCEW(3);
const wchar_t* const kGroupType = MAKEINTRESOURCEW(14);
constexpr std::size_t kGroupEntrySize = 14;
constexpr std::size_t kFileEntrySize = 16;
constexpr std::size_t kSharedEntryPart = 12;

std::uint16_t Little16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

void PutLittle32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::optional<std::vector<std::uint8_t>> IconFile(const Resource& group)
{
    if (group.size < kHeaderSize)
        return std::nullopt;
    const std::size_t count = Little16(group.data + 4);
    if (count > (group.size - kHeaderSize) / kGroupEntrySize)
        return std::nullopt;
    std::vector<std::uint8_t> file(group.data, group.data + kHeaderSize);
    file.resize(kHeaderSize + count * kFileEntrySize);
    for (std::size_t i = 0; i < count; ++i)
    {
        const std::uint8_t* entry = group.data + kHeaderSize + i * kGroupEntrySize;
        const auto image = Find(kImageType, MAKEINTRESOURCEW(Little16(entry + kSharedEntryPart)));
        if (!image)
            return std::nullopt;
        const std::size_t at = kHeaderSize + i * kFileEntrySize;
        std::copy(entry, entry + kSharedEntryPart, file.begin() + static_cast<std::ptrdiff_t>(at));
        PutLittle32(file, at + 8, static_cast<std::uint32_t>(image->size));
        PutLittle32(file, at + 12, static_cast<std::uint32_t>(file.size()));
        file.insert(file.end(), image->data, image->data + image->size);
    }
    return file;
}

std::optional<Resource> FindIconGroup(const std::wstring& name)
{
    static std::mutex lock;
    static std::map<std::wstring, std::vector<std::uint8_t>> made;
    const std::lock_guard<std::mutex> held(lock);
    auto known = made.find(name);
    if (known == made.end())
    {
        const auto group = Find(kGroupType, name.c_str());
        auto file = group ? IconFile(*group) : std::nullopt;
        if (!file)
            return std::nullopt;
        known = made.emplace(name, std::move(*file)).first;
    }
    return Resource{known->second.data(), known->second.size()};
}

} // namespace

std::optional<Resource> FindResource(std::string_view type, int id)
{
    // A number names a resource only in the 16 bits that MAKEINTRESOURCE keeps.
    if (id <= 0 || id > 0xFFFF)
    {
        return std::nullopt;
    }
    return Find(type, MAKEINTRESOURCEW(id));
}

std::optional<Resource> FindResource(std::string_view type, std::string_view name)
{
    if (name.empty())
    {
        return std::nullopt;
    }
    const std::wstring wide = Windows::Widen(name);
    if (type == "ICON")
    {
        return FindIconGroup(wide);
    }
    return Find(type, wide.c_str());
}

} // namespace Platform
