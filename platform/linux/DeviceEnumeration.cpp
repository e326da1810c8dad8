/*
 * Lists the present devices of one class by normalising the class GUID and letting each backend
 * append its paths in turn.
 */
#include "platform/DeviceEnumeration.h"

#include "platform/linux/DeviceBackend.h"
#include "platform/linux/DeviceNode.h"

#include <cerrno>

namespace Platform
{

using namespace Linux;

int EnumerateDevices(std::string_view classGuid, std::vector<std::string>& paths,
                     std::vector<int>* skipped)
{
    paths.clear();
    if (skipped)
    {
        skipped->clear();
    }
    std::string wanted;
    // A malformed GUID is refused here, with paths already emptied.
    if (!Node::NormaliseClassGuid(classGuid, wanted))
    {
        return EINVAL;
    }
    for (const IDeviceBackend* backend : Backends())
    {
        if (const int error = backend->Enumerate(wanted, paths))
        {
            // Paths from earlier backends stay in the list.
            return error;
        }
    }
    return 0;
}

} // namespace Platform
