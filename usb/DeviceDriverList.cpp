/*
 * Keeps device paths in a vector searched from the front; adding does not look for duplicates, so
 * a path added twice is still contained after one removal.
 */
#include "usb/DeviceDriverList.h"

#include <algorithm>

namespace Kelm::USB
{

void CUSBDeviceDriverList::Add(const std::string& path)
{
    m_paths.push_back(path);
}

bool CUSBDeviceDriverList::Contains(const std::string& path) const
{
    return std::find(m_paths.begin(), m_paths.end(), path) != m_paths.end();
}

void CUSBDeviceDriverList::Remove(const std::string& path)
{
    const auto found = std::find(m_paths.begin(), m_paths.end(), path);
    if (found != m_paths.end())
    {
        m_paths.erase(found);
    }
}

} // namespace Kelm::USB
