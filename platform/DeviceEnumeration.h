#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace Platform
{

// The paths of the devices of one interface class that are present now, sorted by name, ready
// for CDeviceHandle::Open. classGuid is written as "{CB3ED981-6125-4047-BC2A-292E370CC89A}"
// (either letter case). Answers 0 (also when no device is present), EINVAL for a malformed class,
// EACCES when the place where devices appear is not safe to use (another user could plant or
// remove devices), or the system's error. Any thread. On Windows the maker's driver's interfaces
// are those that SetupAPI lists as present (DIGCF_PRESENT | DIGCF_DEVICEINTERFACE).
// A device that the system lists as present but whose path it cannot give is left out and the
// others are listed all the same; when skipped is given, it receives the error of each one left
// out, in the order met (on Windows: a failed interface detail call; devices reached otherwise
// cannot fail alone).
int EnumerateDevices(std::string_view classGuid, std::vector<std::string>& paths,
                     std::vector<int>* skipped = nullptr);

} // namespace Platform
