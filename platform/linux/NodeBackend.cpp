#include "platform/linux/DeviceBackend.h"
#include "platform/linux/DeviceNode.h"
#include "platform/linux/GoneNodes.h"
#include "platform/linux/NodeConnection.h"
#include "platform/linux/NodeWatch.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform::Linux
{
namespace
{

// Device nodes: sockets in the device directory, named "<instance>#{CLASS-GUID}".
class CNodeBackend final : public IDeviceBackend
{
public:
    // The device directory's path is always absolute.
    bool Owns(std::string_view path) const override
    {
        const std::size_t slash = path.rfind('/');
        std::string_view classGuid;
        return path.starts_with('/') && Node::ParseNodeName(path.substr(slash + 1), classGuid);
    }

    int Enumerate(const std::string& wanted, std::vector<std::string>& paths) const override;

    int Open(const std::string& path, DeviceAccess access,
             std::shared_ptr<CDeviceHandle::IOperations>& operations) const override
    {
        std::shared_ptr<CNodeConnection> connection;
        const int error = CNodeConnection::Open(path, access, connection);
        operations = std::move(connection);
        return error;
    }

    std::unique_ptr<IChangeSource> Watch() const override { return std::make_unique<CNodeWatch>(); }
};

int CNodeBackend::Enumerate(const std::string& wanted, std::vector<std::string>& paths) const
{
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
        if (Node::ParseNodeName(entry->d_name, guid) && guid == wanted &&
            ::fstatat(dir.Get(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISSOCK(info.st_mode) && !GoneNodes::IsMarked(folder + '/' + entry->d_name, info))
        {
            names.emplace_back(entry->d_name);
        }
    }
    ::closedir(entries);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names)
    {
        paths.push_back(folder + '/' + name);
    }
    return 0;
}

} // namespace

const IDeviceBackend& NodeBackend()
{
    static const CNodeBackend backend;
    return backend;
}

} // namespace Platform::Linux
