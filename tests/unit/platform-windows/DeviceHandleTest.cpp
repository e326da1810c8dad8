// The device handle of the driver backend, served by a named pipe that stands in for the maker's
// driver (PipeDevice.h): what the USB manager relies on, through CreateFileW, ReadFile/WriteFile,
// the completion port and its thread, CancelIoEx and DeviceIoControl. The handle opens the pipe as
// it opens the driver's devices, in the pipe's byte mode: how the driver keeps the boundaries of
// its transfers, and cuts one that is larger than the read, a pipe opened so cannot show.
#include "platform/DeviceHandle.h"

#include "PipeDevice.h"
#include "platform/CompletionQueue.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <set>

namespace
{

using Platform::CCompletionQueue;
using Platform::CDeviceHandle;
using Platform::Completion;
using Platform::CompletionKind;
using Platform::DeviceAccess;
using Platform::Transfer;

constexpr auto kPatience = std::chrono::seconds(10);
constexpr std::uintptr_t kKey = 7;

// The completions that a queue's handler is given, and the threads that give them.
class CRecorder
{
public:
    explicit CRecorder(CCompletionQueue& queue) : m_queue(queue)
    {
        queue.SetHandler(
            [this](const Completion& completion)
            {
                std::lock_guard lock(m_mutex);
                m_completions.push_back(completion);
                m_threads.insert(::GetCurrentThreadId());
                m_changed.notify_all();
            });
    }
    ~CRecorder() { m_queue.SetHandler({}); }

    // The next completion, or one of kind Posted with key 0 when none comes in time.
    Completion Next()
    {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, kPatience, [this] { return !m_completions.empty(); }))
        {
            ADD_FAILURE() << "no completion";
            return Completion{};
        }
        const Completion next = m_completions.front();
        m_completions.pop_front();
        return next;
    }

    std::set<DWORD> Threads()
    {
        std::lock_guard lock(m_mutex);
        return m_threads;
    }

private:
    CCompletionQueue& m_queue;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Completion> m_completions;
    std::set<DWORD> m_threads;
};

void ExpectCompletion(const Completion& completion, CompletionKind kind, int error,
                      std::size_t bytes)
{
    EXPECT_EQ(kKey, completion.key);
    EXPECT_EQ(kind, completion.kind);
    EXPECT_EQ(error, completion.error);
    EXPECT_EQ(bytes, completion.bytes);
}

class DeviceHandleTest : public ::testing::Test
{
protected:
    // A data handle of the device, associated with the queue.
    std::unique_ptr<CDeviceHandle> OpenData()
    {
        std::unique_ptr<CDeviceHandle> handle;
        EXPECT_EQ(0, CDeviceHandle::Open(m_device.Path(), DeviceAccess::Data, handle));
        if (handle)
        {
            EXPECT_EQ(0, m_queue.Associate(*handle, kKey));
        }
        return handle;
    }

    std::string Read(std::size_t bytes) const
    {
        return std::string(reinterpret_cast<const char*>(m_buffer.data()), bytes);
    }

    CPipeDevice m_device;
    CCompletionQueue m_queue;
    std::vector<std::uint8_t> m_buffer = std::vector<std::uint8_t>(CDeviceHandle::kMaxTransfer);
};

TEST_F(DeviceHandleTest, WhatCannotBeOpened)
{
    struct Case
    {
        const char* what;
        std::string path;
        int error;
    };
    const Case cases[] = {
        {"no such pipe", "\\\\.\\pipe\\cendra-missing-device", ENOENT},
        {"no such interface", "\\\\?\\root#cendratest#9999#{cb3ed981-6125-4047-bc2a-292e370cc89a}",
         ENOENT},
        {"a path that names no device", "C:\\windows\\win.ini", ENOENT},
        {"a relative path", "device", ENOENT},
        {"a path of the other platform", "/run/user/0/harrik-usb/a#{CLASS}", ENOENT},
        {"an empty path", "", ENOENT},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.what);
        for (const DeviceAccess access : {DeviceAccess::Query, DeviceAccess::Data})
        {
            std::unique_ptr<CDeviceHandle> handle;
            EXPECT_EQ(test.error, CDeviceHandle::Open(test.path, access, handle));
            EXPECT_EQ(nullptr, handle);
        }
    }
}

TEST_F(DeviceHandleTest, WhileOneHandleHoldsTheDeviceEveryOtherOpenIsRefused)
{
    auto holder = OpenData();
    ASSERT_TRUE(holder);
    for (const DeviceAccess access : {DeviceAccess::Query, DeviceAccess::Data})
    {
        std::unique_ptr<CDeviceHandle> second;
        EXPECT_EQ(EACCES, CDeviceHandle::Open(m_device.Path(), access, second));
        EXPECT_EQ(nullptr, second);
    }
    holder->Close();
    m_device.Reconnect();
    std::unique_ptr<CDeviceHandle> next;
    EXPECT_EQ(0, CDeviceHandle::Open(m_device.Path(), DeviceAccess::Query, next));
}

TEST_F(DeviceHandleTest, AQueryHandleDoesIoControlsOnly)
{
    std::unique_ptr<CDeviceHandle> handle;
    ASSERT_EQ(0, CDeviceHandle::Open(m_device.Path(), DeviceAccess::Query, handle));
    EXPECT_EQ(EBADF, handle->ReadAsync(m_buffer));
    EXPECT_EQ(EBADF, handle->WriteAsync(m_buffer));
    EXPECT_EQ(EINVAL, m_queue.Associate(*handle, kKey));
    std::size_t bytes = 0;
    EXPECT_EQ(EINVAL, handle->Result(Transfer::Read, bytes));
}

// A pipe knows none of the driver's I/O controls: the answer is the one for an I/O control that
// the device does not know, in either mode.
TEST_F(DeviceHandleTest, AnIoControlTheDeviceDoesNotKnowIsRefused)
{
    for (const DeviceAccess access : {DeviceAccess::Query, DeviceAccess::Data})
    {
        std::unique_ptr<CDeviceHandle> handle;
        ASSERT_EQ(0, CDeviceHandle::Open(m_device.Path(), access, handle));
        std::uint8_t name[254];
        std::size_t returned = 99;
        EXPECT_EQ(EINVAL,
                  handle->IoControl(Platform::DriverControl::kDriverName, {}, name, returned));
        EXPECT_EQ(0u, returned);
        handle->Close();
        m_device.Reconnect();
    }
}

TEST_F(DeviceHandleTest, AReadEndsWithOneTransferOfTheDeviceOnThePortsThread)
{
    CRecorder recorder(m_queue);
    auto handle = OpenData();
    ASSERT_TRUE(handle);
    std::size_t bytes = 0;
    EXPECT_EQ(EINVAL, handle->Result(Transfer::Read, bytes));
    EXPECT_EQ(EINVAL, handle->Result(Transfer::Write, bytes));

    ASSERT_EQ(0, handle->ReadAsync(m_buffer));
    EXPECT_EQ(EINPROGRESS, handle->Result(Transfer::Read, bytes));
    EXPECT_EQ(EBUSY, handle->ReadAsync(m_buffer));
    m_device.Send("frame-1");
    ExpectCompletion(recorder.Next(), CompletionKind::Read, 0, 7);
    EXPECT_EQ("frame-1", Read(7));
    EXPECT_EQ(0, handle->Result(Transfer::Read, bytes));
    EXPECT_EQ(7u, bytes);
    EXPECT_EQ(0u, recorder.Threads().count(::GetCurrentThreadId()));
}

// The system ends such a read inside ReadFile, and the port still has its end.
TEST_F(DeviceHandleTest, AReadThatFindsATransferWaitingEndsAtOnceAndIsReportedAsAnyOther)
{
    CRecorder recorder(m_queue);
    auto handle = OpenData();
    ASSERT_TRUE(handle);
    m_device.Send("waiting");
    ASSERT_EQ(0, handle->ReadAsync(m_buffer));
    ExpectCompletion(recorder.Next(), CompletionKind::Read, 0, 7);
    EXPECT_EQ("waiting", Read(7));
    std::size_t bytes = 0;
    EXPECT_EQ(0, handle->Result(Transfer::Read, bytes));
    EXPECT_EQ(7u, bytes);
}

TEST_F(DeviceHandleTest, AWriteSendsACopyAndEndsWhenTheDeviceHasTheTransfer)
{
    CRecorder recorder(m_queue);
    auto handle = OpenData();
    ASSERT_TRUE(handle);
    std::vector<std::uint8_t> data = {'w', 'r', 'i', 't', 'e'};
    ASSERT_EQ(0, handle->WriteAsync(data));
    data.assign(data.size(), 'x'); // the caller's bytes may be reused at once
    std::size_t bytes = 0;
    EXPECT_EQ(0, handle->Result(Transfer::Write, bytes, kPatience));
    EXPECT_EQ(5u, bytes);
    ExpectCompletion(recorder.Next(), CompletionKind::Write, 0, 5);
    EXPECT_EQ("write", m_device.Receive());

    const std::vector<std::uint8_t> largest(CDeviceHandle::kMaxWriteTransfer, 0x5A);
    ASSERT_EQ(0, handle->WriteAsync(largest));
    ExpectCompletion(recorder.Next(), CompletionKind::Write, 0, largest.size());
    EXPECT_EQ(largest.size(), m_device.Receive().size());
}

TEST_F(DeviceHandleTest, TransfersRefusedAtOnceStartNothing)
{
    CRecorder recorder(m_queue);
    auto handle = OpenData();
    ASSERT_TRUE(handle);
    const std::vector<std::uint8_t> tooLarge(CDeviceHandle::kMaxWriteTransfer + 1);
    EXPECT_EQ(EMSGSIZE, handle->WriteAsync(tooLarge));
    EXPECT_EQ(EINVAL, handle->ReadAsync({}));
    std::size_t bytes = 0;
    EXPECT_EQ(EINVAL, handle->Result(Transfer::Write, bytes));
    EXPECT_EQ(EINVAL, handle->Result(Transfer::Read, bytes));
    m_queue.Post(99);
    const Completion next = recorder.Next();
    EXPECT_EQ(CompletionKind::Posted, next.kind);
    EXPECT_EQ(99u, next.key);
}

TEST_F(DeviceHandleTest, CancelEndsThePendingReadWithECanceledAndTheHandleGoesOn)
{
    CRecorder recorder(m_queue);
    auto handle = OpenData();
    ASSERT_TRUE(handle);
    ASSERT_EQ(0, handle->ReadAsync(m_buffer));
    handle->Cancel();
    std::size_t bytes = 99;
    EXPECT_EQ(ECANCELED, handle->Result(Transfer::Read, bytes));
    EXPECT_EQ(0u, bytes);
    ExpectCompletion(recorder.Next(), CompletionKind::Read, ECANCELED, 0);

    ASSERT_EQ(0, handle->ReadAsync(m_buffer));
    m_device.Send("after");
    ExpectCompletion(recorder.Next(), CompletionKind::Read, 0, 5);
    EXPECT_EQ("after", Read(5));
}

TEST_F(DeviceHandleTest, CloseEndsThePendingReadOnceAndNothingComesAfter)
{
    CRecorder recorder(m_queue);
    auto handle = OpenData();
    ASSERT_TRUE(handle);
    ASSERT_EQ(0, handle->ReadAsync(m_buffer));
    handle->Close();
    // Ends inside Close reach the handler with the next completion handed on.
    m_queue.Post(99);
    ExpectCompletion(recorder.Next(), CompletionKind::Read, ECANCELED, 0);
    const Completion posted = recorder.Next();
    EXPECT_EQ(CompletionKind::Posted, posted.kind);
    EXPECT_EQ(99u, posted.key);
    m_queue.Post(100);
    EXPECT_EQ(100u, recorder.Next().key);

    std::size_t bytes = 0;
    std::size_t returned = 0;
    EXPECT_EQ(EBADF, handle->ReadAsync(m_buffer));
    EXPECT_EQ(EBADF, handle->WriteAsync(m_buffer));
    EXPECT_EQ(EBADF, handle->Result(Transfer::Read, bytes));
    EXPECT_EQ(EBADF,
              handle->IoControl(Platform::DriverControl::kDriverName, {}, m_buffer, returned));
    EXPECT_EQ(EBADF, m_queue.Associate(*handle, kKey));
    handle->Cancel();
    handle->Close();
}

TEST_F(DeviceHandleTest, ADeviceThatGoesEndsThePendingReadWithENoDevAndRefusesWrites)
{
    CRecorder recorder(m_queue);
    auto handle = OpenData();
    ASSERT_TRUE(handle);
    ASSERT_EQ(0, handle->ReadAsync(m_buffer));
    m_device.Disconnect();
    ExpectCompletion(recorder.Next(), CompletionKind::Read, ENODEV, 0);
    EXPECT_EQ(ENODEV, handle->WriteAsync(m_buffer));
    EXPECT_EQ(ENODEV, handle->ReadAsync(m_buffer));
}

TEST_F(DeviceHandleTest, AHandleAssociatesOnceWithOneQueue)
{
    auto handle = OpenData();
    ASSERT_TRUE(handle);
    EXPECT_EQ(EINVAL, m_queue.Associate(*handle, kKey));
    CCompletionQueue other;
    EXPECT_EQ(EINVAL, other.Associate(*handle, kKey));
}

TEST_F(DeviceHandleTest, WithoutHandlerTheEndsWaitForGetInTheOrderTheyCame)
{
    auto handle = OpenData();
    ASSERT_TRUE(handle);
    ASSERT_EQ(0, handle->ReadAsync(m_buffer));
    m_device.Send("one");
    std::size_t bytes = 0;
    ASSERT_EQ(0, handle->Result(Transfer::Read, bytes, kPatience));
    m_queue.Post(5);
    auto next = std::async(std::launch::async, [this] { return m_queue.Get(); });
    ASSERT_EQ(std::future_status::ready, next.wait_for(kPatience));
    ExpectCompletion(next.get(), CompletionKind::Read, 0, 3);
    next = std::async(std::launch::async, [this] { return m_queue.Get(); });
    ASSERT_EQ(std::future_status::ready, next.wait_for(kPatience));
    EXPECT_EQ(5u, next.get().key);
}

// Once the queue has gone the port's packets go nowhere, and the handle's transfers still end.
TEST_F(DeviceHandleTest, AHandleOutlivesItsQueue)
{
    std::unique_ptr<CDeviceHandle> handle;
    ASSERT_EQ(0, CDeviceHandle::Open(m_device.Path(), DeviceAccess::Data, handle));
    {
        CCompletionQueue queue;
        ASSERT_EQ(0, queue.Associate(*handle, kKey));
        ASSERT_EQ(0, handle->ReadAsync(m_buffer));
    }
    for (const std::string expected : {"one", "two"})
    {
        m_device.Send(expected);
        std::size_t bytes = 0;
        ASSERT_EQ(0, handle->Result(Transfer::Read, bytes, kPatience));
        EXPECT_EQ(expected, Read(bytes));
        ASSERT_EQ(0, handle->ReadAsync(m_buffer));
    }
    handle->Close();
}

} // namespace
