#include "platform/Registry.h"

#include "platform/linux/UniqueFd.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform
{

namespace
{

constexpr std::size_t kMaxValueSize = std::size_t{64} * 1024;

const char* RootFolder(RegistryRoot root)
{
    switch (root)
    {
    case RegistryRoot::ClassesRoot:
        return "HKEY_CLASSES_ROOT";
    case RegistryRoot::CurrentUser:
        return "HKEY_CURRENT_USER";
    case RegistryRoot::LocalMachine:
        return "HKEY_LOCAL_MACHINE";
    }
    return "";
}

// Key and value names become path components: anything that could leave the tree is refused.
bool IsPlainName(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

} // namespace

int ReadRegistryText(RegistryRoot root, std::string_view subKey, std::string_view valueName,
                     std::string& text)
{
    const char* configured = std::getenv("HARRIK_REGISTRY_DIR");
    std::string path = configured && *configured ? configured : "/etc/harrik/registry";
    path += '/';
    path += RootFolder(root);
    while (!subKey.empty())
    {
        const std::size_t end = subKey.find('\\');
        const std::string_view segment = subKey.substr(0, end);
        subKey = end == std::string_view::npos ? std::string_view() : subKey.substr(end + 1);
        if (segment.empty())
        {
            continue; // the leading backslash, or a doubled one
        }
        if (!IsPlainName(segment))
        {
            return EINVAL;
        }
        path += '/';
        path += segment;
    }
    if (!IsPlainName(valueName))
    {
        return EINVAL;
    }
    path += '/';
    path += valueName;

    Linux::CUniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file)
    {
        return errno == ENOTDIR ? ENOENT : errno;
    }
    struct stat info;
    if (::fstat(file.Get(), &info) != 0)
    {
        return errno;
    }
    if (!S_ISREG(info.st_mode))
    {
        return ENOENT; // a subkey of that name, not a value
    }
    std::string content;
    char chunk[4096];
    for (;;)
    {
        const ssize_t size = ::read(file.Get(), chunk, sizeof chunk);
        if (size < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            return errno;
        }
        if (size == 0)
        {
            break;
        }
        if (content.size() + static_cast<std::size_t>(size) > kMaxValueSize)
        {
            return EFBIG;
        }
        content.append(chunk, static_cast<std::size_t>(size));
    }
    // Values are usually written with a text editor or echo, which end the file with a line break
    // that is no part of the value.
    if (content.ends_with('\n'))
    {
        content.pop_back();
        if (content.ends_with('\r'))
        {
            content.pop_back();
        }
    }
    text = std::move(content);
    return 0;
}

} // namespace Platform
