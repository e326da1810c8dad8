#include "platform/PrivateFile.h"

#include "platform/linux/UniqueFd.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform
{

namespace
{

bool IsPlainName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
}

int WriteAll(int fd, std::span<const std::uint8_t> bytes)
{
    while (!bytes.empty())
    {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            return errno;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return 0;
}

int Fill(int fd, std::span<const std::uint8_t> bytes)
{
    // The mode given at creation passes through the umask.
    if (::fchmod(fd, 0700) != 0)
    {
        return errno;
    }
    if (int error = WriteAll(fd, bytes))
    {
        return error;
    }
    return ::fsync(fd) == 0 ? 0 : errno;
}

} // namespace

int WritePrivateFile(const std::string& folder, const std::string& name,
                     std::span<const std::uint8_t> bytes, std::string& path)
{
    if (!folder.starts_with('/') || !IsPlainName(name))
    {
        return EINVAL;
    }
    // With a trailing separator the last component would be resolved as a directory, following a
    // link that stands there.
    std::string folderPath = folder;
    while (folderPath.size() > 1 && folderPath.ends_with('/'))
    {
        folderPath.pop_back();
    }
    Linux::CUniqueFd directory(
        ::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory)
    {
        return errno == ELOOP || errno == ENOTDIR ? EACCES : errno;
    }
    // Checked on the open directory, which is the one written to whatever happens at its path.
    struct stat info;
    if (::fstat(directory.Get(), &info) != 0)
    {
        return errno;
    }
    if (info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)
    {
        return EACCES;
    }

    static std::atomic<unsigned> s_serial{0};
    std::string temporary;
    Linux::CUniqueFd file;
    while (!file)
    {
        temporary = ".cendra-write-" + std::to_string(::getpid()) + "-" +
                    std::to_string(s_serial.fetch_add(1));
        file.Reset(::openat(directory.Get(), temporary.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
        if (!file && errno != EEXIST)
        {
            return errno;
        }
    }
    int error = Fill(file.Get(), bytes);
    // A file still open for writing cannot be started (ETXTBSY).
    file.Reset();
    if (!error &&
        ::renameat(directory.Get(), temporary.c_str(), directory.Get(), name.c_str()) != 0)
    {
        error = errno;
    }
    if (error)
    {
        ::unlinkat(directory.Get(), temporary.c_str(), 0);
        return error;
    }
    path = folderPath == "/" ? "/" + name : folderPath + "/" + name;
    return 0;
}

} // namespace Platform
