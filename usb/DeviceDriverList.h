#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace Kelm::USB
{

// Every device path that the USB manager has taken in, in the order it took them. Paths compare
// exactly, character by character and by length. GUI thread only.
class CUSBDeviceDriverList
{
public:
    virtual ~CUSBDeviceDriverList() = default;

    void Add(const std::string& path);
    bool Contains(const std::string& path) const;
    std::size_t Count() const { return m_paths.size(); }
    // i must be below Count().
    const std::string& Get(std::size_t i) const { return m_paths[i]; }
    // Deletes the first entry with this path, if there is one.
    void Remove(const std::string& path);

private:
    std::vector<std::string> m_paths;
};

} // namespace Kelm::USB
