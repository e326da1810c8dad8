#pragma once

#include "platform/Locking.h"
#include "platform/linux/DeviceBackend.h"
#include "platform/linux/UniqueFd.h"

#include <cstdint>
#include <deque>
#include <set>
#include <string>

namespace Platform::Linux
{

// The device nodes' share of a device-change watch: inotify on the device directory for nodes
// that appear and go, and the nodes that the host has found gone (GoneNodes) while they are still
// there.
class CNodeWatch final : public IChangeSource
{
public:
    CNodeWatch() = default;
    // Stops hearing of gone nodes; the watch's thread has ended by then.
    ~CNodeWatch() override;
    CNodeWatch(const CNodeWatch&) = delete;
    CNodeWatch& operator=(const CNodeWatch&) = delete;

    // EACCES when the device directory is not safe to use, or the system's error.
    int Start() override;
    void AddDescriptors(std::vector<pollfd>& watched) const override;
    bool Receive(std::span<const pollfd> ready,
                 const CDeviceChangeWatch::Callback& callback) override;

private:
    void ReportGone(const CDeviceChangeWatch::Callback& callback);

    // Set by Start, before the watch's thread runs.
    std::string m_folder;
    CUniqueFd m_inotify;
    // Nodes found gone by the host, queued by GoneNodes' listener for the watch's thread.
    CUniqueFd m_goneSignal;
    CMutex m_goneMutex;
    std::deque<std::string> m_gone GUARDED_BY(m_goneMutex);
    std::uint64_t m_goneListener = 0;
    // Nodes reported gone whose unlinking is still to come: it is no second removal. The watch's
    // thread alone touches it.
    std::set<std::string> m_reported;
};

} // namespace Platform::Linux
