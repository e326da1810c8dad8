#include "DeviceFixture.h"
#include "platform/CompletionQueue.h"
#include "platform/DeviceEnumeration.h"
#include "platform/DeviceHandle.h"
#include "platform/WaitableEvent.h"

#include <array>
#include <cstring>
#include <thread>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace Test
{
namespace
{

using Platform::CCompletionQueue;
using Platform::CDeviceHandle;
using Platform::Completion;
using Platform::CompletionKind;
using Platform::CWaitableEvent;
using Platform::DeviceAccess;
using Platform::EventReset;
using Platform::Transfer;

// The first three codes are answered on the host from its queue of event records and never show up
// among the controls the device has seen. The last two travel to the device, so a test has to set
// an answer for them.
constexpr std::uint32_t kRegister = 0x222000;
constexpr std::uint32_t kUnregister = 0x222004;
constexpr std::uint32_t kReadRecord = 0x22200C;
constexpr std::uint32_t kDriverName = 0x222080;
constexpr std::uint32_t kControlTransfer = 0x222100;

class DeviceNodeTest : public DeviceDirectoryTest
{
protected:
    std::unique_ptr<CDeviceHandle> OpenData()
    {
        // The check is an EXPECT because ASSERT macros return void and cannot be used in a
        // function that returns a value.
        std::unique_ptr<CDeviceHandle> handle;
        EXPECT_EQ(0, CDeviceHandle::Open(device.server.Path(), DeviceAccess::Data, handle));
        return handle;
    }

    // As a fixture member the device outlives every local of a test body, handles and queues
    // included. It is also still running when TearDown removes the directory.
    CScriptedInstrument device;
};

// A device written datagram by datagram, for devices that break the rules or die without
// leaving.
#ifdef _WIN32
class CRawDevice
{
public:
    // Its pipe alone: a device path names the pipe, and opening it needs no marker.
    explicit CRawDevice(const std::string&)
        : m_path("\\\\.\\pipe\\harrik-usb\\raw." + std::to_string(::GetCurrentProcessId()) + '.' +
                 std::to_string(s_made++) + '#' + kControlClass)
    {
        const std::wstring name(m_path.begin(), m_path.end());
        m_pipe = ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX,
                                    PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1,
                                    1 << 18, 1 << 18, 0, nullptr);
        EXPECT_NE(INVALID_HANDLE_VALUE, m_pipe);
    }
    ~CRawDevice()
    {
        Hangup();
        ::CloseHandle(m_pipe);
    }

    int Open(std::unique_ptr<CDeviceHandle>& handle, std::uint32_t status = 0)
    {
        std::jthread greeter(
            [this, status]
            {
                m_connected =
                    ::ConnectNamedPipe(m_pipe, nullptr) || ::GetLastError() == ERROR_PIPE_CONNECTED;
                std::array<std::uint8_t, 5> hello{'H'};
                std::memcpy(&hello[1], &status, 4);
                Send(Bytes(hello.begin(), hello.end()));
            });
        const int error = CDeviceHandle::Open(m_path, DeviceAccess::Data, handle);
        greeter.join();
        return error;
    }
    void Send(const Bytes& datagram)
    {
        DWORD written = 0;
        ASSERT_TRUE(::WriteFile(m_pipe, datagram.data(), static_cast<DWORD>(datagram.size()),
                                &written, nullptr));
    }
    Bytes Receive()
    {
        Bytes datagram(65600);
        DWORD size = 0;
        if (!::ReadFile(m_pipe, datagram.data(), static_cast<DWORD>(datagram.size()), &size,
                        nullptr))
        {
            size = 0;
        }
        datagram.resize(size);
        return datagram;
    }
    void Hangup()
    {
        if (m_connected)
        {
            ::FlushFileBuffers(m_pipe);
            ::DisconnectNamedPipe(m_pipe);
            m_connected = false;
        }
    }
    const std::string& Path() const { return m_path; }

private:
    static inline unsigned s_made = 0;
    std::string m_path;
    HANDLE m_pipe;
    bool m_connected = false;
};
#else
class CRawDevice
{
public:
    // The path is the same for every instance in a folder, and binding to a path that already
    // exists fails. A second raw device therefore needs the first node renamed or removed
    // beforehand.
    explicit CRawDevice(const std::string& folder)
        : m_path(folder + "/raw.1#" + kControlClass),
          m_listen(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0))
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address was zeroed and at most one byte less than the field is copied, so the path
        // always ends in a null byte.
        std::strncpy(address.sun_path, m_path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(0, ::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address));
        // From here on the kernel completes connections by itself, up to the backlog, even if
        // nobody accepts them. The test of a silent device depends on this.
        EXPECT_EQ(0, ::listen(m_listen, 4));
    }
    ~CRawDevice()
    {
        // Only the sockets are closed. The node stays in the directory, which is how a device that
        // died without cleaning up looks to a host.
        Hangup();
        ::close(m_listen);
    }

    // Opens the device for data while this side accepts and answers with H and status.
    int Open(std::unique_ptr<CDeviceHandle>& handle, std::uint32_t status = 0)
    {
        // The open waits for the hello, so accepting and greeting must happen on another thread.
        // Joining it before returning makes m_connection visible to the caller, which may send and
        // receive from then on.
        std::jthread greeter(
            [this, status]
            {
                m_connection = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
                std::array<std::uint8_t, 5> hello{'H'};
                // The hello is five bytes: the type, then the status in host byte order. Status 13
                // is sent as 'H', 13, 0, 0, 0 on a little-endian machine.
                std::memcpy(&hello[1], &status, 4);
                Send(Bytes(hello.begin(), hello.end()));
            });
        const int error = CDeviceHandle::Open(m_path, DeviceAccess::Data, handle);
        greeter.join();
        return error;
    }
    void Send(const Bytes& datagram)
    {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return. Otherwise
        // SIGPIPE would end the whole test program instead of failing one assertion.
        ASSERT_EQ(static_cast<ssize_t>(datagram.size()),
                  ::send(m_connection, datagram.data(), datagram.size(), MSG_NOSIGNAL));
    }
    Bytes Receive()
    {
        // One recv returns one datagram and drops whatever does not fit, so the buffer must be
        // larger than any datagram expected. An error or a closed connection gives an empty
        // result.
        Bytes datagram(65600);
        const ssize_t size = ::recv(m_connection, datagram.data(), datagram.size(), 0);
        datagram.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
        return datagram;
    }
    void Hangup()
    {
        if (m_connection >= 0)
        {
            ::close(m_connection);
            // Resetting the descriptor makes a second call harmless. The destructor hangs up again
            // after a test has done so, and closing the old number twice could hit a descriptor
            // opened in between.
            m_connection = -1;
        }
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
    int m_listen;
    int m_connection = -1;
};

#endif

// --- Opening --------------------------------------------------------------------------------

TEST_F(DeviceNodeTest, SecondOpenOfAHeldDeviceIsAccessDeniedInEveryMode)
{
    ASSERT_EQ(0, device.Start());
    for (DeviceAccess first : {DeviceAccess::Query, DeviceAccess::Data})
    {
        for (DeviceAccess second : {DeviceAccess::Query, DeviceAccess::Data})
        {
            SCOPED_TRACE(testing::Message()
                         << "first " << int(first) << ", second " << int(second));
            // Both handles live inside the inner loop, so the holder is destroyed at the end of
            // the body and each of the four combinations starts with a free device.
            std::unique_ptr<CDeviceHandle> holder;
            std::unique_ptr<CDeviceHandle> other;
            ASSERT_EQ(0, CDeviceHandle::Open(device.server.Path(), first, holder));
            EXPECT_EQ(EACCES, CDeviceHandle::Open(device.server.Path(), second, other));
            EXPECT_EQ(nullptr, other);
        }
    }
}

TEST_F(DeviceNodeTest, HolderThatHungUpMakesWayAtOnce)
{
    ASSERT_EQ(0, device.Start());
    device.SetAnswer(kDriverName, {0, {'O', 'K'}});
    for (int round = 0; round < 20; ++round)
    {
        std::unique_ptr<CDeviceHandle> query;
        ASSERT_EQ(0, CDeviceHandle::Open(device.server.Path(), DeviceAccess::Query, query));
        query->Close();
        std::unique_ptr<CDeviceHandle> data;
        ASSERT_EQ(0, CDeviceHandle::Open(device.server.Path(), DeviceAccess::Data, data));
        std::array<std::uint8_t, 8> name{};
        std::size_t returned = 0;
        EXPECT_EQ(0, data->IoControl(kDriverName, {}, name, returned));
        EXPECT_EQ(2u, returned);
    }
    EXPECT_EQ(40, device.Opens());
}

#ifdef _WIN32
// A host that hangs up before the device reads again finds the pipe already broken at that read,
// which then ends at once: still a hang-up, and the device can leave after it.
TEST_F(DeviceNodeTest, HostThatHangsUpBeforeTheNextReadIsSeenToClose)
{
    ASSERT_EQ(0, device.Start());
    device.SetAnswer(kControlTransfer, {CScriptedInstrument::kNoAnswer, {}});
    const auto request = Platform::Envelope::ControlHeader(1, kControlTransfer, 0);
    for (int round = 1; round <= 20; ++round)
    {
        const HANDLE pipe =
            ::CreateFileA(device.server.Path().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                          OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, pipe);
        DWORD written = 0;
        for (int sent = 0; sent < 2; ++sent)
        {
            EXPECT_TRUE(::WriteFile(pipe, request.data(), static_cast<DWORD>(request.size()),
                                    &written, nullptr));
        }
        ::CloseHandle(pipe);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (device.Closes() < round && std::chrono::steady_clock::now() < deadline)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_EQ(round, device.Closes());
    }
    device.Leave();
}
#endif

TEST_F(DeviceNodeTest, OpenFailsForMissingStaleSilentAndRefusingDevices)
{
    std::unique_ptr<CDeviceHandle> handle;
    EXPECT_EQ(ENOENT, CDeviceHandle::Open(m_folder + "/gone.1#" + kControlClass, DeviceAccess::Data,
                                          handle));
    EXPECT_EQ(ENOENT, CDeviceHandle::Open(m_folder + "/not-a-node", DeviceAccess::Data, handle));

#ifndef _WIN32
    // A node whose device ended without removing it.
    {
        CRawDevice stale(m_folder);
        std::filesystem::rename(stale.Path(), m_folder + "/stale.1#" + kControlClass);
    }
    EXPECT_EQ(ENODEV, CDeviceHandle::Open(m_folder + "/stale.1#" + kControlClass,
                                          DeviceAccess::Data, handle));
#endif

    CRawDevice silent(m_folder);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(ETIMEDOUT, CDeviceHandle::Open(silent.Path(), DeviceAccess::Query, handle));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1900));
    EXPECT_EQ(nullptr, handle);
}

TEST_F(DeviceNodeTest, HelloStatusDecidesTheOpen)
{
    CRawDevice raw(m_folder);
    std::unique_ptr<CDeviceHandle> handle;
    // 13 is EACCES on Linux: the status in the hello becomes the result of the open unchanged.
    EXPECT_EQ(EACCES, raw.Open(handle, 13));
    // Each open stores a new connection in the same member, so the old one has to be closed first
    // or its descriptor would be lost.
    raw.Hangup();
    EXPECT_EQ(EIO, raw.Open(handle, EIO));
    raw.Hangup();
    EXPECT_EQ(0, raw.Open(handle, 0));
    EXPECT_NE(nullptr, handle);
}

// --- I/O controls ---------------------------------------------------------------------------

TEST_F(DeviceNodeTest, IoControlsRoundTrip)
{
    ASSERT_EQ(0, device.Start());
    device.SetAnswer(kDriverName, {0, Bytes{'C', 'e', 'n', 'd', 'r', 'a'}});
    device.SetAnswer(kControlTransfer, {0, Bytes{0x12, 0x01}});
    // An answer that carries both an error and data. The stall case below expects no output, so
    // the two bytes must not reach the caller.
    device.SetAnswer(0x2220D0, {EPIPE, Bytes{1, 2}});
    struct Case
    {
        const char* what;
        std::uint32_t code;
        Bytes input;
        std::size_t outputSize;
        int error;
        Bytes output;
    };
    // Each row gives the code, the input, the size of the caller's buffer, then the expected error
    // and output. The driver name is six bytes: a buffer of 255 receives them all, one of 3
    // receives 'C', 'e', 'n' and still reports success. Code 0x2220FC has no answer set and comes
    // back as EINVAL.
    const Case cases[] = {
        {"full answer", kDriverName, {}, 255, 0, Bytes{'C', 'e', 'n', 'd', 'r', 'a'}},
        {"cut to the caller's buffer", kDriverName, {}, 3, 0, Bytes{'C', 'e', 'n'}},
        {"short answer is legal", kControlTransfer, Bytes{0x80, 6, 0, 1, 0, 0, 18, 0}, 18, 0,
         Bytes{0x12, 0x01}},
        {"stall", 0x2220D0, {}, 2, EPIPE, {}},
        {"unknown code", 0x2220FC, Bytes{1}, 4, EINVAL, {}},
    };
    for (DeviceAccess access : {DeviceAccess::Query, DeviceAccess::Data})
    {
        std::unique_ptr<CDeviceHandle> handle;
        ASSERT_EQ(0, CDeviceHandle::Open(device.server.Path(), access, handle));
        for (const Case& test : cases)
        {
            SCOPED_TRACE(test.what);
            Bytes output(test.outputSize, 0xEE);
            // The count starts at a wrong value, so a failing call has to set it to zero itself
            // for the empty output to match.
            std::size_t returned = 99;
            EXPECT_EQ(test.error, handle->IoControl(test.code, test.input, output, returned));
            EXPECT_EQ(test.output, Bytes(output.begin(), output.begin() + returned));
            // The device has recorded the request by the time the call returns, so the last entry
            // is the one just made. This holds for the failing rows too, which shows that their
            // errors come from the device and not from a check on the host.
            const CScriptedInstrument::Control seen = device.Controls().back();
            EXPECT_EQ(test.code, seen.code);
            EXPECT_EQ(test.input, seen.input);
            EXPECT_EQ(test.outputSize, seen.maxOutput);
        }
    }
}

TEST_F(DeviceNodeTest, UnansweredIoControlTimesOutAndLaterOnesStillWork)
{
    ASSERT_EQ(0, device.Start());
    device.SetAnswer(kControlTransfer, {CScriptedInstrument::kNoAnswer, {}});
    device.SetAnswer(kDriverName, {0, Bytes{'x'}});
    auto handle = OpenData();
    std::array<std::uint8_t, 4> output{};
    std::size_t returned = 0;
    const auto started = std::chrono::steady_clock::now();
    // The device takes the request but never answers, so the call must end by its own time limit.
    // The next call on the same handle shows that an abandoned request does not block later ones.
    EXPECT_EQ(ETIMEDOUT, handle->IoControl(kControlTransfer, {}, output, returned));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1900));
    EXPECT_EQ(0, handle->IoControl(kDriverName, {}, output, returned));
    EXPECT_EQ(1u, returned);
}

TEST_F(DeviceNodeTest, AnswerWithAnUnknownTagIsDropped)
{
    CRawDevice raw(m_folder);
    std::unique_ptr<CDeviceHandle> handle;
    ASSERT_EQ(0, raw.Open(handle));
    std::jthread device(
        [&raw]
        {
            const Bytes request = raw.Receive();
            // With no input a request is 13 bytes: the type, a four-byte tag and eight more bytes.
            ASSERT_EQ(13u, request.size());
            ASSERT_EQ('C', request[0]);
            Bytes stray{'c', 0, 0, 0, 0, 0, 0, 0, 0, 'X'};
            // Changing one byte is enough to make a different tag; 255 wraps to 0, which still
            // differs. The stray goes out first, so a host that ignored tags would return 'X'.
            stray[1] = static_cast<std::uint8_t>(request[1] + 1);
            raw.Send(stray);
            // The real answer repeats all four tag bytes, followed by four zero bytes for success
            // and one byte of data.
            Bytes answer{'c', request[1], request[2], request[3], request[4], 0, 0, 0, 0, 'Y'};
            raw.Send(answer);
        });
    std::array<std::uint8_t, 4> output{};
    std::size_t returned = 0;
    EXPECT_EQ(0, handle->IoControl(kDriverName, {}, output, returned));
    ASSERT_EQ(1u, returned);
    EXPECT_EQ('Y', output[0]);
    device.join();
}

// --- Bulk transfers -------------------------------------------------------------------------

TEST_F(DeviceNodeTest, BulkTransfersKeepTheirBoundariesBothWays)
{
    ASSERT_EQ(0, device.Start());
    device.SetResponder(CScriptedInstrument::Echo);
    auto handle = OpenData();
    CCompletionQueue queue;
    ASSERT_EQ(0, queue.Associate(*handle, 5));
    // The sizes include an empty transfer, which must arrive as a transfer of its own and not
    // vanish. The 7 bytes after it would show any shift in the order.
    const std::size_t sizes[] = {1, 18, 1024, 49151, 49152, 0, 7};
    // Written back to back, so that the echoes queue on the host before any read takes them.
    for (std::size_t i = 0; i < std::size(sizes); ++i)
    {
        // The pattern is a temporary that is gone after this statement, so the test also relies on
        // WriteAsync not needing the caller's bytes once it has returned. Waiting for the
        // completion in each round is required, since a second write would be refused while one is
        // outstanding.
        ASSERT_EQ(0, handle->WriteAsync(Pattern(sizes[i], static_cast<std::uint8_t>(i))));
        const Completion written = AwaitCompletion(queue);
        EXPECT_EQ(CompletionKind::Write, written.kind);
        EXPECT_EQ(5u, written.key);
        EXPECT_EQ(0, written.error);
        EXPECT_EQ(sizes[i], written.bytes);
    }
    // A confirmed write does not mean that the device's handler has recorded it, so the test waits
    // for all seven before it looks at BulkOut.
    ASSERT_TRUE(device.AwaitBulkOut(std::size(sizes)));
    Bytes buffer(CDeviceHandle::kMaxTransfer);
    for (std::size_t i = 0; i < std::size(sizes); ++i)
    {
        SCOPED_TRACE(sizes[i]);
        const Bytes expected = Pattern(sizes[i], static_cast<std::uint8_t>(i));
        EXPECT_EQ(expected, device.BulkOut()[i]);
        // One read takes exactly one transfer. The buffer is reused, so only the first read.bytes
        // bytes belong to the current one.
        ASSERT_EQ(0, handle->ReadAsync(buffer));
        const Completion read = AwaitCompletion(queue);
        EXPECT_EQ(CompletionKind::Read, read.kind);
        EXPECT_EQ(0, read.error);
        ASSERT_EQ(sizes[i], read.bytes);
        EXPECT_EQ(expected, Bytes(buffer.begin(), buffer.begin() + read.bytes));
    }
}

TEST_F(DeviceNodeTest, TransfersTooLargeForTheBufferOrTheDriverAreRefused)
{
    ASSERT_EQ(0, device.Start());
    auto handle = OpenData();
    // The size is checked in the call itself, so no completion follows and no queue is needed yet.
    EXPECT_EQ(EMSGSIZE, handle->WriteAsync(Bytes(CDeviceHandle::kMaxWriteTransfer + 1)));

    CCompletionQueue queue;
    ASSERT_EQ(0, queue.Associate(*handle, 1));
    // Writes take a 65,536-byte block in its frame, more than a read takes.
    const Bytes largest = Pattern(65558, 4);
    // 65,558 is the 65,536-byte block plus 22 bytes of frame.
    ASSERT_EQ(0, handle->WriteAsync(largest));
    const Completion written = AwaitCompletion(queue);
    EXPECT_EQ(0, written.error);
    EXPECT_EQ(65558u, written.bytes);
    ASSERT_TRUE(device.AwaitBulkOut(1));
    EXPECT_EQ(largest, device.BulkOut()[0]);
    // The two directions have separate limits, and the sending side enforces the one for bulk IN.
    // A transfer above it can therefore only be produced with a raw device.
    EXPECT_EQ(EMSGSIZE, device.server.SendBulkIn(Bytes(CDeviceHandle::kMaxTransfer + 1)));

    ASSERT_EQ(0, device.server.SendBulkIn(Pattern(100, 3)));
    std::array<std::uint8_t, 10> small{};
    ASSERT_EQ(0, handle->ReadAsync(small));
    const Completion read = AwaitCompletion(queue);
    // The read completes with an error but still delivers what fits: the first 10 of the 100
    // bytes. Pattern(10, 3) equals the start of Pattern(100, 3) because each byte depends only on
    // the seed and its index.
    EXPECT_EQ(EMSGSIZE, read.error);
    EXPECT_EQ(10u, read.bytes);
    EXPECT_EQ(Pattern(10, 3), Bytes(small.begin(), small.end()));
}

TEST_F(DeviceNodeTest, OneReadAndOneWriteOutstandingAndResultWithoutWaiting)
{
    ASSERT_EQ(0, device.Start());
    auto handle = OpenData();
    Bytes buffer(64);
    std::size_t bytes = 0;
    // Before any transfer has been started there is no result to ask for, which is a different
    // error from one that is still running.
    EXPECT_EQ(EINVAL, handle->Result(Transfer::Read, bytes));
    EXPECT_EQ(EINVAL, handle->Result(Transfer::Write, bytes));

    ASSERT_EQ(0, handle->ReadAsync(buffer));
    // A refused second read must leave the first one untouched. That first read is the one that
    // takes the 33 bytes at the end of the test.
    EXPECT_EQ(EBUSY, handle->ReadAsync(buffer));
    EXPECT_EQ(EINPROGRESS, handle->Result(Transfer::Read, bytes));

    // Holding makes the device stop in its handler after taking a transfer. Waiting for the first
    // transfer ensures that the device is stuck before the second write goes out, otherwise that
    // write could be confirmed too early for the EBUSY check.
    device.HoldBulkOut();
    ASSERT_EQ(0, handle->WriteAsync(Pattern(10, 1)));
    ASSERT_TRUE(device.AwaitBulkOut(1));
    // The first write is confirmed; the device is busy with it and does not read the second.
    ASSERT_EQ(0, handle->Result(Transfer::Write, bytes, kPatience));
    EXPECT_EQ(10u, bytes);
    ASSERT_EQ(0, handle->WriteAsync(Pattern(20, 2)));
    EXPECT_EQ(EBUSY, handle->WriteAsync(Pattern(5, 3)));
    EXPECT_EQ(EINPROGRESS, handle->Result(Transfer::Write, bytes));
    device.Release();
    EXPECT_EQ(0, handle->Result(Transfer::Write, bytes, kPatience));
    EXPECT_EQ(20u, bytes);

    ASSERT_EQ(0, device.server.SendBulkIn(Pattern(33, 4)));
    EXPECT_EQ(0, handle->Result(Transfer::Read, bytes, kPatience));
    EXPECT_EQ(33u, bytes);
}

TEST_F(DeviceNodeTest, QueryHandlesHaveNoBulkTransfers)
{
    ASSERT_EQ(0, device.Start());
    std::unique_ptr<CDeviceHandle> handle;
    ASSERT_EQ(0, CDeviceHandle::Open(device.server.Path(), DeviceAccess::Query, handle));
    Bytes buffer(16);
    EXPECT_EQ(EBADF, handle->ReadAsync(buffer));
    EXPECT_EQ(EBADF, handle->WriteAsync(buffer));
    CCompletionQueue queue;
    // A query handle has no transfers that could complete, so the queue refuses it.
    EXPECT_EQ(EINVAL, queue.Associate(*handle, 1));
}

TEST_F(DeviceNodeTest, HostKeepsReadingWhileTransfersWaitAndFailsAFloodingDevice)
{
    ASSERT_EQ(0, device.Start());
    auto handle = OpenData();
    CCompletionQueue queue;
    ASSERT_EQ(0, queue.Associate(*handle, 1));
    for (std::uint32_t i = 0; i < 256; ++i)
    {
        // Each transfer carries its own number, so the reads below can tell that the oldest comes
        // out first.
        std::array<std::uint8_t, 4> sequence;
        std::memcpy(sequence.data(), &i, 4);
        ASSERT_EQ(0, device.server.SendBulkIn(sequence));
    }
    // With 256 transfers unread the confirmation of a write still gets through.
    ASSERT_EQ(0, handle->WriteAsync(Pattern(10, 1)));
    const Completion written = AwaitCompletion(queue);
    EXPECT_EQ(CompletionKind::Write, written.kind);
    EXPECT_EQ(0, written.error);
    std::array<std::uint8_t, 8> buffer{};
    // Two reads bring the backlog from 256 down to 254, so the three transfers sent next make 257,
    // one more than the host keeps.
    for (std::uint32_t i = 0; i < 2; ++i)
    {
        ASSERT_EQ(0, handle->ReadAsync(buffer));
        const Completion read = AwaitCompletion(queue);
        ASSERT_EQ(4u, read.bytes);
        std::uint32_t sequence;
        std::memcpy(&sequence, buffer.data(), 4);
        EXPECT_EQ(i, sequence);
    }

    // 257 unread: the device is misbehaving and the connection fails.
    for (std::uint32_t i = 0; i < 3; ++i)
    {
        ASSERT_EQ(0, device.server.SendBulkIn(Pattern(4, 2)));
    }
    // With an answer in place, the failure below can only come from the flood and not from an
    // unknown code. The host takes datagrams in order, so it meets the surplus transfer before it
    // could see the answer.
    device.SetAnswer(kDriverName, {0, {'x'}});
    std::array<std::uint8_t, 4> output{};
    std::size_t returned = 0;
    EXPECT_EQ(EPROTO, handle->IoControl(kDriverName, {}, output, returned));
    // The error stays with the handle: later calls report it as well, without a new exchange with
    // the device.
    EXPECT_EQ(EPROTO, handle->WriteAsync(Pattern(10, 1)));
}

// --- Event pipe -----------------------------------------------------------------------------

std::array<std::uint8_t, 16> Record(std::uint32_t sequence)
{
    std::array<std::uint8_t, 16> record{};
    std::memcpy(record.data(), &sequence, 4);
    // A mark in the last byte makes a record that was cut short or shifted compare unequal.
    record[15] = 0xA5;
    return record;
}

Bytes RecordBytes(std::uint32_t sequence)
{
    const auto record = Record(sequence);
    return Bytes(record.begin(), record.end());
}

TEST_F(DeviceNodeTest, EventRecordsQueueBoundedAndSignalTheRegisteredEvent)
{
    ASSERT_EQ(0, device.Start());
    auto handle = OpenData();
    CCompletionQueue queue;
    ASSERT_EQ(0, queue.Associate(*handle, 1));
    // Six more than the 1024 records the host keeps. The oldest are dropped, so the first record
    // read below is 1030 - 1024 = 6.
    constexpr std::uint32_t kSent = 1030;
    for (std::uint32_t i = 0; i < kSent; ++i)
    {
        ASSERT_EQ(0, device.server.SendEvent(Record(i)));
    }
    // Datagrams are taken in order: once this transfer is read, every record before it is queued.
    ASSERT_EQ(0, device.server.SendBulkIn(Bytes{1}));
    Bytes buffer(16);
    ASSERT_EQ(0, handle->ReadAsync(buffer));
    ASSERT_EQ(0, AwaitCompletion(queue).error);

    CWaitableEvent event(EventReset::Auto);
    const std::uintptr_t value = event.Handle();
    std::size_t returned = 0;
    // The input is the event's handle value, passed here as eight bytes. Registration comes after
    // the records have arrived, so it has to signal for what is already queued.
    ASSERT_EQ(0, handle->IoControl(kRegister, {reinterpret_cast<const std::uint8_t*>(&value), 8},
                                   {}, returned));
    CWaitableEvent* events[] = {&event};
    // Starts out of range, so the check for 0 shows that the wait has written it.
    std::size_t index = 9;
    ASSERT_EQ(0, Platform::WaitForAny(events, index)); // signalled at once: records are queued
    EXPECT_EQ(0u, index);

    // Larger than a record, so the returned count must come from the record and not from the
    // buffer.
    std::array<std::uint8_t, 20> record{};
    for (std::uint32_t i = kSent - 1024; i < kSent; ++i)
    {
        ASSERT_EQ(0, handle->IoControl(kReadRecord, {}, record, returned));
        ASSERT_EQ(16u, returned);
        EXPECT_EQ(RecordBytes(i), Bytes(record.begin(), record.begin() + 16));
    }
    // An empty queue is a success with zero bytes, not an error. Callers have to check the count
    // to know when they have read everything.
    EXPECT_EQ(0, handle->IoControl(kReadRecord, {}, record, returned));
    EXPECT_EQ(0u, returned);
    std::array<std::uint8_t, 15> tooSmall{};
    // The queue is empty at this point, so the buffer size is checked before looking for a record.
    EXPECT_EQ(EINVAL, handle->IoControl(kReadRecord, {}, tooSmall, returned));

    // Each new record signals again.
    ASSERT_EQ(0, device.server.SendEvent(Record(77)));
    // The event resets itself when a wait is satisfied, and the first wait used up its signal.
    // This one can only end because of the new record.
    ASSERT_EQ(0, Platform::WaitForAny(events, index));
    ASSERT_EQ(0, handle->IoControl(kReadRecord, {}, record, returned));
    EXPECT_EQ(16u, returned);

    // The same handle in four bytes. Both widths are accepted and name the same event, so this
    // ends the registration made with eight bytes. The second attempt finds nothing registered.
    const std::uint32_t narrow = static_cast<std::uint32_t>(value);
    EXPECT_EQ(0, handle->IoControl(kUnregister, {reinterpret_cast<const std::uint8_t*>(&narrow), 4},
                                   {}, returned));
    EXPECT_EQ(EINVAL,
              handle->IoControl(kUnregister, {reinterpret_cast<const std::uint8_t*>(&narrow), 4},
                                {}, returned));
    EXPECT_TRUE(device.Controls().empty()) << "event-pipe controls reached the device";
}

TEST_F(DeviceNodeTest, RegisteringSomethingThatIsNoEventIsRefused)
{
    ASSERT_EQ(0, device.Start());
    auto handle = OpenData();
    std::size_t returned = 0;
    const std::uint32_t notOpen = 999;
    EXPECT_EQ(EBADF,
              handle->IoControl(kRegister, {reinterpret_cast<const std::uint8_t*>(&notOpen), 4}, {},
                                returned));
#ifdef _WIN32
    const HANDLE semaphore = ::CreateSemaphoreW(nullptr, 0, 1, nullptr);
    const std::uintptr_t notAnEvent = reinterpret_cast<std::uintptr_t>(semaphore);
    EXPECT_EQ(EINVAL,
              handle->IoControl(kRegister, {reinterpret_cast<const std::uint8_t*>(&notAnEvent), 8},
                                {}, returned));
    ::CloseHandle(semaphore);
#else
    const std::uint32_t stdinHandle = 0;
    EXPECT_EQ(EINVAL,
              handle->IoControl(kRegister, {reinterpret_cast<const std::uint8_t*>(&stdinHandle), 4},
                                {}, returned));
#endif
    EXPECT_EQ(EINVAL, handle->IoControl(kRegister, Bytes{1, 2}, {}, returned));
}

// --- Cancel, close, devices that go ---------------------------------------------------------

TEST_F(DeviceNodeTest, CancelEndsPendingTransfersWithEcanceled)
{
    ASSERT_EQ(0, device.Start());
    auto handle = OpenData();
    CCompletionQueue queue;
    ASSERT_EQ(0, queue.Associate(*handle, 3));
    Bytes buffer(64);
    ASSERT_EQ(0, handle->ReadAsync(buffer));
    device.HoldBulkOut();
    ASSERT_EQ(0, handle->WriteAsync(Pattern(8, 1)));
    ASSERT_TRUE(device.AwaitBulkOut(1));
    // The first write is confirmed although the handler is held. It has to be collected here so
    // that a second one may start and stay pending.
    ASSERT_EQ(CompletionKind::Write, AwaitCompletion(queue).kind);
    ASSERT_EQ(0, handle->WriteAsync(Pattern(8, 2))); // not read while the device is busy

    handle->Cancel();
    // The two completions may arrive in either order, so they are sorted by kind.
    std::map<CompletionKind, int> errors;
    for (int i = 0; i < 2; ++i)
    {
        const Completion done = AwaitCompletion(queue);
        EXPECT_EQ(3u, done.key);
        errors[done.kind] = done.error;
    }
    EXPECT_EQ(ECANCELED, errors[CompletionKind::Read]);
    EXPECT_EQ(ECANCELED, errors[CompletionKind::Write]);

    // The cancelled write's late confirmation does not end the next one.
    device.Release();
    // Cancelling ends the write for the host only. The datagram was already sent, so the device
    // still takes it as its second transfer once it is released.
    ASSERT_TRUE(device.AwaitBulkOut(2));
    ASSERT_EQ(0, handle->WriteAsync(Pattern(9, 3)));
    const Completion next = AwaitCompletion(queue);
    EXPECT_EQ(CompletionKind::Write, next.kind);
    EXPECT_EQ(0, next.error);
    // The cancelled write had 8 bytes and this one has 9, so a completion caused by the old
    // confirmation would show in the count.
    EXPECT_EQ(9u, next.bytes);
}

TEST_F(DeviceNodeTest, CancelEndsAWaitingIoControlWithEcanceled)
{
    ASSERT_EQ(0, device.Start());
    device.SetAnswer(kControlTransfer, {CScriptedInstrument::kNoAnswer, {}});
    auto handle = OpenData();
    std::promise<int> control;
    std::jthread caller(
        [&]
        {
            std::array<std::uint8_t, 4> output{};
            std::size_t returned = 0;
            control.set_value(handle->IoControl(kControlTransfer, {}, output, returned));
        });
    // Once the device has the request, the caller is waiting for its answer.
    ASSERT_TRUE(device.AwaitControls(1));
    const auto cancelled = std::chrono::steady_clock::now();
    handle->Cancel();
    caller.join();
    EXPECT_EQ(ECANCELED, control.get_future().get());
    // Well below the 1900 ms that an unanswered control takes at least, so it was the cancel that
    // ended the call and not the time limit.
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::milliseconds(1000));
}

TEST_F(DeviceNodeTest, CloseCancelsAndTheDeviceCanBeOpenedAgainAtOnce)
{
    ASSERT_EQ(0, device.Start());
    auto handle = OpenData();
    CCompletionQueue queue;
    ASSERT_EQ(0, queue.Associate(*handle, 4));
    Bytes buffer(64);
    ASSERT_EQ(0, handle->ReadAsync(buffer));
    handle->Close();
    // The read's completion must still reach the queue after the handle was closed, since whoever
    // owns the buffer waits for it before reusing the memory.
    const Completion closed = AwaitCompletion(queue);
    EXPECT_EQ(CompletionKind::Read, closed.kind);
    EXPECT_EQ(ECANCELED, closed.error);
    EXPECT_EQ(EBADF, handle->ReadAsync(buffer));
    std::size_t returned = 0;
    EXPECT_EQ(EBADF, handle->IoControl(kDriverName, {}, buffer, returned));

    auto again = OpenData();
    ASSERT_NE(nullptr, again);
    // Nothing of the closed handle arrives any more, even when the device sends.
    ASSERT_EQ(0, device.server.SendBulkIn(Bytes{1, 2, 3}));
    // The new handle is not associated with this queue. If the transfer were still credited to the
    // closed one, a completion with key 4 would come ahead of the posted 77.
    queue.Post(77);
    EXPECT_EQ(77u, AwaitCompletion(queue).key);
}

TEST_F(DeviceNodeTest, DeviceThatDiesFailsPendingReadWriteAndIoControlWithEnodev)
{
    CRawDevice raw(m_folder);
    std::unique_ptr<CDeviceHandle> handle;
    ASSERT_EQ(0, raw.Open(handle));
    CCompletionQueue queue;
    ASSERT_EQ(0, queue.Associate(*handle, 2));
    Bytes buffer(64);
    ASSERT_EQ(0, handle->ReadAsync(buffer));
    ASSERT_EQ(0, handle->WriteAsync(Pattern(12, 1)));
    // Taking the write without confirming it keeps it pending. Receiving the control request next
    // proves that the caller has sent it and waits, so the hang-up meets all three operations in
    // progress.
    ASSERT_EQ('W', raw.Receive()[0]);
    std::promise<int> control;
    std::jthread caller(
        [&]
        {
            std::array<std::uint8_t, 4> output{};
            std::size_t returned = 0;
            control.set_value(handle->IoControl(kDriverName, {}, output, returned));
        });
    ASSERT_EQ('C', raw.Receive()[0]);
    raw.Hangup();
    caller.join();
    EXPECT_EQ(ENODEV, control.get_future().get());
    for (int i = 0; i < 2; ++i)
    {
        const Completion done = AwaitCompletion(queue);
        EXPECT_NE(CompletionKind::Posted, done.kind);
        EXPECT_EQ(ENODEV, done.error);
    }
    // Once the loss is known, new transfers are refused in the call itself and produce no
    // completion.
    EXPECT_EQ(ENODEV, handle->ReadAsync(buffer));
    EXPECT_EQ(ENODEV, handle->WriteAsync(buffer));
}

TEST_F(DeviceNodeTest, LeavingDeviceSendsOwedConfirmationsThenGoes)
{
    ASSERT_EQ(0, device.Start());
    const std::string path = device.server.Path();
    auto handle = OpenData();
    CCompletionQueue queue;
    ASSERT_EQ(0, queue.Associate(*handle, 6));
    device.HoldBulkOut();
    device.LeaveOnBulkOut();
    ASSERT_EQ(0, handle->WriteAsync(Pattern(30, 1)));
    ASSERT_TRUE(device.AwaitBulkOut(1));
    ASSERT_EQ(0, AwaitCompletion(queue).error);
    Bytes buffer(64);
    ASSERT_EQ(0, handle->ReadAsync(buffer));
    ASSERT_EQ(0, handle->WriteAsync(Pattern(40, 2)));
    device.Release(); // the handler leaves; the second W is still unread

    std::map<CompletionKind, Completion> done;
    for (int i = 0; i < 2; ++i)
    {
        const Completion completion = AwaitCompletion(queue);
        done[completion.kind] = completion;
    }
    EXPECT_EQ(0, done[CompletionKind::Write].error);
    EXPECT_EQ(40u, done[CompletionKind::Write].bytes);
    EXPECT_EQ(ENODEV, done[CompletionKind::Read].error);
    EXPECT_EQ(1u, device.BulkOut().size()) << "a device that leaves acts on nothing more";
    device.server.Leave(); // waits until the leave, started by the handler, is done
    std::vector<std::string> present;
    ASSERT_EQ(0, Platform::EnumerateDevices(kControlClass, present));
    EXPECT_EQ(std::vector<std::string>(), present);
#ifndef _WIN32
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
#endif
}

TEST_F(DeviceNodeTest, DataReceivedBeforeTheDeviceWentIsStillDelivered)
{
    ASSERT_EQ(0, device.Start());
    auto handle = OpenData();
    CCompletionQueue queue;
    ASSERT_EQ(0, queue.Associate(*handle, 1));
    ASSERT_EQ(0, device.server.SendBulkIn(Pattern(5, 5)));
    // The device is gone before the first read starts. The five bytes must be handed over before
    // the lost connection is reported.
    device.server.Leave();
    Bytes buffer(64);
    ASSERT_EQ(0, handle->ReadAsync(buffer));
    const Completion read = AwaitCompletion(queue);
    EXPECT_EQ(0, read.error);
    EXPECT_EQ(5u, read.bytes);
    // The host learns of the leave from the closed connection in its own time: the next read
    // fails at once or when the hang-up is seen.
    const int error = handle->ReadAsync(buffer);
    // Zero means that the read was accepted and fails through its completion; any other value is
    // the failure itself. Both ways must end in ENODEV.
    EXPECT_EQ(ENODEV, error == 0 ? AwaitCompletion(queue).error : error);
}

TEST_F(DeviceNodeTest, DatagramsThatBreakTheRulesEndTheConnection)
{
    struct Case
    {
        const char* what;
        Bytes datagram;
    };
    Bytes oversized(65601, 'R');
    Bytes tooLargeTransfer(1 + CDeviceHandle::kMaxTransfer + 1, 'R');
    const Case cases[] = {
        {"unknown type", Bytes{'X', 1, 2, 3}},
        {"second hello", Bytes{'H', 0, 0, 0, 0}},
        {"event record of 15 bytes", Bytes(16, 'E')},
        {"write confirmation of 12 bytes", Bytes{'w', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"short control answer header", Bytes{'c', 0, 0, 0}},
        {"transfer over the limit", tooLargeTransfer},
        {"truncated datagram", oversized},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.what);
        CRawDevice raw(m_folder);
        std::unique_ptr<CDeviceHandle> handle;
        ASSERT_EQ(0, raw.Open(handle));
        CCompletionQueue queue;
        ASSERT_EQ(0, queue.Associate(*handle, 1));
        Bytes buffer(CDeviceHandle::kMaxTransfer);
        ASSERT_EQ(0, handle->ReadAsync(buffer));
        raw.Send(test.datagram);
        EXPECT_EQ(EPROTO, AwaitCompletion(queue).error);
        EXPECT_EQ(EPROTO, handle->WriteAsync(buffer));
        handle.reset();
#ifndef _WIN32
        std::filesystem::remove(raw.Path());
#endif
    }
}

// --- Completion queue with several devices --------------------------------------------------

TEST_F(DeviceNodeTest, CompletionsCarryTheirHandlesKeyAndPostWakesTheGetter)
{
    CScriptedInstrument second;
    ASSERT_EQ(0, device.Start());
    ASSERT_EQ(0, second.Start(kControlClass, "U"));
    auto first = OpenData();
    std::unique_ptr<CDeviceHandle> other;
    ASSERT_EQ(0, CDeviceHandle::Open(second.server.Path(), DeviceAccess::Data, other));
    CCompletionQueue queue;
    ASSERT_EQ(0, queue.Associate(*first, 10));
    ASSERT_EQ(0, queue.Associate(*other, 20));
    // A handle belongs to one queue entry only. The refused attempt must not change its key, which
    // is why 20 and not 21 is expected below.
    EXPECT_EQ(EINVAL, queue.Associate(*other, 21));
    Bytes firstBuffer(16);
    Bytes otherBuffer(16);
    ASSERT_EQ(0, first->ReadAsync(firstBuffer));
    ASSERT_EQ(0, other->ReadAsync(otherBuffer));

    // The devices answer in the opposite order to the reads, so a key handed out by order of start
    // would be wrong.
    ASSERT_EQ(0, second.server.SendBulkIn(Bytes{2, 2}));
    Completion done = AwaitCompletion(queue);
    EXPECT_EQ(20u, done.key);
    EXPECT_EQ(CompletionKind::Read, done.kind);
    EXPECT_EQ(2u, done.bytes);
    ASSERT_EQ(0, device.server.SendBulkIn(Bytes{1, 1, 1}));
    done = AwaitCompletion(queue);
    EXPECT_EQ(10u, done.key);
    EXPECT_EQ(3u, done.bytes);

    std::promise<Completion> woken;
    std::jthread getter([&] { woken.set_value(queue.Get()); });
    // The post may come before or after the getter starts to wait. It must be delivered either
    // way, so no synchronisation is needed here.
    queue.Post(99);
    auto result = woken.get_future();
    ASSERT_EQ(std::future_status::ready, result.wait_for(kPatience));
    EXPECT_EQ(99u, result.get().key);
    getter.join();
}

} // namespace
} // namespace Test
