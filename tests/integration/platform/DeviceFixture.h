#pragma once

#include "platform/CompletionQueue.h"
#include "platform/DeviceHandle.h"
#include "platform/linux/DeviceNodeServer.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <vector>

namespace Test
{

using Bytes = std::vector<std::uint8_t>;

inline constexpr const char* kControlClass = "{CB3ED981-6125-4047-BC2A-292E370CC89A}";
inline constexpr const char* kTraceClass = "{5A4DCD0E-A5FA-4778-BF05-A02574BF7341}";
// Long enough for a loaded machine; only reached when something is broken.
inline constexpr auto kPatience = std::chrono::seconds(10);
inline constexpr std::uintptr_t kNoCompletion = ~std::uintptr_t(0);

inline Bytes Pattern(std::size_t size, std::uint8_t seed)
{
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
    {
        bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    }
    return bytes;
}

// Each test gets its own device directory, named by HARRIK_USB_DIR while it runs.
class DeviceDirectoryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char folder[] = "/tmp/cendra-usb-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(folder));
        m_folder = folder;
        ::setenv("HARRIK_USB_DIR", folder, 1);
    }
    void TearDown() override
    {
        ::unsetenv("HARRIK_USB_DIR");
        std::filesystem::remove_all(m_folder);
    }

    std::string m_folder;
};

// The next completion, or one with key kNoCompletion when none comes in time.
inline Platform::Completion AwaitCompletion(Platform::CCompletionQueue& queue)
{
    auto next = std::async(std::launch::async, [&queue] { return queue.Get(); });
    if (next.wait_for(kPatience) == std::future_status::timeout)
    {
        queue.Post(kNoCompletion);
    }
    return next.get();
}

// A device that answers I/O controls from a table and records what it is sent.
class CTestDevice : public Platform::Linux::IDeviceNodeHandler
{
public:
    struct Answer
    {
        std::uint32_t status;
        Bytes output;
    };
    struct Request
    {
        std::uint32_t code;
        Bytes input;
        std::uint32_t maxOutput;
    };

    ~CTestDevice() override
    {
        Release();
        server.Leave();
    }

    int Start(const char* classGuid = kControlClass, const char* serial = "T")
    {
        return server.Start(classGuid, serial);
    }

    void SetAnswer(std::uint32_t code, Answer answer)
    {
        std::lock_guard lock(m_mutex);
        m_answers[code] = std::move(answer);
    }
    // Bulk OUT transfers are sent back as bulk IN transfers.
    void Echo(bool echo)
    {
        std::lock_guard lock(m_mutex);
        m_echo = echo;
    }
    // The handler of each bulk OUT transfer waits until Release: later requests stay unread.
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
    // The handler of the next bulk OUT transfer calls Leave before it returns.
    void LeaveOnBulkOut()
    {
        std::lock_guard lock(m_mutex);
        m_leaveOnBulkOut = true;
    }

    // Waits until count bulk OUT transfers have arrived; false when they do not come in time.
    bool AwaitBulkOut(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, kPatience, [&] { return m_bulkOut.size() >= count; });
    }
    // Waits until count I/O controls have arrived; false when they do not come in time.
    bool AwaitRequests(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, kPatience, [&] { return m_requests.size() >= count; });
    }
    std::vector<Bytes> BulkOut()
    {
        std::lock_guard lock(m_mutex);
        return m_bulkOut;
    }
    std::vector<Request> Requests()
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    int Opens()
    {
        std::lock_guard lock(m_mutex);
        return m_opens;
    }

    void OnOpen() override
    {
        std::lock_guard lock(m_mutex);
        ++m_opens;
    }

    std::optional<std::uint32_t> OnControl(std::uint32_t code, std::span<const std::uint8_t> input,
                                           std::uint32_t maxOutput, Bytes& output) override
    {
        std::lock_guard lock(m_mutex);
        m_requests.push_back(Request{code, Bytes(input.begin(), input.end()), maxOutput});
        m_changed.notify_all();
        auto found = m_answers.find(code);
        if (found == m_answers.end())
        {
            return EINVAL;
        }
        if (found->second.status == kNoAnswer)
        {
            return std::nullopt;
        }
        output = found->second.output;
        return found->second.status;
    }

    void OnBulkOut(std::span<const std::uint8_t> data) override
    {
        bool echo;
        bool leave;
        {
            std::unique_lock lock(m_mutex);
            m_bulkOut.emplace_back(data.begin(), data.end());
            m_changed.notify_all();
            m_changed.wait(lock, [this] { return !m_hold; });
            echo = m_echo;
            leave = std::exchange(m_leaveOnBulkOut, false);
        }
        if (echo)
        {
            server.SendBulkIn(data);
        }
        if (leave)
        {
            server.Leave();
        }
    }

    static constexpr std::uint32_t kNoAnswer = ~0u;

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::uint32_t, Answer> m_answers;
    std::vector<Bytes> m_bulkOut;
    std::vector<Request> m_requests;
    int m_opens = 0;
    bool m_echo = false;
    bool m_hold = false;
    bool m_leaveOnBulkOut = false;

public:
    // Last, so that it stops before the members its thread uses are destroyed.
    Platform::Linux::CDeviceNodeServer server{*this};
};

} // namespace Test
