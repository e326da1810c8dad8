#pragma once

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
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

} // namespace TestSupport
