#pragma once

#include "platform/DeviceHandle.h"
#include "protocol/Checksum16.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/MessageIO.h"
#include "tests/support/RecordingProtocols.h"
#include "tests/support/TestFolder.h"
#include "tools/mkimage/ImageBuilder.h"
#include "tools/sim/SimInstrument.h"
#include "usb/DriverInterface.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace SimTest
{

using Bytes = std::vector<std::uint8_t>;
namespace USB = Kelm::USB;

// Long enough for a loaded machine; only reached when something is broken.
inline constexpr std::chrono::milliseconds kPatience{10000};

// The lines the simulator prints, kept for the test to look at.
class CLines
{
public:
    void Add(std::string_view line)
    {
        {
            std::lock_guard lock(m_mutex);
            m_lines.emplace_back(line);
        }
        m_changed.notify_all();
    }
    bool Contains(std::string_view part) const
    {
        std::lock_guard lock(m_mutex);
        return FindLocked(part);
    }
    // Waits until a line with part in it has been printed.
    bool WaitFor(std::string_view part) const
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, kPatience, [&] { return FindLocked(part); });
    }
    std::vector<std::string> All() const
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

private:
    bool FindLocked(std::string_view part) const
    {
        return std::any_of(m_lines.begin(), m_lines.end(),
                           [&](const std::string& line)
                           { return line.find(part) != std::string::npos; });
    }

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<std::string> m_lines;
};

// The host end: one device handle, and the project's message classes on a loopback port that
// frames what the test sends and checks and dispatches what the instrument answers.
class CClient
{
public:
    explicit CClient(std::uint32_t itVersion = 3) : it(&port, itVersion) {}

    int Open(const std::string& path, Platform::DeviceAccess access = Platform::DeviceAccess::Data)
    {
        return Platform::CDeviceHandle::Open(path, access, m_handle);
    }
    void Close() { m_handle.reset(); }

    // One I/O control; the answer has at most maxOutput bytes.
    int Io(std::uint32_t code, const Bytes& input, Bytes& output, std::size_t maxOutput = 255)
    {
        output.assign(maxOutput, 0);
        std::size_t returned = 0;
        const int error = m_handle->IoControl(code, input, output, returned);
        output.resize(error == 0 ? returned : 0);
        return error;
    }
    int Control(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                std::uint16_t index, std::uint16_t length, Bytes& output)
    {
        const USB::SetupPacket setup{requestType, request, value, index, length};
        const auto bytes = setup.Bytes();
        return Io(USB::IoControl::kControlTransfer, Bytes(bytes.begin(), bytes.end()), output,
                  length);
    }
    // A vendor request answered as a little-endian number; answers the error and the byte count.
    int Vendor(std::uint8_t request, std::uint32_t& value, std::uint16_t length = 2,
               std::size_t* received = nullptr, std::uint8_t type = USB::kRequestVendorDevice)
    {
        Bytes answer;
        const int error = Control(type, request, 0, 0, length, answer);
        value = 0;
        for (std::size_t i = answer.size(); i-- > 0;)
            value = value << 8 | answer[i];
        if (received != nullptr)
            *received = answer.size();
        return error;
    }

    // Writes one bulk transfer and waits for its completion; answers the write's error, or
    // EINPROGRESS when it has not completed within wait.
    int WriteRaw(const Bytes& frame, std::chrono::milliseconds wait = kPatience)
    {
        if (const int error = m_handle->WriteAsync(frame))
            return error;
        std::size_t bytes = 0;
        return m_handle->Result(Platform::Transfer::Write, bytes, wait);
    }
    int Send(Tarn::CMsgBase& msg)
    {
        const Bytes frame = TestSupport::WriteFrame(msg);
        EXPECT_FALSE(frame.empty());
        return WriteRaw(frame);
    }

    // The next bulk transfer from the device; ETIMEDOUT when none comes within wait.
    int Read(Bytes& frame, std::chrono::milliseconds wait = kPatience)
    {
        frame.assign(Platform::CDeviceHandle::kMaxTransfer, 0);
        if (const int error = m_handle->ReadAsync(frame))
            return error;
        std::size_t bytes = 0;
        int error = m_handle->Result(Platform::Transfer::Read, bytes, wait);
        if (error == EINPROGRESS)
        {
            m_handle->Cancel();
            m_handle->Result(Platform::Transfer::Read, bytes, kPatience);
            error = ETIMEDOUT;
        }
        frame.resize(error == 0 ? bytes : 0);
        return error;
    }
    // Reads the next frame and hands it to the frame check and the recording protocols; answers
    // the port's code (0 for a good frame), or -1 when nothing could be read.
    int Receive()
    {
        Bytes frame;
        if (Read(frame) != 0)
            return -1;
        last = frame;
        return static_cast<int>(port.Deliver(frame));
    }
    // Sends msg and hands the answer to the protocols; answers as Receive.
    int Ask(Tarn::CMsgBase& msg)
    {
        if (Send(msg) != 0)
            return -1;
        return Receive();
    }

    TestSupport::CLoopbackPort port;
    TestSupport::CRecordingCtrl ctrl{&port};
    TestSupport::CRecordingIT it;
    TestSupport::CRecordingUI ui{&port};
    Bytes last; // the frame last received

private:
    std::unique_ptr<Platform::CDeviceHandle> m_handle;
};

// Each test gets its own device directory and flash file; the simulator runs in-process with no
// restart delay and a compact OS image in its flash.
class SimFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        folder = TestSupport::MakeTestFolder("cendra-sim");
        ASSERT_FALSE(folder.empty());
        TestSupport::SetDeviceDirectory(folder + "/usb");
        options.flashPath = folder + "/flash";
        options.seed = Sim::Seed::Compact;
        options.restartDelay = std::chrono::milliseconds(0);
    }
    void TearDown() override
    {
        sim.reset();
        TestSupport::SetDeviceDirectory({});
        std::filesystem::remove_all(folder);
    }

    // Starts the simulator with the fixture's options; its lines go to lines.
    void Plug()
    {
        sim = std::make_unique<Sim::CSimInstrument>(options, [this](std::string_view line)
                                                    { lines.Add(line); });
        ASSERT_EQ(0, sim->Start());
    }

    // Asks for a restart into kind and waits until the instrument is back; client is then open
    // on the new node.
    void Restart(CClient& client, std::uint32_t kind)
    {
        const unsigned boots = sim->Boots();
        Tarn::Protocol::Ctrl::CReqReboot reboot(&client.ctrl);
        reboot.image = kind;
        ASSERT_EQ(0, client.Send(reboot));
        ASSERT_TRUE(sim->WaitForBoot(boots + 1, kPatience));
        client.Close();
        ASSERT_EQ(0, client.Open(sim->NodePath()));
    }

    Sim::Options options;
    std::unique_ptr<Sim::CSimInstrument> sim;
    CLines lines;
    std::string folder;
};

// A compact OS image container of the given version and build.
inline Bytes Container(std::uint16_t version, std::uint16_t build)
{
    MkImage::Options image;
    image.version = version;
    image.build = build;
    image.compact = true;
    return MkImage::BuildContainer(image);
}

// The flash of the default options.
inline constexpr std::uint32_t kBase = 0x01000000;
inline constexpr std::uint32_t kSector = 65536;
// In place of a result when no acknowledgement came.
inline constexpr std::uint16_t kNoAnswer = 0xFFFF;

template <typename Ack>
inline std::uint16_t ResultOf(CClient& client, Tarn::CMsgBase& request)
{
    if (client.Ask(request) != 0)
        return kNoAnswer;
    const Ack* ack = client.it.Last<Ack>();
    return ack != nullptr ? ack->result : kNoAnswer;
}

inline std::uint16_t Erase(CClient& client, std::uint32_t sector, std::uint16_t area = 0)
{
    Tarn::Protocol::IT::CReqErase erase(&client.it);
    erase.area = area;
    erase.sector = sector;
    return ResultOf<Tarn::Protocol::IT::CAckErase>(client, erase);
}

inline std::uint16_t Begin(CClient& client, std::uint32_t address, std::uint32_t length,
                           std::uint16_t area = 0)
{
    Tarn::Protocol::IT::CReqXfrBegin begin(&client.it);
    begin.area = area;
    begin.address = address;
    begin.length = length;
    return ResultOf<Tarn::Protocol::IT::CAckXfrBegin>(client, begin);
}

inline std::uint16_t Data(CClient& client, const std::uint8_t* bytes, std::uint32_t count)
{
    Tarn::Protocol::IT::CReqXfrData data(&client.it);
    data.count = count;
    data.data = bytes;
    return ResultOf<Tarn::Protocol::IT::CAckXfrData>(client, data);
}

inline std::uint16_t End(CClient& client, std::uint16_t checksum)
{
    Tarn::Protocol::IT::CReqXfrEnd end(&client.it);
    end.checksum = checksum;
    return ResultOf<Tarn::Protocol::IT::CAckXfrEnd>(client, end);
}

// Erases what the bytes need, then sends them in blocks that fill a frame of 1,024 bytes, as
// the updater does. Answers the result of the end, with checksum off by sumError.
inline std::uint16_t Transfer(CClient& client, const Bytes& bytes, std::uint16_t sumError = 0)
{
    for (std::uint32_t sector = 0; sector * kSector < bytes.size(); ++sector)
        EXPECT_EQ(0, Erase(client, sector));
    EXPECT_EQ(0, Begin(client, kBase, static_cast<std::uint32_t>(bytes.size())));
    const std::size_t block = 1024 - 22;
    for (std::size_t offset = 0; offset < bytes.size(); offset += block)
    {
        const auto count = static_cast<std::uint32_t>(std::min(block, bytes.size() - offset));
        EXPECT_EQ(0, Data(client, bytes.data() + offset, count));
    }
    const std::uint16_t sum = Tarn::Checksum16(bytes.data(), bytes.size(), 0);
    return End(client, static_cast<std::uint16_t>(sum + sumError));
}

} // namespace SimTest
