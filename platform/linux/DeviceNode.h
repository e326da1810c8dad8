#pragma once

#include "platform/common/NodeEnvelope.h"
#include "platform/linux/UniqueFd.h"

#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>

// Device nodes on Linux: one SOCK_SEQPACKET socket per device in the device directory, served by
// the device, connected to by the host. Shared by the host side (CDeviceHandle,
// EnumerateDevices, CDeviceChangeWatch) and the device side (CDeviceNodeServer).
namespace Platform::Linux::Node
{

// The datagrams themselves and the naming rules are the same on every platform.
using namespace Platform::Envelope;

inline constexpr std::size_t kMaxDirectoryLength = 60;

// The device directory: $HARRIK_USB_DIR, else $XDG_RUNTIME_DIR/harrik-usb, else
// /tmp/harrik-usb-<uid>. Created with mode 0700 when missing, then checked: it must be a real
// directory (not a link), owned by this user, and not writable by group or others (EACCES
// otherwise). dir receives a descriptor of the checked directory, through which every node is
// reached, so that the directory cannot be swapped after the check.
int OpenDeviceDirectory(std::string& path, CUniqueFd& dir);
// The same checks for a directory named by a device path, without creating it.
int OpenCheckedDirectory(const std::string& path, CUniqueFd& dir);

// A socket address that reaches name inside the directory dir. Full node paths can exceed the
// length of a socket address; the path through the descriptor never does.
void NodeAddress(int dir, std::string_view name, sockaddr_un& address, socklen_t& length);

} // namespace Platform::Linux::Node
