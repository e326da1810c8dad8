#pragma once

// The link's own limit: a bare ping-pong over a SOCK_SEQPACKET socket pair between two processes,
// which the device-node and whole-stack benchmarks are measured against.

#include <benchmark/benchmark.h>
#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace BenchSupport
{

inline void EchoUntilClosed(int fd)
{
    std::vector<std::uint8_t> buffer(64 * 1024);
    for (;;)
    {
        const ssize_t size = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (size <= 0 || ::send(fd, buffer.data(), static_cast<std::size_t>(size), 0) != size)
        {
            return;
        }
    }
}

// Each iteration is one round trip; the rate is what the ratio reporter compares.
inline void CountRoundTrips(benchmark::State& state)
{
    state.counters["round_trips"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

inline void BarePingPong(benchmark::State& state)
{
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
    {
        state.SkipWithError("socketpair failed");
        return;
    }
    const pid_t child = ::fork();
    if (child == 0)
    {
        ::close(pair[0]);
        EchoUntilClosed(pair[1]);
        ::_exit(0);
    }
    ::close(pair[1]);
    std::vector<std::uint8_t> out(size, 0x5A);
    std::vector<std::uint8_t> in(size);
    for (auto _ : state)
    {
        if (::send(pair[0], out.data(), size, 0) != static_cast<ssize_t>(size) ||
            ::recv(pair[0], in.data(), size, 0) != static_cast<ssize_t>(size))
        {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    ::close(pair[0]);
    ::waitpid(child, nullptr, 0);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    CountRoundTrips(state);
}

} // namespace BenchSupport
