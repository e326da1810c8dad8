#pragma once

#include "platform/CompletionQueue.h"
#include "platform/DeviceHandle.h"
#include "platform/common/DeviceNodeServer.h"
#include "tests/support/ScriptedInstrument.h"
#include "tests/support/TestFolder.h"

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
        m_folder = TestSupport::MakeTestFolder("cendra-usb");
        ASSERT_FALSE(m_folder.empty());
        TestSupport::SetDeviceDirectory(m_folder);
    }
    // Once the devices of the test have gone: on Windows a node's marker stays until then.
    ~DeviceDirectoryTest() override
    {
        TestSupport::SetDeviceDirectory({});
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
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

// A device that answers I/O controls from a table, silent on bulk OUT unless told to echo.
using TestSupport::CScriptedInstrument;

} // namespace Test
