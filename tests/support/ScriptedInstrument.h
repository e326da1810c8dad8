#pragma once

// The instrument of the integration tests: a device node in this process that answers from a
// script and records every request it is sent. The script has two halves, each given by the test
// area that uses it: the I/O controls, as a table of codes and answers or a function of a setup
// (the capability query), and the bulk OUT transfers, as a responder (an echo, silence, or the
// protocol answers of a scripted instrument).

#include "platform/common/DeviceNodeServer.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace TestSupport
{

class CScriptedInstrument : public Platform::IDeviceNodeHandler
{
public:
    using Bytes = std::vector<std::uint8_t>;

    static constexpr const char* kControlClass = "{CB3ED981-6125-4047-BC2A-292E370CC89A}";
    // Long enough for a loaded machine under a sanitizer; only reached when something is broken.
    static constexpr auto kPatience = std::chrono::seconds(20);

    // An I/O control as the instrument received it.
    struct Control
    {
        std::uint32_t code;
        Bytes input;
        std::uint32_t maxOutput;
    };
    // A row of the control table: the status (0 for success, else an errno) and the output, or
    // kNoAnswer for a control whose answer never comes.
    struct ControlAnswer
    {
        std::uint32_t status;
        Bytes output;
    };
    static constexpr std::uint32_t kNoAnswer = ~0u;

    // Answers the controls that the table has no row for, as OnControl does; unset, they are
    // EINVAL. Runs under the instrument's lock.
    using ControlScript = std::function<std::optional<std::uint32_t>(
        std::uint32_t code, std::span<const std::uint8_t> input, std::uint32_t maxOutput,
        Bytes& output)>;
    // What the instrument does with a bulk OUT transfer once it is recorded and released; runs on
    // the server's thread outside the instrument's lock, so it may send and leave.
    using Responder = std::function<void(CScriptedInstrument&, const Bytes&)>;

    static void Echo(CScriptedInstrument& instrument, const Bytes& data)
    {
        instrument.SendBulkIn(data);
    }
    static void Silent(CScriptedInstrument&, const Bytes&) {}

    explicit CScriptedInstrument(ControlScript controls = {}, Responder responder = Silent)
        : m_controls(std::move(controls)), m_responder(std::move(responder))
    {
    }
    ~CScriptedInstrument() override
    {
        Release();
        server.Leave();
    }

    int Start(const char* classGuid = kControlClass, const std::string& serial = "T")
    {
        return server.Start(classGuid, serial);
    }
    void Leave() { server.Leave(); }
    std::string Path() const { return server.Path(); }
    int SendBulkIn(std::span<const std::uint8_t> data) { return server.SendBulkIn(data); }
    // An interrupt record whose first byte is first, the rest zero.
    int SendEvent(std::uint8_t first)
    {
        std::array<std::uint8_t, 16> record{};
        record[0] = first;
        return server.SendEvent(record);
    }

    // The script, which may change while the instrument serves.
    void SetAnswer(std::uint32_t code, ControlAnswer answer)
    {
        std::lock_guard lock(m_mutex);
        m_answers[code] = std::move(answer);
    }
    void SetControls(ControlScript controls)
    {
        std::lock_guard lock(m_mutex);
        m_controls = std::move(controls);
    }
    void SetResponder(Responder responder)
    {
        std::lock_guard lock(m_mutex);
        m_responder = std::move(responder);
    }

    // Bulk OUT transfers are confirmed, then wait in the handler until Release: later requests
    // stay unread.
    void HoldBulkOut()
    {
        std::lock_guard lock(m_mutex);
        m_hold = true;
    }
    void Release()
    {
        {
            std::lock_guard lock(m_mutex);
            m_hold = false;
        }
        m_changed.notify_all();
    }
    // The handler of the next bulk OUT transfer calls Leave after its responder.
    void LeaveOnBulkOut()
    {
        std::lock_guard lock(m_mutex);
        m_leaveOnBulkOut = true;
    }

    // Wait until count bulk OUT transfers, or I/O controls, have arrived; false when they do not
    // come in time.
    bool AwaitBulkOut(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, kPatience, [&] { return m_bulkOut.size() >= count; });
    }
    bool AwaitControls(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, kPatience, [&] { return m_requests.size() >= count; });
    }

    std::vector<Bytes> BulkOut() const
    {
        std::lock_guard lock(m_mutex);
        return m_bulkOut;
    }
    std::vector<Control> Controls() const
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    std::vector<std::uint32_t> ControlCodes() const
    {
        std::lock_guard lock(m_mutex);
        std::vector<std::uint32_t> codes;
        for (const Control& control : m_requests)
            codes.push_back(control.code);
        return codes;
    }
    int Opens() const
    {
        std::lock_guard lock(m_mutex);
        return m_opens;
    }
    int Closes() const
    {
        std::lock_guard lock(m_mutex);
        return m_closes;
    }

    void OnOpen() override
    {
        std::lock_guard lock(m_mutex);
        ++m_opens;
    }
    void OnClose() override
    {
        std::lock_guard lock(m_mutex);
        ++m_closes;
    }

    std::optional<std::uint32_t> OnControl(std::uint32_t code, std::span<const std::uint8_t> input,
                                           std::uint32_t maxOutput, Bytes& output) override
    {
        std::lock_guard lock(m_mutex);
        m_requests.push_back(Control{code, Bytes(input.begin(), input.end()), maxOutput});
        m_changed.notify_all();
        if (const auto row = m_answers.find(code); row != m_answers.end())
        {
            if (row->second.status == kNoAnswer)
                return std::nullopt;
            output = row->second.output;
            return row->second.status;
        }
        if (m_controls)
            return m_controls(code, input, maxOutput, output);
        return EINVAL;
    }

    void OnBulkOut(std::span<const std::uint8_t> data) override
    {
        const Bytes bytes(data.begin(), data.end());
        Responder responder;
        bool leave;
        {
            std::unique_lock lock(m_mutex);
            m_bulkOut.push_back(bytes);
            m_changed.notify_all();
            m_changed.wait(lock, [this] { return !m_hold; });
            responder = m_responder;
            leave = std::exchange(m_leaveOnBulkOut, false);
        }
        responder(*this, bytes);
        if (leave)
            server.Leave();
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::uint32_t, ControlAnswer> m_answers;
    ControlScript m_controls;
    Responder m_responder;
    std::vector<Bytes> m_bulkOut;
    std::vector<Control> m_requests;
    int m_opens = 0;
    int m_closes = 0;
    bool m_hold = false;
    bool m_leaveOnBulkOut = false;

public:
    // Last, so that its thread stops before the members it uses are destroyed.
    Platform::CDeviceNodeServer server{*this};
};

} // namespace TestSupport
