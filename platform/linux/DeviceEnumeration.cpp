/*
 * Lists the device nodes of one class as full paths in name order. The class GUID is normalised
 * first so that it can be compared as plain text, and the directory is checked once, then read and
 * examined through that same descriptor. On an error the list is left empty.
 */
#include "platform/DeviceEnumeration.h"

#include "platform/linux/DeviceNode.h"
#include "platform/linux/GoneNodes.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace Platform
{

using namespace Linux;

int EnumerateDevices(std::string_view classGuid, std::vector<std::string>& paths)
{
    paths.clear();
    std::string wanted;
    if (!Node::NormaliseClassGuid(classGuid, wanted))
    {
        return EINVAL;
    }
    std::string folder;
    CUniqueFd dir;
    if (int error = Node::OpenDeviceDirectory(folder, dir))
    {
        return error;
    }
    // The O_PATH descriptor cannot be read; open the checked directory itself through it.
    const int listing = ::openat(dir.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0)
    {
        return errno;
    }
    DIR* entries = ::fdopendir(listing);
    if (!entries)
    {
        // fdopendir takes the descriptor over only when it succeeds, and errno is saved because
        // close may change it.
        const int error = errno;
        ::close(listing);
        return error;
    }
    GoneNodes::Forget(folder, dir.Get());
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(entries))
    {
        std::string_view guid;
        struct stat info;
        // A fitting name is not enough: the entry must itself be a socket, not a link to one, and
        // not be marked gone.
        if (Node::ParseNodeName(entry->d_name, guid) && guid == wanted &&
            ::fstatat(dir.Get(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISSOCK(info.st_mode) && !GoneNodes::IsMarked(folder + '/' + entry->d_name, info))
        {
            names.emplace_back(entry->d_name);
        }
    }
    ::closedir(entries);
    // readdir gives no particular order.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names)
    {
        paths.push_back(folder + '/' + name);
    }
    return 0;
}

} // namespace Platform
