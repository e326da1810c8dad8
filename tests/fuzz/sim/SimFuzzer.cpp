// Arbitrary frames from a host against the simulated instrument's request handling: the input is
// a run of bulk OUT transfers (any size up to beyond the largest frame, each taken as it comes or
// with its length and CRC made right so that mutations reach the message readers), sent through
// a real device-node connection to one of three instruments (healthy in its update image with
// the largest frames, one with a fault on every kind of reply, one running its OS with a
// progress-only display). Every request must be handled: an I/O control sent after the frames is
// answered in its turn.
#include "protocol/CRC16.h"
#include "tools/sim/SimInstrument.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using Bytes = std::vector<std::uint8_t>;

// Beyond the largest bulk OUT transfer, so that refused ones are tried too.
constexpr std::size_t kLargestFrame = 65600;

void Require(bool condition)
{
    if (!condition)
        std::abort();
}

Sim::Options Instrument(std::uint32_t image, std::uint32_t frameSize)
{
    Sim::Options options;
    options.flashPath.clear(); // in memory only
    options.seed = Sim::Seed::Compact;
    options.sectors = 8;
    options.sectorSize = 4096;
    options.restartDelay = std::chrono::milliseconds(0);
    options.startImage = image;
    options.maxFrameSize = frameSize;
    return options;
}

Sim::Options WithFaults(std::vector<std::string_view> args)
{
    Sim::CommandLine commandLine;
    std::string error;
    Require(Sim::ParseCommandLine(args, commandLine, error));
    Sim::Options options = Instrument(4, 1024);
    options.replyFaults = commandLine.options.replyFaults;
    options.failedErases = commandLine.options.failedErases;
    options.wrongVersion = commandLine.options.wrongVersion;
    return options;
}

struct Instruments
{
    Instruments()
    {
        char made[] = "/tmp/cendra-fuzz-sim-XXXXXX";
        Require(::mkdtemp(made) != nullptr);
        ::setenv("HARRIK_USB_DIR", made, 1);
        Sim::Options os = Instrument(0, 512);
        os.progressOnly = true;
        os.serial = "OS";
        Sim::Options faulty = WithFaults({"--bad-crc",     "CRpyVersion",    "--bad-length",
                                          "CRpyProtocol",  "--unexpected",   "CRpyVersionSpec",
                                          "--unexpected",  "CAckXfrBegin",   "--fail",
                                          "CAckXfrData=3", "--no-reply",     "CAckErase",
                                          "--bad-crc",     "CAckXfrEnd",     "--silent-display",
                                          "begin",         "--unexpected",   "ui.CAckEnd",
                                          "--fail",        "ui.CRpyInfo=2",  "--fail-erase",
                                          "1=5",           "--wrong-version"});
        faulty.serial = "FAULTY";
        Sim::Options healthy = Instrument(4, 65558);
        healthy.serial = "HEALTHY";
        for (const Sim::Options& options : {healthy, faulty, os})
        {
            auto& sim = all.emplace_back(
                std::make_unique<Sim::CSimInstrument>(options, [](std::string_view) {}));
            Require(sim->Start() == 0);
        }
    }
    std::vector<std::unique_ptr<Sim::CSimInstrument>> all;
};

Instruments* g_instruments = nullptr;

void PutU32(std::uint8_t* at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void Repair(Bytes& frame)
{
    const std::size_t size = frame.size();
    for (int i = 0; i < 4; ++i)
        frame[i] = static_cast<std::uint8_t>(size >> (24 - 8 * i));
    const std::uint16_t crc = Tarn::CCRC16().Compute(frame.data(), size - 2).GetValue();
    frame[size - 2] = static_cast<std::uint8_t>(crc >> 8);
    frame[size - 1] = static_cast<std::uint8_t>(crc);
}

// Back in its own image under a node of its own, after whatever the last input asked for.
std::string Ready(Sim::CSimInstrument& sim)
{
    std::string path = sim.NodePath();
    if (path.empty() || sim.RunningImage() != sim.GetOptions().startImage)
    {
        sim.Stop();
        Require(sim.Start() == 0);
        path = sim.NodePath();
    }
    return path;
}

// A host connection to the node; -1 when it is refused (the instrument is leaving).
int Connect(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    Require(path.size() < sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    std::uint8_t hello[5] = {};
    const timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::recv(fd, hello, sizeof hello, 0) != 5 || hello[0] != 'H' || hello[1] != 0)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    static Instruments instruments;
    g_instruments = &instruments;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    Sim::CSimInstrument& sim = *g_instruments->all[data[0] % g_instruments->all.size()];
    const int fd = Connect(Ready(sim));
    if (fd < 0)
        return 0;

    // Each transfer: a flags byte (bit 0 adds 65,536 to the length, bit 1 repairs the frame),
    // two length bytes, then the frame.
    std::size_t at = 1;
    std::uint32_t tag = 0;
    bool connected = true;
    while (at + 3 <= size && connected)
    {
        const std::uint8_t flags = data[at];
        std::size_t length = (data[at + 1] | data[at + 2] << 8 | (flags & 1u) << 16);
        at += 3;
        length = std::min({length, kLargestFrame, size - at});
        Bytes datagram{'W', 0, 0, 0, 0};
        PutU32(&datagram[1], tag++);
        datagram.insert(datagram.end(), data + at, data + at + length);
        at += length;
        if ((flags & 2u) && length >= 18)
        {
            Bytes frame(datagram.begin() + 5, datagram.end());
            Repair(frame);
            std::copy(frame.begin(), frame.end(), datagram.begin() + 5);
        }
        connected = ::send(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL) >= 0;
    }

    // An I/O control after the frames: its answer comes once every frame has been handled.
    std::uint8_t control[13] = {'C'};
    PutU32(control + 1, 0xFFFFFFFF);
    PutU32(control + 5, 0x2220D0);
    PutU32(control + 9, 8);
    if (connected && ::send(fd, control, sizeof control, MSG_NOSIGNAL) >= 0)
    {
        Bytes answer(kLargestFrame + 16);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;)
        {
            errno = 0;
            const ssize_t got = ::recv(fd, answer.data(), answer.size(), 0);
            if (got <= 0)
            {
                // Only a restart or a refused transfer ends the connection; never the clock.
                Require(errno != EAGAIN && errno != EWOULDBLOCK);
                break;
            }
            Require(answer[0] != 'R' || got - 1 <= 49152);
            if (answer[0] == 'c' && got >= 9 && answer[1] == 0xFF && answer[4] == 0xFF)
                break;
            Require(std::chrono::steady_clock::now() < deadline);
        }
    }
    ::close(fd);
    return 0;
}
