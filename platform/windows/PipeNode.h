#pragma once

#include "platform/windows/Owned.h"

#include <string>
#include <string_view>
#include <vector>

// Device nodes on Windows: one message-mode named pipe per device, served by the device, and a
// marker file of the same node name in the marker folder, since the pipes themselves cannot be
// listed everywhere (Wine answers a listing of \\.\pipe\ with an error). The device path is the
// pipe's name; the datagrams are those of platform/common/NodeEnvelope.h, one per message.
namespace Platform::Windows::PipeNode
{

// "\\.\pipe\harrik-usb\<node name>" for a node name; the node name of a device path, or false
// for a path that names no device node.
std::string PipePath(std::string_view nodeName);
bool NodeName(std::string_view path, std::string_view& nodeName);

// The marker folder: %HARRIK_USB_DIR%, else %LOCALAPPDATA%\Harrik\usb. Created when missing with
// an access list that admits the user alone, then checked: a real folder, the user's, that no one
// else may change (EACCES otherwise). path receives its path, folder the checked folder.
int OpenMarkerFolder(std::wstring& path, CUniqueHandle& folder);

// A security descriptor whose access list admits this process's user alone, with every right: for
// the pipes, the marker folder and the markers.
class CUserOnly
{
public:
    // 0 or the system's error.
    int Make(bool inherited);
    SECURITY_ATTRIBUTES* Attributes() { return &m_attributes; }

private:
    std::vector<BYTE> m_user;
    std::vector<BYTE> m_access;
    SECURITY_DESCRIPTOR m_descriptor{};
    SECURITY_ATTRIBUTES m_attributes{};
};

// Whether the process that serves the connected pipe runs as this process's user: 0, EACCES when
// another user serves it, or the system's error.
int CheckServedByUser(HANDLE pipe);

// Tells every top-level window that the present devices changed (WM_DEVICECHANGE with
// DBT_DEVNODES_CHANGED; lParam 0, since a message from another process carries no pointer).
void AnnounceChange();

} // namespace Platform::Windows::PipeNode
