/*
 * Looks up a resource by its type plus a number or a name, scanning ProgramResources() in order
 * and answering with the first entry that fits, or nullopt.
 */
#include "platform/Resources.h"

namespace Platform
{
namespace
{

template <typename Matches>
std::optional<Resource> Find(std::string_view type, Matches matches)
{
    for (const ResourceEntry& entry : ProgramResources())
    {
        if (entry.type == type && matches(entry))
            return Resource{entry.data, entry.size};
    }
    return std::nullopt;
}

} // namespace

std::optional<Resource> FindResource(std::string_view type, int id)
{
    // An entry that has a name never matches by number, whatever its id holds.
    return Find(type, [id](const ResourceEntry& entry) { return !entry.name && entry.id == id; });
}

std::optional<Resource> FindResource(std::string_view type, std::string_view name)
{
    return Find(type,
                [name](const ResourceEntry& entry) { return entry.name && entry.name == name; });
}

} // namespace Platform
