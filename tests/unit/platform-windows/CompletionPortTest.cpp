// What the device handles rely on in the system's overlapped I/O and completion ports, stated on
// a named pipe as the system's own conformance tests do.
#include "PipeDevice.h"
#include "platform/windows/Win32Errors.h"

#include <cerrno>

namespace
{

using Platform::Windows::CUniqueHandle;

// Not zero, so that a key taken from the port differs from the one a fresh Packet starts with.
constexpr ULONG_PTR kKey = 0x5A;

struct Packet
{
    BOOL taken = FALSE;
    DWORD error = 0;
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
};

// When taken is false, overlapped tells two cases apart: set, a failed operation was taken from
// the port and error is its error; null, nothing was taken, as after a timeout.
Packet Take(HANDLE port, DWORD limit = CPipeDevice::kPatienceMs)
{
    Packet packet;
    packet.taken =
        ::GetQueuedCompletionStatus(port, &packet.bytes, &packet.key, &packet.overlapped, limit);
    // Read straight after the call, since any later system call may overwrite the thread's last
    // error.
    packet.error = packet.taken ? ERROR_SUCCESS : ::GetLastError();
    return packet;
}

class CompletionPortTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Without FILE_FLAG_OVERLAPPED the handle could not be tied to a port, and reads would
        // block instead of pending.
        m_client.Reset(::CreateFileW(m_device.Name().c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
        ASSERT_TRUE(m_client);
        // A pipe client starts in byte mode, in which messages run together. In message mode each
        // read ends with one message, as a USB transfer does, and one that is too long gives
        // ERROR_MORE_DATA.
        DWORD mode = PIPE_READMODE_MESSAGE;
        ASSERT_TRUE(::SetNamedPipeHandleState(m_client.Get(), &mode, nullptr, nullptr));
        ASSERT_TRUE(m_port);
        // On success the call returns the port it was given, so the comparison also checks that no
        // new port was made.
        ASSERT_EQ(m_port.Get(), ::CreateIoCompletionPort(m_client.Get(), m_port.Get(), kKey, 0));
    }

    CPipeDevice m_device;
    CUniqueHandle m_client;
    CUniqueHandle m_port{::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0)};
    char m_buffer[64] = {};
    // The system writes to this and to the buffer until the read has ended, so both live in the
    // fixture and not in a helper's scope.
    OVERLAPPED m_read{};
};

TEST_F(CompletionPortTest, AReadWaitsAndItsEndArrivesWithTheKeyAndItsOverlapped)
{
    EXPECT_FALSE(::ReadFile(m_client.Get(), m_buffer, sizeof m_buffer, nullptr, &m_read));
    EXPECT_EQ(DWORD{ERROR_IO_PENDING}, ::GetLastError());
    DWORD bytes = 0;
    // FALSE asks without waiting, which shows that the read is still open before anything is sent.
    EXPECT_FALSE(::GetOverlappedResult(m_client.Get(), &m_read, &bytes, FALSE));
    EXPECT_EQ(DWORD{ERROR_IO_INCOMPLETE}, ::GetLastError());

    m_device.Send("frame");
    const Packet packet = Take(m_port.Get());
    EXPECT_TRUE(packet.taken);
    EXPECT_EQ(kKey, packet.key);
    EXPECT_EQ(&m_read, packet.overlapped);
    EXPECT_EQ(5u, packet.bytes);
    EXPECT_EQ("frame", std::string(m_buffer, 5));
}

TEST_F(CompletionPortTest, CancelIoExEndsAPendingReadWithError995)
{
    ASSERT_FALSE(::ReadFile(m_client.Get(), m_buffer, sizeof m_buffer, nullptr, &m_read));
    // A null OVERLAPPED cancels all the handle's pending operations. The aborted read still queues
    // its packet, so its buffer must be kept until that is taken.
    ASSERT_TRUE(::CancelIoEx(m_client.Get(), nullptr));
    const Packet packet = Take(m_port.Get());
    EXPECT_FALSE(packet.taken);
    EXPECT_EQ(DWORD{ERROR_OPERATION_ABORTED}, packet.error);
    EXPECT_EQ(995u, packet.error);
    EXPECT_EQ(&m_read, packet.overlapped);
    EXPECT_EQ(ECANCELED, Platform::Windows::PortableError(packet.error));
}

TEST_F(CompletionPortTest, ATransferLargerThanTheReadEndsItWithErrorMoreData)
{
    // Room for 4 of the 10 bytes: the read reports an error, yet the 4 bytes are delivered and
    // counted.
    ASSERT_FALSE(::ReadFile(m_client.Get(), m_buffer, 4, nullptr, &m_read));
    m_device.Send("0123456789");
    const Packet packet = Take(m_port.Get());
    EXPECT_FALSE(packet.taken);
    EXPECT_EQ(DWORD{ERROR_MORE_DATA}, packet.error);
    EXPECT_EQ(4u, packet.bytes);
    EXPECT_EQ(EMSGSIZE, Platform::Windows::PortableError(packet.error));
}

TEST_F(CompletionPortTest, AReadThatFindsItsTransferWaitingEndsAtOnceAndStillQueuesItsEnd)
{
    m_device.Send("waiting");
    m_device.Send("0123456789");
    // Success at once does not replace the packet. Code that handled the data here and again at
    // the port would process the same read twice.
    EXPECT_TRUE(::ReadFile(m_client.Get(), m_buffer, sizeof m_buffer, nullptr, &m_read));
    Packet packet = Take(m_port.Get());
    EXPECT_TRUE(packet.taken);
    EXPECT_EQ(7u, packet.bytes);
    // Larger than the buffer: the call fails with ERROR_MORE_DATA, yet the read has ended and
    // the port has its end.
    OVERLAPPED second{};
    EXPECT_FALSE(::ReadFile(m_client.Get(), m_buffer, 4, nullptr, &second));
    EXPECT_EQ(DWORD{ERROR_MORE_DATA}, ::GetLastError());
    packet = Take(m_port.Get());
    EXPECT_EQ(&second, packet.overlapped);
    EXPECT_EQ(DWORD{ERROR_MORE_DATA}, packet.error);
}

TEST_F(CompletionPortTest, TheHolderThatGoesFailsThePendingReadAndTheWrites)
{
    ASSERT_FALSE(::ReadFile(m_client.Get(), m_buffer, sizeof m_buffer, nullptr, &m_read));
    m_device.Disconnect();
    const Packet packet = Take(m_port.Get());
    EXPECT_EQ(&m_read, packet.overlapped);
    EXPECT_EQ(ENODEV, Platform::Windows::PortableError(packet.error));
    OVERLAPPED write{};
    EXPECT_FALSE(::WriteFile(m_client.Get(), "x", 1, nullptr, &write));
    EXPECT_EQ(ENODEV, Platform::Windows::LastError());
}

TEST_F(CompletionPortTest, APostedPacketHasTheKeyAndNoOverlapped)
{
    // Wakes a thread that waits on the port without any I/O. The null OVERLAPPED with taken true
    // sets it apart from a timeout.
    ASSERT_TRUE(::PostQueuedCompletionStatus(m_port.Get(), 0, 42, nullptr));
    const Packet packet = Take(m_port.Get());
    EXPECT_TRUE(packet.taken);
    EXPECT_EQ(42u, packet.key);
    EXPECT_EQ(nullptr, packet.overlapped);
}

// The ends of I/O controls stay out of the port that takes the transfers' ends: the low bit of
// the event in their OVERLAPPED says so.
TEST_F(CompletionPortTest, TheLowBitOfTheEventKeepsAnEndOutOfThePort)
{
    // Ties the pipe's other end to the same port, under the key 0x5B. Without this its writes
    // would never queue there and the test would prove nothing.
    ASSERT_EQ(m_port.Get(), ::CreateIoCompletionPort(m_device.Pipe(), m_port.Get(), kKey + 1, 0));
    const CUniqueHandle ended(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED write{};
    // Handle values leave their low bits unused, so the event is still found with the bit set.
    write.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(ended.Get()) | 1);
    const BOOL done = ::WriteFile(m_device.Pipe(), "x", 1, nullptr, &write);
    ASSERT_TRUE(done || ::GetLastError() == ERROR_IO_PENDING);
    // Shows that the write has ended, so the empty port afterwards is not just a packet still to
    // come.
    EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(ended.Get(), CPipeDevice::kPatienceMs));
    // This wait is meant to run out, hence a limit much shorter than for an expected packet.
    const Packet packet = Take(m_port.Get(), 200);
    EXPECT_FALSE(packet.taken);
    EXPECT_EQ(DWORD{WAIT_TIMEOUT}, packet.error);
    EXPECT_EQ(nullptr, packet.overlapped);
}

} // namespace
