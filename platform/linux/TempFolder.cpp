/*
 * Picks a private folder for the effective user: XDG_RUNTIME_DIR if it passes the check, else one
 * named with the user id under TMPDIR or /tmp, made on demand.
 */
#include "platform/TempFolder.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform
{

namespace
{

// 0 when path is a real directory of this user that no one else may enter.
int CheckPrivate(const std::string& path)
{
    struct stat info;
    // lstat does not follow symbolic links, so a link at path is refused as no directory.
    if (::lstat(path.c_str(), &info) != 0)
    {
        return errno;
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)
    {
        return EACCES;
    }
    return 0;
}

} // namespace

int GetTempFolder(std::string& folder)
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/' && CheckPrivate(runtime) == 0)
    {
        folder = std::string(runtime) + '/';
        return 0;
    }
    const char* temp = std::getenv("TMPDIR");
    std::string path = temp && temp[0] == '/' ? temp : "/tmp";
    path += "/harrik-" + std::to_string(::geteuid());
    // An existing folder is accepted here, as an earlier run may have made it; CheckPrivate then
    // decides.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    {
        return errno;
    }
    if (int error = CheckPrivate(path))
    {
        return error;
    }
    folder = path + '/';
    return 0;
}

} // namespace Platform
