/*
 * Talks to the simulated instrument over its control protocol and follows it through restarts,
 * unplugging and plugging in. The Ask helpers send a query and read the latest reply of the
 * matching type from the client's ctrl session. Restart tests also run a device-change watch,
 * whose callback turns notices into arrivals and removals through Described() and shares the
 * results with the test under a mutex. A node gets a new path at each start, so a path taken
 * earlier serves to recognise the old node, not to reach the new one.
 */
#include "platform/DeviceChangeWatch.h"
#include "platform/DeviceEnumeration.h"
#include "tests/integration/sim/SimTestSupport.h"

#include <algorithm>
#include <functional>
#include <map>

namespace SimTest
{
namespace
{

namespace Ctrl = Tarn::Protocol::Ctrl;
namespace IT = Tarn::Protocol::IT;

// The fields of a version reply, copied out so that they do not depend on the session's stored
// message. Version and build are compared only when the status is 0.
struct Version
{
    std::uint32_t status;
    std::uint16_t version;
    std::uint16_t build;
};

// Without a reply the result is all zeros, which looks like status 0; the null check before it is
// what records the failure.
Version AskVersion(CClient& client, std::uint32_t kind)
{
    Ctrl::CQryVersionSpec query(&client.ctrl);
    query.image = kind;
    EXPECT_EQ(0, client.Ask(query));
    const auto* reply = client.ctrl.Last<Ctrl::CRpyVersionSpec>();
    EXPECT_NE(nullptr, reply);
    return reply ? Version{reply->status, reply->version, reply->build} : Version{};
}

// Returns 0xFF when no reply came, a value that no test expects, so a lost reply cannot pass for
// image 0.
std::uint32_t AskImage(CClient& client)
{
    Ctrl::CQryVersion query(&client.ctrl);
    EXPECT_EQ(0, client.Ask(query));
    const auto* reply = client.ctrl.Last<Ctrl::CRpyVersion>();
    return reply ? reply->image : 0xFF;
}

class ControlTest : public SimFixture
{
};

TEST_F(ControlTest, AnswersTheVersionOfEveryImageKind)
{
    Plug();
    CClient client;
    ASSERT_EQ(0, client.Open(sim->NodePath()));
    // Image kind, then status, version and build. Kinds 2 and 3 answer status 3 and so have no
    // version to compare.
    const std::map<std::uint32_t, Version> expected = {
        {0, {0, 97, 5}}, {1, {0, 110, 2}}, {2, {3, 0, 0}},
        {3, {3, 0, 0}},  {4, {0, 102, 4}}, {5, {0, 100, 3}},
    };
    for (const auto& [kind, want] : expected)
    {
        SCOPED_TRACE("kind " + std::to_string(kind));
        const Version got = AskVersion(client, kind);
        EXPECT_EQ(want.status, got.status);
        if (want.status == 0)
        {
            EXPECT_EQ(want.version, got.version);
            EXPECT_EQ(want.build, got.build);
        }
    }
    // A kind outside the table gets the same status 3 as one that has no version.
    EXPECT_EQ(3u, AskVersion(client, 9).status);
}

TEST_F(ControlTest, UnknownKindsAnswerStatusThree)
{
    // Kinds 0 and 4 would answer status 0 by default, so status 3 below comes from these flags; 5
    // and 1 show that the others are untouched.
    options.unknownKinds[0] = true;
    options.unknownKinds[4] = true;
    Plug();
    CClient client;
    ASSERT_EQ(0, client.Open(sim->NodePath()));
    EXPECT_EQ(3u, AskVersion(client, 0).status);
    EXPECT_EQ(3u, AskVersion(client, 4).status);
    EXPECT_EQ(0u, AskVersion(client, 5).status);
    EXPECT_EQ(0u, AskVersion(client, 1).status);
}

TEST_F(ControlTest, OffersImageTransferAndDisplayOnlyInTheUpdateImage)
{
    struct Case
    {
        const char* name;
        std::uint32_t image;
        std::function<void(Sim::Options&)> set;
        std::map<std::uint32_t, std::uint32_t> protocols; // number -> version
    };
    // Protocol 7 is there in both images, while 2 and 6 come only with image 4. Dropping the
    // display takes away 6, and dropping image transfer takes away 2.
    const Case cases[] = {
        {"OS", 0, [](Sim::Options&) {}, {{7, 0}}},
        {"update", 4, [](Sim::Options&) {}, {{2, 3}, {6, 1}, {7, 0}}},
        {"other versions",
         4,
         [](Sim::Options& o)
         {
             o.itVersion = 2;
             o.displayVersion = 2;
         },
         {{2, 2}, {6, 2}, {7, 0}}},
        {"no display", 4, [](Sim::Options& o) { o.hasDisplay = false; }, {{2, 3}, {7, 0}}},
        {"no image transfer", 4, [](Sim::Options& o) { o.hasIT = false; }, {{6, 1}, {7, 0}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const Sim::Options defaults = options;
        options.startImage = c.image;
        c.set(options);
        Plug();
        CClient client;
        ASSERT_EQ(0, client.Open(sim->NodePath()));
        EXPECT_EQ(c.image, AskImage(client));
        Ctrl::CQryProtocol query(&client.ctrl);
        ASSERT_EQ(0, client.Ask(query));
        const auto* reply = client.ctrl.Last<Ctrl::CRpyProtocol>();
        ASSERT_NE(nullptr, reply);
        std::map<std::uint32_t, std::uint32_t> got;
        // Collects the present ones among numbers 0 to 15. Comparing whole maps then catches a
        // protocol too many as well as a missing one or a wrong version.
        for (std::uint32_t number = 0; number < 16; ++number)
        {
            if (reply->present[number])
                got[number] = reply->version[number];
        }
        EXPECT_EQ(c.protocols, got);
        // The client closes before the device is destroyed, and the options return to their
        // defaults for the next case.
        client.Close();
        sim.reset();
        options = defaults;
    }
}

// What a device-change notice says changed. On Windows a device's own notice names nothing (a
// message from another process carries no description): what changed is then what the devices
// present at the notice tell, compared with those of the notice before.
std::vector<Platform::DeviceChange> Described(const Platform::DeviceChange& change,
                                              std::vector<std::string>& present)
{
    // A notice that says what changed is passed on as it is, and the list of present devices stays
    // untouched.
    if (change.kind != Platform::DeviceChange::Kind::Unknown)
        return {change};
    std::vector<std::string> now;
    EXPECT_EQ(0, Platform::EnumerateDevices(Sim::kControlClass, now));
    // Removals are collected before arrivals, so a change from {A} to {B} gives the removal of A
    // and then the arrival of B even when one notice covers both. The restart test relies on that
    // order.
    std::vector<Platform::DeviceChange> found;
    for (const std::string& path : present)
        if (std::find(now.begin(), now.end(), path) == now.end())
            found.push_back({Platform::DeviceChange::Kind::Removal, path});
    for (const std::string& path : now)
        if (std::find(present.begin(), present.end(), path) == present.end())
            found.push_back({Platform::DeviceChange::Kind::Arrival, path});
    // The new list becomes the basis for the next notice; a second notice about the same change
    // then finds no difference and adds nothing.
    present = std::move(now);
    return found;
}

TEST_F(ControlTest, RestartLeavesAndComesBackInTheAskedImageUnderANewName)
{
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Platform::DeviceChange> seen;
    std::vector<std::string> present;
    Platform::CDeviceChangeWatch watch(
        [&](const Platform::DeviceChange& change)
        {
            // Held across Described() as well, because that reads and replaces the list of present
            // devices.
            std::lock_guard lock(mutex);
            for (const Platform::DeviceChange& described : Described(change, present))
                seen.push_back(described);
            changed.notify_all();
        });
    Plug();
    // The starting list is taken before the watch starts, so no callback can touch it yet and the
    // mutex is not needed.
    ASSERT_EQ(0, Platform::EnumerateDevices(Sim::kControlClass, present));
    ASSERT_EQ(0, watch.Start());
    CClient client;
    const std::string before = sim->NodePath();
    ASSERT_EQ(0, client.Open(before));

    Ctrl::CReqReboot reboot(&client.ctrl);
    reboot.image = Ctrl::ImageUpdate;
    // Only sent, with no reply awaited: what the client meets next is the loss of the device.
    ASSERT_EQ(0, client.Send(reboot));
    Bytes frame;
    EXPECT_EQ(ENODEV, client.Read(frame)); // the device has gone
    // Plug() accounts for the first boot, so the restart is the second.
    ASSERT_TRUE(sim->WaitForBoot(2, kPatience));
    const std::string after = sim->NodePath();
    EXPECT_NE(before, after);
    {
        std::unique_lock lock(mutex);
        // The arrival is the last of the two changes, so once it is in, the removal must already
        // be in the list.
        ASSERT_TRUE(changed.wait_for(lock, kPatience,
                                     [&] {
                                         return std::any_of(seen.begin(), seen.end(),
                                                            [&](const auto& c)
                                                            { return c.path == after; });
                                     }));
        const auto removal =
            std::find_if(seen.begin(), seen.end(), [&](const auto& c) { return c.path == before; });
        ASSERT_NE(seen.end(), removal);
        EXPECT_EQ(Platform::DeviceChange::Kind::Removal, removal->kind);
        const auto arrival =
            std::find_if(seen.begin(), seen.end(), [&](const auto& c) { return c.path == after; });
        EXPECT_EQ(Platform::DeviceChange::Kind::Arrival, arrival->kind);
        // Both iterators come from the same vector, so their distances from its start give the
        // order in which the changes were noted.
        EXPECT_LT(removal - seen.begin(), arrival - seen.begin());
    }
    std::vector<std::string> listed;
    ASSERT_EQ(0, Platform::EnumerateDevices(Sim::kControlClass, listed));
    EXPECT_EQ(std::vector<std::string>{after}, listed);

    // The open handle belongs to the node that went away, so the client has to open the new path.
    client.Close();
    ASSERT_EQ(0, client.Open(after));
    EXPECT_EQ(4u, AskImage(client));
    std::uint32_t kind = 0;
    // The vendor request must name the same image as the control protocol did above.
    ASSERT_EQ(0, client.Vendor(USB::VendorRequest::kImageKind, kind));
    EXPECT_EQ(4u, kind);

    Restart(client, Ctrl::ImageOS);
    EXPECT_EQ(0u, AskImage(client));
    EXPECT_EQ(97u, AskVersion(client, 0).version);
}

TEST_F(ControlTest, RestartIntoAMissingOsComesBackInTheUpdateImage)
{
    options.seed = Sim::Seed::None;
    Plug();
    CClient client;
    ASSERT_EQ(0, client.Open(sim->NodePath()));
    EXPECT_EQ(4u, AskImage(client));
    Restart(client, Ctrl::ImageOS);
    EXPECT_EQ(4u, AskImage(client));
    // The image is 4 before and after, so the log line is what shows that an OS start was tried
    // and given up.
    EXPECT_TRUE(lines.Contains("no valid OS image in the flash"));
}

TEST_F(ControlTest, StaysAwayForTheRestartDelay)
{
    // Two seconds leave room to look at the device while it is away; the checks after the removal
    // must finish within them.
    options.restartDelay = std::chrono::milliseconds(2000);
    Plug();
    const std::string before = sim->NodePath();
    std::mutex mutex;
    std::condition_variable changed;
    bool removed = false;
    // Starts with the node's path, so the first notice without it is understood as its removal.
    std::vector<std::string> present{before};
    Platform::CDeviceChangeWatch watch(
        [&](const Platform::DeviceChange& change)
        {
            std::lock_guard lock(mutex);
            for (const Platform::DeviceChange& described : Described(change, present))
                removed = removed || described.path == before;
            changed.notify_all();
        });
    ASSERT_EQ(0, watch.Start());
    CClient client;
    ASSERT_EQ(0, client.Open(before));
    Ctrl::CReqReboot reboot(&client.ctrl);
    reboot.image = Ctrl::ImageUpdate;
    ASSERT_EQ(0, client.Send(reboot));
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, kPatience, [&] { return removed; }));
    }
    EXPECT_EQ("", sim->NodePath());
    std::vector<std::string> listed;
    ASSERT_EQ(0, Platform::EnumerateDevices(Sim::kControlClass, listed));
    EXPECT_TRUE(listed.empty());
    // Still the first boot, which shows that the empty listing was seen during the delay and not
    // after the return.
    EXPECT_EQ(1u, sim->Boots());
    ASSERT_TRUE(sim->WaitForBoot(2, kPatience));
}

TEST_F(ControlTest, ProtocolsThatTheImageDoesNotOfferAreIgnored)
{
    Plug();
    CClient client;
    ASSERT_EQ(0, client.Open(sim->NodePath()));
    IT::CQryInfo info(&client.it);
    // The default image offers no such protocol, so waiting for an answer here would be in vain.
    ASSERT_EQ(0, client.Send(info));
    // Answers come in order: the next one is the answer to the version query.
    EXPECT_EQ(0u, AskImage(client));
    EXPECT_TRUE(lines.Contains("offers no image transfer protocol"));
}

TEST_F(ControlTest, UnplugRemovesTheNodeAndPlugBringsItBack)
{
    Plug();
    const std::string first = sim->NodePath();
    sim->Stop();
    // On every platform the node can be looked up as a path, and it must be gone as soon as Stop()
    // returns.
    EXPECT_FALSE(std::filesystem::exists(first));
    EXPECT_EQ("", sim->NodePath());
    // The same object is started again, and even so the node comes back under another name, as
    // after a restart.
    ASSERT_EQ(0, sim->Start());
    EXPECT_NE(first, sim->NodePath());
    CClient client;
    ASSERT_EQ(0, client.Open(sim->NodePath()));
    EXPECT_EQ(0u, AskImage(client));
}

} // namespace
} // namespace SimTest
