#include "platform/windows/PrivateFolder.h"

#include "platform/windows/Win32Errors.h"

#include <aclapi.h>
#include <cerrno>
#include <vector>

namespace Platform::Windows
{

namespace
{

// The security descriptor that GetSecurityInfo allocates; the owner and access list point into it.
struct SecurityDescriptorTraits
{
    using Value = PSECURITY_DESCRIPTOR;
    static Value None() { return nullptr; }
    static bool IsValid(Value value) { return value != nullptr; }
    static void Close(Value value) { ::LocalFree(value); }
};

// Every right that changes the folder or what it holds.
constexpr ACCESS_MASK kChangeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD |
                                      DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                      GENERIC_ALL;

// The accounts that a folder may belong to and that may change it: the user, and those that can
// change anything anyway.
class CTrusted
{
public:
    // 0, or the system's error when the user's account cannot be read.
    int Load()
    {
        if (const int error = ProcessUser(::GetCurrentProcess(), m_user))
        {
            return error;
        }
        DWORD length = sizeof m_system;
        ::CreateWellKnownSid(WinLocalSystemSid, nullptr, m_system, &length);
        length = sizeof m_administrators;
        ::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, m_administrators, &length);
        return 0;
    }

    bool Holds(PSID sid) const
    {
        const PSID user = reinterpret_cast<const TOKEN_USER*>(m_user.data())->User.Sid;
        return ::EqualSid(sid, user) || ::EqualSid(sid, const_cast<BYTE*>(m_system)) ||
               ::EqualSid(sid, const_cast<BYTE*>(m_administrators));
    }

private:
    std::vector<BYTE> m_user;
    BYTE m_system[SECURITY_MAX_SID_SIZE]{};
    BYTE m_administrators[SECURITY_MAX_SID_SIZE]{};
};

} // namespace

int ProcessUser(HANDLE process, std::vector<BYTE>& user)
{
    HANDLE opened = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &opened))
    {
        return LastError();
    }
    const CUniqueHandle token(opened);
    DWORD size = 0;
    ::GetTokenInformation(token.Get(), TokenUser, nullptr, 0, &size);
    user.resize(size);
    if (!::GetTokenInformation(token.Get(), TokenUser, user.data(), size, &size))
    {
        return LastError();
    }
    return 0;
}

int OpenFolder(const std::wstring& path, CUniqueHandle& folder)
{
    // Named with a separator at the end, a file would be refused for its name (ERROR_INVALID_NAME)
    // rather than found not to be a folder; a drive's root keeps its separator.
    std::wstring name = path;
    while (name.size() > 3 && (name.ends_with(L'\\') || name.ends_with(L'/')))
    {
        name.pop_back();
    }
    folder.Reset(::CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    return folder ? 0 : LastError();
}

int CheckPrivateFolder(HANDLE folder)
{
    BY_HANDLE_FILE_INFORMATION information;
    if (!::GetFileInformationByHandle(folder, &information))
    {
        return LastError();
    }
    if (!(information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
    {
        return EACCES;
    }
    CTrusted trusted;
    if (const int error = trusted.Load())
    {
        return error;
    }
    PSID owner = nullptr;
    PACL access = nullptr;
    PSECURITY_DESCRIPTOR allocated = nullptr;
    if (const DWORD error = ::GetSecurityInfo(
            folder, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
            nullptr, &access, nullptr, &allocated))
    {
        return PortableError(error);
    }
    const COwned<SecurityDescriptorTraits> descriptor(allocated);
    // No access list at all lets everyone do everything.
    if (!owner || !trusted.Holds(owner) || !access)
    {
        return EACCES;
    }
    for (DWORD i = 0; i < access->AceCount; ++i)
    {
        void* entry = nullptr;
        if (!::GetAce(access, i, &entry))
        {
            return LastError();
        }
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        const bool allows = header->AceType == ACCESS_ALLOWED_ACE_TYPE ||
                            header->AceType == ACCESS_ALLOWED_OBJECT_ACE_TYPE ||
                            header->AceType == ACCESS_ALLOWED_CALLBACK_ACE_TYPE ||
                            header->AceType == ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE;
        // Denials take rights away; entries for what is made inside do not apply to the folder.
        if (!allows || (header->AceFlags & INHERIT_ONLY_ACE))
        {
            continue;
        }
        // The mask stands at the same place in every kind of entry that allows.
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        if (!(allowed->Mask & kChangeRights))
        {
            continue;
        }
        // The account stands at a known place only in the plain kind; any other that lets
        // someone change the folder is not trusted.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || !trusted.Holds(&allowed->SidStart))
        {
            return EACCES;
        }
    }
    return 0;
}

} // namespace Platform::Windows
