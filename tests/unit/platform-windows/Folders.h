#pragma once

#include "platform/windows/Text.h"

#include <aclapi.h>
#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <sddl.h>
#include <string>
#include <windows.h>

// A new folder of the test's own in the user's temp folder, removed with what it holds.
class CScratchFolder
{
public:
    CScratchFolder()
    {
        static std::atomic<unsigned> s_serial{0};
        wchar_t temp[MAX_PATH + 1];
        ::GetTempPathW(MAX_PATH + 1, temp);
        // Wine gives its processes the same few numbers run after run.
        m_path = std::wstring(temp) + L"cendra-test-" + std::to_wstring(::GetCurrentProcessId()) +
                 L"-" + std::to_wstring(::GetTickCount64()) + L"-" + std::to_wstring(s_serial++);
        EXPECT_TRUE(::CreateDirectoryW(m_path.c_str(), nullptr));
    }
    ~CScratchFolder()
    {
        // A program that was started in the folder may keep it a moment after it has ended.
        for (int attempt = 0; attempt < 100; ++attempt)
        {
            std::error_code failed;
            std::filesystem::remove_all(std::filesystem::path(m_path), failed);
            if (!failed)
            {
                return;
            }
            ::Sleep(20);
        }
        ADD_FAILURE() << "the scratch folder stays";
    }
    CScratchFolder(const CScratchFolder&) = delete;
    CScratchFolder& operator=(const CScratchFolder&) = delete;

    const std::wstring& Path() const { return m_path; }
    std::string Narrow() const { return Platform::Windows::Narrow(m_path); }

private:
    std::wstring m_path;
};

// The user's account in the system's text form ("S-1-5-21-...").
inline std::wstring UserAccount()
{
    HANDLE token = nullptr;
    ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
    BYTE buffer[256];
    DWORD size = sizeof buffer;
    ::GetTokenInformation(token, TokenUser, buffer, size, &size);
    ::CloseHandle(token);
    wchar_t* text = nullptr;
    ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text);
    const std::wstring account = text ? text : L"";
    ::LocalFree(text);
    return account;
}

// Gives the object at path an access list: SYSTEM and the user may do everything, everyone else
// what `others` says (the rights in the system's text form, "FA" or "0x1200a9").
inline void SetAccess(const std::wstring& path, const std::wstring& others)
{
    const std::wstring list =
        L"D:(A;OICI;FA;;;SY)(A;OICI;FA;;;" + UserAccount() + L")(A;OICI;" + others + L";;;WD)";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
        list.c_str(), SDDL_REVISION_1, &descriptor, nullptr));
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL access = nullptr;
    ::GetSecurityDescriptorDacl(descriptor, &present, &access, &defaulted);
    const DWORD error =
        ::SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                                DACL_SECURITY_INFORMATION, nullptr, nullptr, access, nullptr);
    ::LocalFree(descriptor);
    ASSERT_EQ(DWORD{ERROR_SUCCESS}, error);
}

// Everyone may change it: write, add and delete entries.
inline const std::wstring kOpenToEveryone = L"FA";
// Everyone may read and enter it, nothing more.
inline const std::wstring kReadableByEveryone = L"0x1200a9";
