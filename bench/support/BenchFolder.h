#pragma once

// A private folder for one benchmark run, removed with the object; the device directory that
// HARRIK_USB_DIR names lies in it, so that nothing of the machine's own devices is seen.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace BenchSupport
{

class CBenchFolder
{
public:
    // usbDir: the device directory's name inside the folder, empty for the folder itself.
    CBenchFolder(const char* name, const std::string& usbDir)
    {
        std::string pattern = std::string("/tmp/cendra-bench-") + name + "-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            return;
        m_path = pattern;
        const std::string devices = usbDir.empty() ? m_path : m_path + "/" + usbDir;
        ::setenv("HARRIK_USB_DIR", devices.c_str(), 1);
    }
    ~CBenchFolder()
    {
        if (m_path.empty())
            return;
        ::unsetenv("HARRIK_USB_DIR");
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    CBenchFolder(const CBenchFolder&) = delete;
    CBenchFolder& operator=(const CBenchFolder&) = delete;

    bool IsOk() const { return !m_path.empty(); }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

} // namespace BenchSupport
