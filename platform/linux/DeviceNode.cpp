/*
 * Finds, creates and checks the directory that holds the device nodes, and builds socket addresses
 * for names inside it. Callers keep the descriptor that the checks were made on and pass it to
 * NodeAddress, so later accesses reach the same directory even if its path is renamed meanwhile.
 */
#include "platform/linux/DeviceNode.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform::Linux::Node
{

namespace
{

int DeviceDirectoryPath(std::string& path)
{
    const char* configured = std::getenv("HARRIK_USB_DIR");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // An empty variable counts as unset. A relative XDG_RUNTIME_DIR is passed over for the /tmp
    // path, while a relative HARRIK_USB_DIR is kept and ends in EINVAL below.
    if (configured && *configured)
    {
        path = configured;
    }
    else if (runtime && runtime[0] == '/')
    {
        path = std::string(runtime) + "/harrik-usb";
    }
    else
    {
        path = "/tmp/harrik-usb-" + std::to_string(geteuid());
    }
    if (path[0] != '/')
    {
        return EINVAL;
    }
    return path.size() > kMaxDirectoryLength ? ENAMETOOLONG : 0;
}

int OpenChecked(const std::string& path, CUniqueFd& dir)
{
    CUniqueFd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
    {
        // A link or a file where the directory should be is as unsafe as a foreign directory.
        return errno == ENOTDIR || errno == ELOOP ? EACCES : errno;
    }
    struct stat info;
    if (::fstat(fd.Get(), &info) != 0)
    {
        return errno;
    }
    // Checked on the open descriptor, not on the path again. Mode 0755 passes; 0775 is refused
    // because of the group's write bit.
    if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)))
    {
        return EACCES;
    }
    dir = std::move(fd);
    return 0;
}

} // namespace

int OpenDeviceDirectory(std::string& path, CUniqueFd& dir)
{
    if (int error = DeviceDirectoryPath(path))
    {
        return error;
    }
    // Creates the last component only, so a missing parent is an error. An existing entry of
    // whatever kind is left for OpenChecked to judge.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    {
        return errno;
    }
    return OpenChecked(path, dir);
}

int OpenCheckedDirectory(const std::string& path, CUniqueFd& dir)
{
    if (path.empty() || path[0] != '/' || path.size() > kMaxDirectoryLength)
    {
        return ENOENT;
    }
    return OpenChecked(path, dir);
}

void NodeAddress(int dir, std::string_view name, sockaddr_un& address, socklen_t& length)
{
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // At most 14 + 10 + 1 + 71 characters: always fits sun_path.
    const int written =
        std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/%.*s", dir,
                      static_cast<int>(name.size()), name.data());
    // Counts the terminating zero too: descriptor 7 and name "ab" give 18 characters, so 2 + 18 +
    // 1 = 21.
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + written + 1);
}

} // namespace Platform::Linux::Node
