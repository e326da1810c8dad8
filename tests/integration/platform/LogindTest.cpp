/*
 * Drives the keep-awake switch and the sleep notices against a mock logind, then once more with a
 * bus address that leads nowhere. The mock's inhibitor list shows what the switch holds. Sleep
 * signals pass from the mock over the bus into the notice callback and on into a locked log, where
 * the test waits for them. A log must outlive the notices that write to it.
 */
#include "platform/KeepAwake.h"
#include "platform/PowerNotices.h"
#include "tests/support/LogindMock.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <mutex>
#include <vector>

namespace Test
{
namespace
{

using Platform::CPowerNotices;
using Platform::PowerChange;

constexpr auto kPatience = std::chrono::seconds(10);

class LogindTest : public ::testing::Test
{
protected:
    CLogindMock logind;
};

class CPowerLog
{
public:
    void Add(PowerChange change)
    {
        {
            // The inner scope drops the lock before the notify, so a woken waiter need not block
            // on the mutex again.
            std::lock_guard lock(m_mutex);
            m_changes.push_back(change);
        }
        m_added.notify_all();
    }
    // Returns a copy of everything logged so far, even after a timeout, so a missing notice shows
    // up as a shorter list in the comparison and not as a hang.
    std::vector<PowerChange> Await(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        m_added.wait_for(lock, kPatience, [&] { return m_changes.size() >= count; });
        return m_changes;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_added;
    std::vector<PowerChange> m_changes;
};

TEST_F(LogindTest, KeepAwakeHoldsOneIdleInhibitorUntilReleased)
{
    EXPECT_TRUE(logind.ListInhibitors().empty());
    Platform::SetKeepAwake(true);
    Platform::SetKeepAwake(true);
    const auto held = logind.ListInhibitors();
    ASSERT_EQ(1u, held.size());
    EXPECT_EQ("idle", held[0].what);
    EXPECT_EQ("block", held[0].mode);
    EXPECT_FALSE(held[0].who.empty());
    EXPECT_FALSE(held[0].why.empty());

    Platform::SetKeepAwake(false);
    EXPECT_TRUE(logind.ListInhibitors().empty());
    // A surplus release must leave no debt: if calls were merely counted, the next true would only
    // bring the count back to zero and no inhibitor would appear.
    Platform::SetKeepAwake(false);
    Platform::SetKeepAwake(true);
    EXPECT_EQ(1u, logind.ListInhibitors().size());
    Platform::SetKeepAwake(false);
    EXPECT_TRUE(logind.ListInhibitors().empty());
}

TEST_F(LogindTest, PrepareForSleepReachesTheCallbackAsSuspendAndResume)
{
    CPowerLog log;
    CPowerNotices notices([&log](PowerChange change) { log.Add(change); });
    ASSERT_TRUE(notices.Start());
    logind.EmitPrepareForSleep(true);
    logind.EmitPrepareForSleep(false);
    EXPECT_EQ((std::vector<PowerChange>{PowerChange::Suspending, PowerChange::Resumed}),
              log.Await(2));
}

TEST_F(LogindTest, PrepareForSleepFromAnyoneButLogindIsIgnored)
{
    CPowerLog log;
    CPowerNotices notices([&log](PowerChange change) { log.Add(change); });
    ASSERT_TRUE(notices.Start());

    GDBusConnection* impostor = g_dbus_connection_new_for_address_sync(
        std::getenv("DBUS_SYSTEM_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, impostor);
    // Path, interface, member and signature are those of the real signal, so the sender is what
    // sets it apart.
    ASSERT_TRUE(g_dbus_connection_emit_signal(impostor, nullptr, "/org/freedesktop/login1",
                                              "org.freedesktop.login1.Manager", "PrepareForSleep",
                                              g_variant_new("(b)", TRUE), nullptr));
    // Emitting only queues the message. Without the flush it could reach the bus after the mock's
    // signal, and the test would prove nothing.
    g_dbus_connection_flush_sync(impostor, nullptr, nullptr);
    // The bus delivers in the order it received: the impostor's signal would come first.
    logind.EmitPrepareForSleep(false);
    // Had the impostor's TRUE been accepted, the first entry would be Suspending.
    EXPECT_EQ(std::vector<PowerChange>{PowerChange::Resumed}, log.Await(1));
    g_dbus_connection_close_sync(impostor, nullptr, nullptr);
    g_object_unref(impostor);
}

// Uses no fixture, so no mock is started here. The keep-awake calls pass by returning, and the
// notices by refusing to start.
TEST(LogindAbsentTest, WithoutASystemBusEverythingStaysSilent)
{
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket", 1);
    Platform::SetKeepAwake(true);
    Platform::SetKeepAwake(false);
    CPowerNotices notices([](PowerChange) { ADD_FAILURE() << "a notice without a bus"; });
    EXPECT_FALSE(notices.Start());
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

} // namespace
} // namespace Test
