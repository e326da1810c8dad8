#include "platform/windows/PipeNode.h"

#include "platform/common/NodeEnvelope.h"
#include "platform/windows/PrivateFolder.h"
#include "platform/windows/Text.h"
#include "platform/windows/Win32Errors.h"

#include <cerrno>
#include <dbt.h>

namespace Platform::Windows::PipeNode
{

namespace
{

constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\harrik-usb\\";

std::wstring Environment(const wchar_t* name)
{
    std::wstring value(MAX_PATH, L'\0');
    for (;;)
    {
        const DWORD length =
            ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
        if (length < value.size())
        {
            value.resize(length);
            return value;
        }
        value.resize(length);
    }
}

bool MakeFolder(const std::wstring& path, SECURITY_ATTRIBUTES* security)
{
    return ::CreateDirectoryW(path.c_str(), security) || ::GetLastError() == ERROR_ALREADY_EXISTS;
}

} // namespace

std::string PipePath(std::string_view nodeName)
{
    return std::string(kPipePrefix) + std::string(nodeName);
}

bool NodeName(std::string_view path, std::string_view& nodeName)
{
    std::string_view classGuid;
    if (!path.starts_with(kPipePrefix) ||
        !Envelope::ParseNodeName(path.substr(kPipePrefix.size()), classGuid))
    {
        return false;
    }
    nodeName = path.substr(kPipePrefix.size());
    return true;
}

int OpenMarkerFolder(std::wstring& path, CUniqueHandle& folder)
{
    CUserOnly security;
    if (const int error = security.Make(true))
    {
        return error;
    }
    path = Environment(L"HARRIK_USB_DIR");
    if (path.empty())
    {
        const std::wstring local = Environment(L"LOCALAPPDATA");
        if (local.empty())
        {
            return ENOENT;
        }
        path = local + L"\\Harrik";
        if (!MakeFolder(path, nullptr))
        {
            return LastError();
        }
        path += L"\\usb";
    }
    if (!MakeFolder(path, security.Attributes()))
    {
        return LastError();
    }
    if (const int error = OpenFolder(path, folder))
    {
        return error;
    }
    return CheckPrivateFolder(folder.Get());
}

int CUserOnly::Make(bool inherited)
{
    if (const int error = ProcessUser(::GetCurrentProcess(), m_user))
    {
        return error;
    }
    const PSID user = reinterpret_cast<const TOKEN_USER*>(m_user.data())->User.Sid;
    m_access.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(user));
    const auto access = reinterpret_cast<PACL>(m_access.data());
    if (!::InitializeAcl(access, static_cast<DWORD>(m_access.size()), ACL_REVISION) ||
        !::AddAccessAllowedAceEx(access, ACL_REVISION,
                                 inherited ? OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE : 0,
                                 GENERIC_ALL, user) ||
        !::InitializeSecurityDescriptor(&m_descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(&m_descriptor, TRUE, access, FALSE) ||
        !::SetSecurityDescriptorControl(&m_descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
    {
        return LastError();
    }
    m_attributes = SECURITY_ATTRIBUTES{sizeof m_attributes, &m_descriptor, FALSE};
    return 0;
}

int CheckServedByUser(HANDLE pipe)
{
    ULONG server = 0;
    if (!::GetNamedPipeServerProcessId(pipe, &server))
    {
        return LastError();
    }
    const CUniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, server));
    if (!process)
    {
        return LastError();
    }
    std::vector<BYTE> theirs;
    std::vector<BYTE> ours;
    if (const int error = ProcessUser(process.Get(), theirs))
    {
        return error;
    }
    if (const int error = ProcessUser(::GetCurrentProcess(), ours))
    {
        return error;
    }
    return ::EqualSid(reinterpret_cast<const TOKEN_USER*>(theirs.data())->User.Sid,
                      reinterpret_cast<const TOKEN_USER*>(ours.data())->User.Sid)
               ? 0
               : EACCES;
}

void AnnounceChange()
{
    DWORD recipients = BSM_APPLICATIONS;
    ::BroadcastSystemMessageW(BSF_POSTMESSAGE, &recipients, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED,
                              0);
}

} // namespace Platform::Windows::PipeNode
