#pragma once

#include "platform/windows/Owned.h"
#include "platform/windows/Text.h"

#include <atomic>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

// A stand-in device for the driver backend: the server end of a message-mode named pipe with one
// instance, so that a transfer keeps its boundaries and a second holder is refused. Its path,
// "\\.\pipe\...", is in the system's device namespace as the driver's interface paths are.
class CPipeDevice
{
public:
    CPipeDevice()
    {
        static std::atomic<unsigned> s_serial{0};
        m_name = L"\\\\.\\pipe\\cendra-device-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                 std::to_wstring(s_serial++);
        m_pipe.Reset(::CreateNamedPipeW(
            m_name.c_str(),
            PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
            PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
            kBufferSize, kBufferSize, 0, nullptr));
        EXPECT_TRUE(m_pipe);
        Listen();
    }

    std::string Path() const { return Platform::Windows::Narrow(m_name); }
    const std::wstring& Name() const { return m_name; }
    HANDLE Pipe() const { return m_pipe.Get(); }

    // Takes the next holder.
    void Listen()
    {
        m_listening = OVERLAPPED{};
        m_listening.hEvent = m_listened.Get();
        if (!::ConnectNamedPipe(m_pipe.Get(), &m_listening))
        {
            const DWORD error = ::GetLastError();
            EXPECT_TRUE(error == ERROR_IO_PENDING || error == ERROR_PIPE_CONNECTED) << error;
        }
    }

    // One transfer to the holder.
    void Send(const std::string& bytes)
    {
        OVERLAPPED overlapped = Fresh();
        DWORD written = 0;
        if (!::WriteFile(m_pipe.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), nullptr,
                         &overlapped))
        {
            ASSERT_EQ(DWORD{ERROR_IO_PENDING}, ::GetLastError());
        }
        ASSERT_TRUE(
            ::GetOverlappedResultEx(m_pipe.Get(), &overlapped, &written, kPatienceMs, FALSE));
        EXPECT_EQ(bytes.size(), written);
    }

    // The next transfer from the holder.
    std::string Receive()
    {
        OVERLAPPED overlapped = Fresh();
        std::string bytes(kBufferSize, '\0');
        DWORD read = 0;
        if (!::ReadFile(m_pipe.Get(), bytes.data(), kBufferSize, nullptr, &overlapped))
        {
            EXPECT_EQ(DWORD{ERROR_IO_PENDING}, ::GetLastError());
        }
        EXPECT_TRUE(::GetOverlappedResultEx(m_pipe.Get(), &overlapped, &read, kPatienceMs, FALSE));
        bytes.resize(read);
        return bytes;
    }

    // The device goes: the holder's pending and later transfers fail.
    void Disconnect() { ::DisconnectNamedPipe(m_pipe.Get()); }

    // The holder has closed; the next one may come.
    void Reconnect()
    {
        Disconnect();
        Listen();
    }

    static constexpr DWORD kPatienceMs = 10000;
    static constexpr DWORD kBufferSize = 128 * 1024;

private:
    OVERLAPPED Fresh()
    {
        ::ResetEvent(m_done.Get());
        OVERLAPPED overlapped{};
        overlapped.hEvent = m_done.Get();
        return overlapped;
    }

    std::wstring m_name;
    Platform::Windows::CUniqueHandle m_pipe;
    Platform::Windows::CUniqueHandle m_listened{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    Platform::Windows::CUniqueHandle m_done{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    OVERLAPPED m_listening{};
};
