// The hidden window: WM_DEVICECHANGE and WM_POWERBROADCAST reach it from another process, and each
// reaches the caller as the device-change watch and the power notices promise. Under Wine the
// system itself sends neither, so the test sends them as another program (or the system) would.
#include "HelperProcess.h"
#include "platform/DeviceChangeWatch.h"
#include "platform/PowerNotices.h"
#include "platform/windows/Text.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <dbt.h>
#include <deque>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <vector>

namespace
{

using Platform::CDeviceChangeWatch;
using Platform::CPowerNotices;
using Platform::DeviceChange;
using Platform::PowerChange;

constexpr auto kPatience = std::chrono::seconds(10);

// What callbacks were given, in order, and on which threads.
template <typename Notice>
class CNotices
{
public:
    void Add(const Notice& notice)
    {
        std::lock_guard lock(m_mutex);
        m_notices.push_back(notice);
        m_threads.push_back(::GetCurrentThreadId());
        m_changed.notify_all();
    }

    std::optional<Notice> Next()
    {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, kPatience, [this] { return !m_notices.empty(); }))
        {
            return std::nullopt;
        }
        const Notice next = m_notices.front();
        m_notices.pop_front();
        return next;
    }

    bool Empty()
    {
        std::lock_guard lock(m_mutex);
        return m_notices.empty();
    }

    std::vector<DWORD> Threads()
    {
        std::lock_guard lock(m_mutex);
        return m_threads;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Notice> m_notices;
    std::vector<DWORD> m_threads;
};

// The hidden windows of the class that belong to this process.
std::vector<HWND> OwnNoticeWindows()
{
    std::vector<HWND> found;
    HWND window = nullptr;
    while ((window = ::FindWindowExW(nullptr, window, L"USBEventWindow", nullptr)))
    {
        DWORD process = 0;
        ::GetWindowThreadProcessId(window, &process);
        if (process == ::GetCurrentProcessId())
        {
            found.push_back(window);
        }
    }
    return found;
}

// Posts the message to the window from another process.
int PostFromElsewhere(HWND window, UINT message, WPARAM wParam)
{
    return RunHelper(L"post " + std::to_wstring(reinterpret_cast<ULONG_PTR>(window)) + L" " +
                     std::to_wstring(message) + L" " + std::to_wstring(wParam) + L" 0");
}

class NoticeWindowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, m_watch.Start());
        ASSERT_TRUE(m_power.Start());
        const std::vector<HWND> windows = OwnNoticeWindows();
        ASSERT_EQ(1u, windows.size()) << "the watch and the power notices share one window";
        m_window = windows.front();
    }

    CNotices<DeviceChange> m_changes;
    CNotices<PowerChange> m_powerChanges;
    CDeviceChangeWatch m_watch{[this](const DeviceChange& change) { m_changes.Add(change); }};
    CPowerNotices m_power{[this](PowerChange change) { m_powerChanges.Add(change); }};
    HWND m_window = nullptr;
};

TEST_F(NoticeWindowTest, TheWindowIsAHiddenTopLevelWindowOfItsClass)
{
    wchar_t title[16] = {};
    ::GetWindowTextW(m_window, title, 16);
    EXPECT_STREQ(L"NULL", title);
    EXPECT_FALSE(::IsWindowVisible(m_window));
    EXPECT_EQ(nullptr, ::GetParent(m_window));
    const LONG_PTR style = ::GetWindowLongPtrW(m_window, GWL_STYLE);
    EXPECT_EQ(WS_OVERLAPPEDWINDOW, style & WS_OVERLAPPEDWINDOW);
    RECT frame{};
    ::GetWindowRect(m_window, &frame);
    EXPECT_EQ(200, frame.right - frame.left);
    EXPECT_EQ(150, frame.bottom - frame.top);
    EXPECT_NE(::GetCurrentThreadId(), ::GetWindowThreadProcessId(m_window, nullptr));
}

TEST_F(NoticeWindowTest, ADeviceChangeFromAnotherProgramIsOneNoticeOfAnUnknownChange)
{
    ASSERT_EQ(0, PostFromElsewhere(m_window, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED));
    const auto change = m_changes.Next();
    ASSERT_TRUE(change.has_value());
    EXPECT_EQ(DeviceChange::Kind::Unknown, change->kind);
    EXPECT_TRUE(change->path.empty());
    // One that would describe a device carries a pointer, which the system refuses to post: the
    // only notices another program can post are those without description.
    EXPECT_EQ(102, PostFromElsewhere(m_window, WM_DEVICECHANGE, DBT_DEVICEARRIVAL));
    ASSERT_EQ(0, PostFromElsewhere(m_window, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED));
    ASSERT_TRUE(m_changes.Next().has_value());
    // The window's own thread calls back, not the caller's.
    EXPECT_EQ(std::vector<DWORD>(2, ::GetWindowThreadProcessId(m_window, nullptr)),
              m_changes.Threads());
    EXPECT_TRUE(m_changes.Empty());
    EXPECT_TRUE(m_powerChanges.Empty());
}

TEST_F(NoticeWindowTest, ABroadcastToEveryWindowReachesItToo)
{
    ASSERT_EQ(0, RunHelper(L"broadcast " + std::to_wstring(WM_DEVICECHANGE) + L" " +
                           std::to_wstring(DBT_DEVNODES_CHANGED)));
    const auto change = m_changes.Next();
    ASSERT_TRUE(change.has_value());
    EXPECT_EQ(DeviceChange::Kind::Unknown, change->kind);
}

// The system describes the interface that arrives or goes; the notice names its path.
TEST_F(NoticeWindowTest, TheSystemsDescriptionOfAnInterfaceGivesItsArrivalAndRemoval)
{
    const std::wstring path = L"\\\\?\\usb#vid_c3da&pid_002e#0042#{cb3ed981-6125-4047-bc2a-"
                              L"292e370cc89a}";
    std::vector<std::byte> buffer(offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) +
                                  (path.size() + 1) * sizeof(wchar_t));
    auto* description = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(buffer.data());
    description->dbcc_size = static_cast<DWORD>(buffer.size());
    description->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    path.copy(description->dbcc_name, path.size());
    description->dbcc_name[path.size()] = L'\0';
    const auto data = reinterpret_cast<LPARAM>(description);
    EXPECT_EQ(TRUE, ::SendMessageW(m_window, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, data));
    EXPECT_EQ(TRUE, ::SendMessageW(m_window, WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, data));
    for (const DeviceChange::Kind kind : {DeviceChange::Kind::Arrival, DeviceChange::Kind::Removal})
    {
        const auto change = m_changes.Next();
        ASSERT_TRUE(change.has_value());
        EXPECT_EQ(kind, change->kind);
        EXPECT_EQ(Platform::Windows::Narrow(path), change->path);
    }
}

TEST_F(NoticeWindowTest, SuspendAndResumeReachThePowerNotices)
{
    ASSERT_EQ(0, PostFromElsewhere(m_window, WM_POWERBROADCAST, PBT_APMSUSPEND));
    ASSERT_EQ(0, PostFromElsewhere(m_window, WM_POWERBROADCAST, PBT_APMPOWERSTATUSCHANGE));
    ASSERT_EQ(0, PostFromElsewhere(m_window, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC));
    EXPECT_EQ(PowerChange::Suspending, m_powerChanges.Next());
    EXPECT_EQ(PowerChange::Resumed, m_powerChanges.Next());
    // The status change in between said nothing of a suspend: one more notice would be a fault.
    ASSERT_EQ(0, PostFromElsewhere(m_window, WM_POWERBROADCAST, PBT_APMSUSPEND));
    EXPECT_EQ(PowerChange::Suspending, m_powerChanges.Next());
    EXPECT_TRUE(m_powerChanges.Empty());
    EXPECT_TRUE(m_changes.Empty());
}

TEST_F(NoticeWindowTest, AWatchStartsOnce)
{
    EXPECT_EQ(EALREADY, m_watch.Start());
    EXPECT_TRUE(m_power.Start());
    EXPECT_EQ(1u, OwnNoticeWindows().size());
}

// The window's thread handles its messages in order: once the power notice has come, the device
// change posted before it has been handled, and went to no one.
TEST(NoticeWindow, AWatchThatHasGoneHearsNothingAndTheLastOneTakesTheWindowWithIt)
{
    CNotices<DeviceChange> changes;
    CNotices<PowerChange> powerChanges;
    auto watch =
        std::make_unique<CDeviceChangeWatch>([&](const DeviceChange& c) { changes.Add(c); });
    CPowerNotices power([&](PowerChange change) { powerChanges.Add(change); });
    ASSERT_EQ(0, watch->Start());
    ASSERT_TRUE(power.Start());
    const HWND window = OwnNoticeWindows().at(0);
    watch.reset();
    ASSERT_EQ(0, PostFromElsewhere(window, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED));
    ASSERT_EQ(0, PostFromElsewhere(window, WM_POWERBROADCAST, PBT_APMSUSPEND));
    EXPECT_EQ(PowerChange::Suspending, powerChanges.Next());
    EXPECT_TRUE(changes.Empty());
    EXPECT_EQ(1u, OwnNoticeWindows().size());
}

TEST(NoticeWindow, WithNoWatchAndNoNoticesThereIsNoWindow)
{
    {
        CPowerNotices power([](PowerChange) {});
        ASSERT_TRUE(power.Start());
        EXPECT_EQ(1u, OwnNoticeWindows().size());
    }
    EXPECT_TRUE(OwnNoticeWindows().empty());
    CDeviceChangeWatch unstarted([](const DeviceChange&) {});
    EXPECT_TRUE(OwnNoticeWindows().empty());
}

} // namespace
