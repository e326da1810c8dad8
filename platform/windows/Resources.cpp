#include "platform/Resources.h"

#include "platform/windows/Text.h"

#include <windows.h>
// The system's header names its own lookup so; ours is Platform::FindResource.
#undef FindResource

namespace Platform
{
namespace
{

// The executable's own resources, as windres compiled them in. The system keeps them mapped
// for the whole run; loading and locking only give their address.
std::optional<Resource> Find(std::string_view type, const wchar_t* name)
{
    if (type.empty())
    {
        return std::nullopt;
    }
    const HMODULE module = ::GetModuleHandleW(nullptr);
    const std::wstring typeName = Windows::Widen(type);
    const HRSRC found = ::FindResourceW(module, name, typeName.c_str());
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
    return Find(type, wide.c_str());
}

} // namespace Platform
