#include "platform/PrivateFile.h"

#include "platform/windows/PrivateFolder.h"
#include "platform/windows/Text.h"
#include "platform/windows/Win32Errors.h"

#include <atomic>
#include <cctype>
#include <cerrno>

namespace Platform
{

namespace
{

// "C:\..." or "\\server\..." / "\\?\...".
bool IsAbsolute(std::string_view folder)
{
    const bool drive = folder.size() >= 3 && std::isalpha(static_cast<unsigned char>(folder[0])) &&
                       folder[1] == ':' && (folder[2] == '\\' || folder[2] == '/');
    return drive || folder.starts_with("\\\\");
}

// A name that the system keeps as it is, in this folder: no separator, no character that names
// are refused with, no trailing dot or space (the system drops them), and none of the device
// names that stand for a device in every folder.
bool IsPlainName(std::string_view name)
{
    if (name.empty() || name == "." || name == ".." || name.ends_with('.') || name.ends_with(' ') ||
        name.find_first_of(std::string_view("\\/:*?\"<>|\0", 10)) != std::string_view::npos)
    {
        return false;
    }
    std::string stem(name.substr(0, name.find('.')));
    for (char& c : stem)
    {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    for (const char* device : {"CON", "PRN", "AUX", "NUL"})
    {
        if (stem == device)
        {
            return false;
        }
    }
    const bool numbered = stem.size() == 4 &&
                          (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' &&
                          stem[3] <= '9';
    return !numbered;
}

int WriteAll(HANDLE file, std::span<const std::uint8_t> bytes)
{
    while (!bytes.empty())
    {
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
        DWORD written = 0;
        if (!::WriteFile(file, bytes.data(), chunk, &written, nullptr))
        {
            return Windows::LastError();
        }
        bytes = bytes.subspan(written);
    }
    return ::FlushFileBuffers(file) ? 0 : Windows::LastError();
}

} // namespace

int WritePrivateFile(const std::string& folder, const std::string& name,
                     std::span<const std::uint8_t> bytes, std::string& path)
{
    if (!IsAbsolute(folder) || !IsPlainName(name) || folder.find('\0') != std::string::npos)
    {
        return EINVAL;
    }
    std::wstring folderPath = Windows::Widen(folder);
    while (folderPath.size() > 3 && (folderPath.ends_with(L'\\') || folderPath.ends_with(L'/')))
    {
        folderPath.pop_back();
    }
    Windows::CUniqueHandle directory;
    if (const int error = Windows::OpenFolder(folderPath, directory))
    {
        return error;
    }
    if (const int error = Windows::CheckPrivateFolder(directory.Get()))
    {
        return error;
    }
    const std::wstring prefix =
        folderPath.ends_with(L'\\') || folderPath.ends_with(L'/') ? folderPath : folderPath + L'\\';
    const std::wstring target = prefix + Windows::Widen(name);
    // Moving a file onto a folder fails, but with the wrong reason.
    const DWORD existing = ::GetFileAttributesW(target.c_str());
    if (existing != INVALID_FILE_ATTRIBUTES && (existing & FILE_ATTRIBUTE_DIRECTORY) &&
        !(existing & FILE_ATTRIBUTE_REPARSE_POINT))
    {
        return EISDIR;
    }

    // Made new, it takes the private folder's access list, which no one else may change.
    static std::atomic<unsigned> s_serial{0};
    std::wstring temporary;
    Windows::CUniqueHandle file;
    while (!file)
    {
        temporary = prefix + L".cendra-write-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                    std::to_wstring(s_serial.fetch_add(1));
        file.Reset(::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file && ::GetLastError() != ERROR_FILE_EXISTS)
        {
            return Windows::LastError();
        }
    }
    int error = WriteAll(file.Get(), bytes);
    // A file still open for writing cannot be started.
    file.Reset();
    // Replaces a file or a link at that name; a link is never followed.
    if (!error && !::MoveFileExW(temporary.c_str(), target.c_str(),
                                 MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    {
        error = Windows::LastError();
    }
    if (error)
    {
        ::DeleteFileW(temporary.c_str());
        return error;
    }
    path = Windows::Narrow(target);
    return 0;
}

} // namespace Platform
