// Whatever a device may send, against the host's end of a device-node connection: the real
// CDeviceHandle connects to a node served here, and the input is a script of datagrams from the
// device (any type, any size up to the largest the host can receive and beyond, in any order)
// mixed with the host's own requests (reads, writes, I/O controls, event records, cancels). The
// host must neither crash nor hang: a read never reports more than its buffer holds, and once the
// device hangs up every transfer still outstanding ends.
#include "platform/DeviceHandle.h"
#include "platform/WaitableEvent.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <linux/sockios.h>
#include <memory>
#include <span>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using Platform::CDeviceHandle;
using Platform::Transfer;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kReadEventRecord = 0x22200C;
constexpr std::uint32_t kRegisterEvent = 0x222000;
constexpr std::uint32_t kUnregisterEvent = 0x222004;
// Larger than anything the host accepts, so that truncation is tried too.
constexpr std::size_t kLargestDatagram = 65600 + 64;
constexpr std::size_t kLargestWrite = 65558 + 64;

void Require(bool condition)
{
    if (!condition)
        std::abort();
}

// The node that the host connects to, made once for the whole run.
struct Node
{
    Node()
    {
        char made[] = "/tmp/cendra-fuzz-node-XXXXXX";
        Require(::mkdtemp(made) != nullptr);
        path = std::string(made) + "/FUZZ.1#{CB3ED981-6125-4047-BC2A-292E370CC89A}";
        listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        Require(path.size() < sizeof address.sun_path);
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        Require(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0);
        Require(::listen(listener, 4) == 0);
    }
    std::string path;
    int listener = -1;
    Platform::CWaitableEvent event{Platform::EventReset::Auto};
};

Node* g_node = nullptr;

// Reads the input front to back; missing bytes read as 0.
class CScript
{
public:
    CScript(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

    bool AtEnd() const { return m_at >= m_size; }
    std::uint8_t Byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    std::uint32_t U16() { return Byte() | static_cast<std::uint32_t>(Byte()) << 8; }
    Bytes Take(std::size_t count)
    {
        count = std::min(count, m_size - std::min(m_at, m_size));
        Bytes bytes(m_data + m_at, m_data + m_at + count);
        m_at += count;
        return bytes;
    }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
};

void PutU32(std::uint8_t* at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t GetU32(const std::uint8_t* at)
{
    return at[0] | at[1] << 8 | at[2] << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

// The device's end of one connection.
class CDevice
{
public:
    explicit CDevice(int fd) : m_fd(fd) {}
    ~CDevice() { HangUp(); }

    void HangUp()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    // Sends one datagram and waits, briefly, until the host has taken it, so that the order of
    // the script is the order in which the host sees things.
    void Send(const Bytes& datagram)
    {
        if (datagram.empty())
            return;
        if (::send(m_fd, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0)
            return; // the host is not reading (too much waits) or has failed the connection
        Settle();
    }

    void Settle()
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
        int queued = 0;
        while (::ioctl(m_fd, SIOCOUTQ, &queued) == 0 && queued > 0 &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::microseconds(20));
    }

    // Takes what the host sent; remembers the tag of the last request.
    void Drain()
    {
        Bytes buffer(kLargestDatagram);
        for (;;)
        {
            const ssize_t size = ::recv(m_fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (size <= 0)
                return;
            if (size >= 5)
                lastTag = GetU32(&buffer[1]);
        }
    }

    // Waits for the host's next I/O control until the asker has given up.
    bool AwaitControl(Bytes& datagram, const std::atomic<bool>& askerDone)
    {
        datagram.resize(kLargestDatagram);
        while (!askerDone)
        {
            const ssize_t size = ::recv(m_fd, datagram.data(), datagram.size(), MSG_DONTWAIT);
            if (size >= 13 && datagram[0] == 'C')
            {
                datagram.resize(static_cast<std::size_t>(size));
                return true;
            }
            if (size <= 0)
                std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        return false;
    }

    std::uint32_t lastTag = 0;

private:
    int m_fd;
};

// A datagram of the script. Flags: bit 0 adds 65,536 to its length, bits 1 to 3 pick its type
// byte from a short list when typed, bit 4 gives it the tag of the host's last request.
Bytes MakeDatagram(CScript& script, bool typed, std::uint8_t flags, std::uint32_t lastTag)
{
    static constexpr std::uint8_t kTypes[] = {'R', 'w', 'c', 'E', 'H', 'W', 'C', 'r'};
    const std::size_t length =
        std::min<std::size_t>(script.U16() | (flags & 1u) << 16, kLargestDatagram);
    Bytes datagram = script.Take(length);
    if (datagram.empty())
        return datagram;
    if (typed)
        datagram[0] = kTypes[(flags >> 1) & 7u];
    if ((flags & 0x10u) && datagram.size() >= 5)
        PutU32(&datagram[1], lastTag);
    return datagram;
}

struct Host
{
    std::unique_ptr<CDeviceHandle> handle;
    Bytes readBuffer;
    bool reading = false;
    bool writing = false;
};

void CheckRead(Host& host, std::chrono::milliseconds wait)
{
    if (!host.reading)
        return;
    std::size_t bytes = 0;
    const int error = host.handle->Result(Transfer::Read, bytes, wait);
    if (error == EINPROGRESS)
        return;
    Require(bytes <= host.readBuffer.size());
    Require(error == 0 || bytes == 0 || error == EMSGSIZE);
    host.reading = false;
}

void CheckWrite(Host& host, std::chrono::milliseconds wait)
{
    if (!host.writing)
        return;
    std::size_t bytes = 0;
    if (host.handle->Result(Transfer::Write, bytes, wait) != EINPROGRESS)
        host.writing = false;
}

// One I/O control that the device answers: the host asks from a thread of its own, the device
// echoes the tag with the script's status and bytes.
void AskDevice(Host& host, CDevice& device, CScript& script)
{
    const std::size_t outputSize = script.U16();
    const std::uint32_t status = script.Byte() % 4 == 0 ? script.Byte() : 0;
    Bytes answer = script.Take(script.U16());
    Bytes output(outputSize);
    std::size_t returned = 0;
    int error = 0;
    std::atomic<bool> done{false};
    std::thread asker(
        [&]
        {
            error = host.handle->IoControl(0x2220C4, {}, output, returned);
            done = true;
        });
    Bytes request;
    const bool asked = device.AwaitControl(request, done);
    if (asked)
    {
        Bytes reply(9);
        reply[0] = 'c';
        PutU32(&reply[1], GetU32(&request[1]));
        PutU32(&reply[5], status);
        reply.insert(reply.end(), answer.begin(), answer.end());
        device.Send(reply);
    }
    asker.join();
    Require(returned <= output.size());
    Require(error != 0 || returned == std::min(answer.size(), output.size()) || !asked);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    static Node node;
    g_node = &node;
    // One connection held for the whole run keeps the host's driver thread alive between inputs,
    // as in the program, where the USB side holds its devices for long.
    static std::unique_ptr<CDeviceHandle> keeper;
    std::thread opener(
        [] { CDeviceHandle::Open(g_node->path, Platform::DeviceAccess::Query, keeper); });
    static const int device = ::accept4(g_node->listener, nullptr, nullptr, SOCK_CLOEXEC);
    const std::uint8_t hello[5] = {'H', 0, 0, 0, 0};
    Require(::send(device, hello, sizeof hello, MSG_NOSIGNAL) == sizeof hello);
    opener.join();
    Require(keeper != nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    CScript script(data, size);
    Host host;

    // The host opens while the device takes the connection and sends its first datagram: a
    // granted hello, a hello with another status, or anything at all.
    const std::uint8_t first = script.Byte();
    int opened = -1;
    std::thread opener(
        [&]
        { opened = CDeviceHandle::Open(g_node->path, Platform::DeviceAccess::Data, host.handle); });
    CDevice device(::accept4(g_node->listener, nullptr, nullptr, SOCK_CLOEXEC));
    Bytes hello{'H', 0, 0, 0, 0};
    if (first >= 0xF0)
        hello = MakeDatagram(script, (first & 8u) != 0, first & 7u, 0);
    else if (first >= 0xC0)
        hello[1] = script.Byte();
    if (hello.empty())
        device.HangUp();
    else
        device.Send(hello);
    opener.join();
    if (opened != 0)
    {
        Require(!host.handle);
        return 0;
    }

    while (!script.AtEnd())
    {
        const std::uint8_t op = script.Byte();
        const std::uint8_t flags = op >> 3;
        device.Drain();
        switch (op & 7u)
        {
        case 0:
        case 1:
            device.Send(MakeDatagram(script, (op & 1u) != 0, flags, device.lastTag));
            break;
        case 2:
            if (!host.reading)
            {
                host.readBuffer.assign(
                    flags & 1u ? (flags >> 1) * 97 + 1 : CDeviceHandle::kMaxTransfer, 0);
                const int error = host.handle->ReadAsync(host.readBuffer);
                host.reading = error == 0;
            }
            break;
        case 3:
            if (!host.writing)
            {
                const std::size_t length =
                    std::min<std::size_t>(script.U16() | (flags & 1u) << 16, kLargestWrite);
                const int error = host.handle->WriteAsync(Bytes(length, flags));
                host.writing = error == 0;
            }
            break;
        case 4:
        {
            std::uint8_t record[16];
            std::size_t returned = 0;
            const std::uintptr_t handle = g_node->event.Handle();
            std::uint8_t input[8];
            std::memcpy(input, &handle, sizeof input);
            const std::uint32_t code = flags % 3 == 0   ? kReadEventRecord
                                       : flags % 3 == 1 ? kRegisterEvent
                                                        : kUnregisterEvent;
            const int error = host.handle->IoControl(
                code, code == kReadEventRecord ? std::span<const std::uint8_t>() : input, record,
                returned);
            Require(returned == 0 || (error == 0 && returned == 16));
            break;
        }
        case 5:
            host.handle->Cancel();
            break;
        case 6:
            AskDevice(host, device, script);
            break;
        default:
            CheckRead(host, std::chrono::milliseconds(0));
            CheckWrite(host, std::chrono::milliseconds(0));
            break;
        }
    }

    // Once the device has gone, nothing may stay outstanding.
    device.HangUp();
    CheckRead(host, std::chrono::milliseconds(2000));
    CheckWrite(host, std::chrono::milliseconds(2000));
    Require(!host.reading && !host.writing);
    host.handle.reset();
    return 0;
}
