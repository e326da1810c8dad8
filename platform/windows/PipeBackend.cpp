#include "platform/common/NodeEnvelope.h"
#include "platform/windows/DeviceBackend.h"
#include "platform/windows/PipeConnection.h"
#include "platform/windows/PipeNode.h"
#include "platform/windows/Text.h"
#include "platform/windows/Win32Errors.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace Platform::Windows
{
namespace
{

struct FindTraits
{
    using Value = HANDLE;
    static Value None() { return INVALID_HANDLE_VALUE; }
    static bool IsValid(Value value) { return value != INVALID_HANDLE_VALUE; }
    static void Close(Value value) { ::FindClose(value); }
};

// "{CB3ED981-6125-4047-BC2A-292E370CC89A}": the class as node names spell it.
std::string ClassText(const GUID& guid)
{
    char text[39];
    std::snprintf(text, sizeof text, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned long>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0],
                  guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                  guid.Data4[6], guid.Data4[7]);
    return text;
}

// Device nodes: the simulated instrument's way in. Listed from the markers in the marker folder;
// each names its pipe.
class CPipeBackend final : public IDeviceBackend
{
public:
    bool Owns(std::string_view path) const override
    {
        std::string_view name;
        return PipeNode::NodeName(path, name);
    }

    // A marker names its pipe: no node is present whose path cannot be given.
    int Enumerate(const GUID& interfaceClass, std::vector<std::string>& paths,
                  std::vector<int>& skipped) const override;

    int Open(const std::string& path, DeviceAccess access,
             std::shared_ptr<CDeviceHandle::IOperations>& operations) const override
    {
        return CPipeConnection::Open(path, access, operations);
    }
};

int CPipeBackend::Enumerate(const GUID& interfaceClass, std::vector<std::string>& paths,
                            std::vector<int>&) const
{
    std::wstring folderPath;
    CUniqueHandle folder;
    if (const int error = PipeNode::OpenMarkerFolder(folderPath, folder))
    {
        return error;
    }
    const std::string wanted = ClassText(interfaceClass);
    WIN32_FIND_DATAW entry;
    const COwned<FindTraits> found(::FindFirstFileExW(
        (folderPath + L"\\*").c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0));
    if (!found)
    {
        // The folder holds at least "." and "..": no entry at all is an error of the listing.
        return LastError();
    }
    std::vector<std::string> names;
    do
    {
        const std::string name = Narrow(entry.cFileName);
        std::string_view guid;
        if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
            Envelope::ParseNodeName(name, guid) && guid == wanted)
        {
            names.push_back(name);
        }
    } while (::FindNextFileW(found.Get(), &entry));
    std::sort(names.begin(), names.end());
    for (const std::string& name : names)
    {
        paths.push_back(PipeNode::PipePath(name));
    }
    return 0;
}

} // namespace

const IDeviceBackend& PipeBackend()
{
    static const CPipeBackend backend;
    return backend;
}

} // namespace Platform::Windows
