#pragma once

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

#ifdef _WIN32
#include <aclapi.h>
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace TestSupport
{

// A new folder of the test's own in the system's temp folder, "<prefix>-<unique part>"; empty
// when none could be made.
inline std::string MakeTestFolder(const std::string& prefix)
{
#ifdef _WIN32
    static std::atomic<unsigned> made{0};
    std::error_code error;
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        const std::filesystem::path folder =
            std::filesystem::temp_directory_path(error) /
            (prefix + '-' + std::to_string(::GetCurrentProcessId()) + '-' + std::to_string(made++));
        if (!error && std::filesystem::create_directory(folder, error))
        {
            return folder.string();
        }
    }
    return {};
#else
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    return ::mkdtemp(pattern.data()) ? pattern : std::string();
#endif
}

// Names the device directory (on Windows the folder of the device nodes' markers) for the code
// under test, as HARRIK_USB_DIR; an empty path removes the name.
inline void SetDeviceDirectory(const std::string& path)
{
#ifdef _WIN32
    ::SetEnvironmentVariableW(L"HARRIK_USB_DIR",
                              path.empty() ? nullptr : std::filesystem::path(path).c_str());
#else
    if (path.empty())
        ::unsetenv("HARRIK_USB_DIR");
    else
        ::setenv("HARRIK_USB_DIR", path.c_str(), 1);
#endif
}

// Lets everyone change the folder, which makes it unsafe as a device directory: true when done.
inline bool LetOthersChange(const std::string& path)
{
#ifdef _WIN32
    BYTE everyone[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof everyone;
    BYTE access[256];
    if (!::CreateWellKnownSid(WinWorldSid, nullptr, everyone, &size) ||
        !::InitializeAcl(reinterpret_cast<PACL>(access), sizeof access, ACL_REVISION) ||
        !::AddAccessAllowedAce(reinterpret_cast<PACL>(access), ACL_REVISION, GENERIC_ALL, everyone))
    {
        return false;
    }
    std::wstring name = std::filesystem::path(path).wstring();
    return ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                   nullptr, nullptr, reinterpret_cast<PACL>(access),
                                   nullptr) == ERROR_SUCCESS;
#else
    return ::chmod(path.c_str(), 0777) == 0;
#endif
}

} // namespace TestSupport
