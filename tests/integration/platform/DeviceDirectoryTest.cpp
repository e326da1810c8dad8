#include "DeviceFixture.h"
#include "platform/CompletionQueue.h"
#include "platform/DeviceChangeWatch.h"
#include "platform/DeviceEnumeration.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace Test
{
namespace
{

using Platform::CCompletionQueue;
using Platform::CDeviceChangeWatch;
using Platform::CDeviceHandle;
using Platform::DeviceAccess;
using Platform::DeviceChange;
using Platform::EnumerateDevices;

class DeviceDirectoryCheckTest : public DeviceDirectoryTest
{
};

// A socket file at path that no device serves.
void PlaceStaleNode(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ::close(fd);
}

// Collects the watch's notices for a test thread to wait on.
class CChangeLog
{
public:
    void Add(const DeviceChange& change)
    {
        {
            std::lock_guard lock(m_mutex);
            m_changes.push_back(change);
        }
        m_added.notify_all();
    }
    // The first count changes, once they have come (fewer when they do not come in time).
    std::vector<DeviceChange> Await(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        m_added.wait_for(lock, kPatience, [&] { return m_changes.size() >= count; });
        return m_changes;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_added;
    std::vector<DeviceChange> m_changes;
};

TEST_F(DeviceDirectoryCheckTest, EnumerationListsOnlyNodesOfTheClassSortedByName)
{
    CScriptedInstrument b;
    CScriptedInstrument a;
    CScriptedInstrument trace;
    ASSERT_EQ(0, b.Start(kControlClass, "b"));
    ASSERT_EQ(0, a.Start(kControlClass, "a"));
    ASSERT_EQ(0, trace.Start(kTraceClass, "a"));
    const std::string guid = kControlClass;
    std::ofstream(m_folder + "/file.1#" + guid) << "not a socket";
    PlaceStaleNode(m_folder + "/bad name#" + guid);
    std::string lower = guid;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    PlaceStaleNode(m_folder + "/lower.1#" + lower);
    PlaceStaleNode(m_folder + "/hidden.1#" + guid + ".new");
    PlaceStaleNode(m_folder + "/" + std::string(33, 'x') + "#" + guid);
    ::symlink(a.server.Path().c_str(), (m_folder + "/link.1#" + guid).c_str());

    std::vector<std::string> paths;
    // Entries that are no node of the class are no failure: none is handed up.
    std::vector<int> skipped = {EIO};
    ASSERT_EQ(0, EnumerateDevices(kControlClass, paths, &skipped));
    EXPECT_EQ((std::vector<std::string>{a.server.Path(), b.server.Path()}), paths);
    EXPECT_EQ(std::vector<int>(), skipped);
    ASSERT_EQ(0, EnumerateDevices(lower, paths)); // the class may be written in either case
    EXPECT_EQ(2u, paths.size());
    ASSERT_EQ(0, EnumerateDevices(kTraceClass, paths));
    EXPECT_EQ((std::vector<std::string>{trace.server.Path()}), paths);
    EXPECT_EQ(EINVAL, EnumerateDevices("CB3ED981-6125-4047-BC2A-292E370CC89A", paths));
    EXPECT_EQ(EINVAL, EnumerateDevices("{CB3ED981-6125-4047-BC2A-292E370CC89G}", paths));
}

TEST_F(DeviceDirectoryCheckTest, EachStartUsesAFreshInstanceAndLeaveRemovesTheNode)
{
    CScriptedInstrument device;
    std::set<std::string> seen;
    for (int i = 0; i < 3; ++i)
    {
        ASSERT_EQ(0, device.Start());
        const std::string path = device.server.Path();
        EXPECT_TRUE(seen.insert(path).second) << path;
        std::vector<std::string> paths;
        ASSERT_EQ(0, EnumerateDevices(kControlClass, paths));
        EXPECT_EQ(std::vector<std::string>{path}, paths);
        EXPECT_EQ(EALREADY, device.Start());
        device.server.Leave();
        ASSERT_EQ(0, EnumerateDevices(kControlClass, paths));
        EXPECT_TRUE(paths.empty());
    }
}

TEST_F(DeviceDirectoryCheckTest, StartRefusesBadNamesAndTakesOverOnlyStaleNodes)
{
    CScriptedInstrument device;
    EXPECT_EQ(EINVAL, device.Start("{nonsense}", "T"));
    EXPECT_EQ(EINVAL, device.Start(kControlClass, "bad serial"));
    EXPECT_EQ(EINVAL, device.Start(kControlClass, ""));
    EXPECT_EQ(EINVAL, device.Start(kControlClass, std::string(30, 's').c_str()));

    // The name that the next start of a fresh server with serial "T" takes.
    const std::string name = "T." + std::to_string(::getpid()) + ".0#" + std::string(kControlClass);
    PlaceStaleNode(m_folder + "/" + name);
    ASSERT_EQ(0, device.Start());
    EXPECT_EQ(m_folder + "/" + name, device.server.Path());
    std::unique_ptr<CDeviceHandle> handle;
    EXPECT_EQ(0, CDeviceHandle::Open(device.server.Path(), DeviceAccess::Data, handle));

    CScriptedInstrument twin; // same serial, same process, same start count: the same name
    EXPECT_EQ(EADDRINUSE, twin.Start());
    handle.reset();
    device.server.Leave();

    CScriptedInstrument blocked;
    std::ofstream(m_folder + "/" + name) << "not a node";
    EXPECT_EQ(EEXIST, blocked.Start());
    std::vector<std::string> paths;
    ASSERT_EQ(0, EnumerateDevices(kControlClass, paths));
    EXPECT_TRUE(paths.empty());
}

TEST_F(DeviceDirectoryCheckTest, MissingDirectoryIsCreatedPrivate)
{
    const std::string inner = m_folder + "/usb";
    ::setenv("HARRIK_USB_DIR", inner.c_str(), 1);
    std::vector<std::string> paths;
    ASSERT_EQ(0, EnumerateDevices(kControlClass, paths));
    struct stat info;
    ASSERT_EQ(0, ::lstat(inner.c_str(), &info));
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(0700u, info.st_mode & 0777);

    const std::string tooLong = m_folder + "/" + std::string(60, 'd');
    ::setenv("HARRIK_USB_DIR", tooLong.c_str(), 1);
    EXPECT_EQ(ENAMETOOLONG, EnumerateDevices(kControlClass, paths));
}

TEST_F(DeviceDirectoryCheckTest, UnsafeDeviceDirectoryIsRefusedOnBothSides)
{
    CScriptedInstrument device;
    ASSERT_EQ(0, device.Start());
    const std::string path = device.server.Path();
    const std::string target = m_folder + "/real";
    ASSERT_EQ(0, ::mkdir(target.c_str(), 0700));
    struct Case
    {
        const char* what;
        std::function<void(const std::string&)> spoil;
        std::function<void(const std::string&)> repair;
    };
    const Case cases[] = {
        {"owned by another user",
         [](const std::string& dir) { ASSERT_EQ(0, ::chown(dir.c_str(), 65534, 65534)); },
         [](const std::string& dir)
         { ASSERT_EQ(0, ::chown(dir.c_str(), ::geteuid(), ::getegid())); }},
        {"group-writable", [](const std::string& dir) { ASSERT_EQ(0, ::chmod(dir.c_str(), 0770)); },
         [](const std::string& dir) { ASSERT_EQ(0, ::chmod(dir.c_str(), 0700)); }},
        {"writable by others",
         [](const std::string& dir) { ASSERT_EQ(0, ::chmod(dir.c_str(), 0702)); },
         [](const std::string& dir) { ASSERT_EQ(0, ::chmod(dir.c_str(), 0700)); }},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.what);
        test.spoil(m_folder);
        std::vector<std::string> paths{"left over"};
        EXPECT_EQ(EACCES, EnumerateDevices(kControlClass, paths));
        EXPECT_TRUE(paths.empty());
        std::unique_ptr<CDeviceHandle> handle;
        EXPECT_EQ(EACCES, CDeviceHandle::Open(path, DeviceAccess::Data, handle));
        CDeviceChangeWatch watch([](const DeviceChange&) {});
        EXPECT_EQ(EACCES, watch.Start());
        CScriptedInstrument another;
        EXPECT_EQ(EACCES, another.Start(kControlClass, "V"));
        test.repair(m_folder);
    }

    // Not a directory: a link to one, and a plain file.
    const std::string link = m_folder + "/link";
    const std::string file = m_folder + "/file";
    ASSERT_EQ(0, ::symlink(target.c_str(), link.c_str()));
    std::ofstream(file) << "x";
    for (const std::string& place : {link, file})
    {
        SCOPED_TRACE(place);
        ::setenv("HARRIK_USB_DIR", place.c_str(), 1);
        std::vector<std::string> paths;
        EXPECT_EQ(EACCES, EnumerateDevices(kControlClass, paths));
        CScriptedInstrument another;
        EXPECT_EQ(EACCES, another.Start(kControlClass, "V"));
    }
}

TEST_F(DeviceDirectoryCheckTest, WatchReportsArrivalsAndRemovals)
{
    CChangeLog log;
    CDeviceChangeWatch watch([&log](const DeviceChange& change) { log.Add(change); });
    ASSERT_EQ(0, watch.Start());
    EXPECT_EQ(EALREADY, watch.Start());

    std::ofstream(m_folder + "/unrelated.txt") << "ignored";
    CScriptedInstrument device;
    ASSERT_EQ(0, device.Start());
    const std::string first = device.server.Path();
    device.server.Leave();
    ASSERT_EQ(0, device.Start()); // a restart: a new instance, so a removal and an arrival
    const std::string second = device.server.Path();
    device.server.Leave();

    const std::vector<DeviceChange> changes = log.Await(4);
    ASSERT_EQ(4u, changes.size());
    const std::pair<DeviceChange::Kind, std::string> expected[] = {
        {DeviceChange::Kind::Arrival, first},
        {DeviceChange::Kind::Removal, first},
        {DeviceChange::Kind::Arrival, second},
        {DeviceChange::Kind::Removal, second},
    };
    for (std::size_t i = 0; i < 4; ++i)
    {
        EXPECT_EQ(expected[i].first, changes[i].kind) << i;
        EXPECT_EQ(expected[i].second, changes[i].path) << i;
    }
}

// A device served by hand, so that it can die the way a killed process does: its sockets close
// and its node stays behind.
class CMortalDevice
{
public:
    explicit CMortalDevice(std::string path) : m_path(std::move(path)) { Listen(); }
    ~CMortalDevice() { Die(); }

    // Accepts one connection and greets it with status (0 grants the open).
    int Open(DeviceAccess access, std::unique_ptr<CDeviceHandle>& handle, std::uint32_t status = 0)
    {
        std::jthread greeter(
            [this, status]
            {
                m_connection = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
                std::uint8_t hello[5] = {'H'};
                std::memcpy(&hello[1], &status, 4);
                ::send(m_connection, hello, sizeof hello, MSG_NOSIGNAL);
            });
        return CDeviceHandle::Open(m_path, access, handle);
    }
    void Send(const Bytes& datagram)
    {
        ASSERT_EQ(static_cast<ssize_t>(datagram.size()),
                  ::send(m_connection, datagram.data(), datagram.size(), MSG_NOSIGNAL));
    }
    // Every socket closes; the node stays.
    void Die()
    {
        for (int* fd : {&m_connection, &m_listen})
        {
            if (*fd >= 0)
            {
                ::close(*fd);
                *fd = -1;
            }
        }
    }
    // A new device at the same name: the old node is unlinked and a fresh one bound.
    void Replace()
    {
        Die();
        ASSERT_EQ(0, ::unlink(m_path.c_str()));
        Listen();
    }

private:
    void Listen()
    {
        m_listen = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, m_path.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(0, ::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address));
        ASSERT_EQ(0, ::listen(m_listen, 4));
    }

    std::string m_path;
    int m_listen = -1;
    int m_connection = -1;
};

// A granted connection to a device with a read pending, whose end the queue reports.
struct CReadingConnection
{
    Bytes buffer = Bytes(16); // first, so that it outlasts the handle reading into it
    CCompletionQueue queue;
    std::unique_ptr<CDeviceHandle> handle;
};

void StartReading(CMortalDevice& device, CReadingConnection& connection)
{
    ASSERT_EQ(0, device.Open(DeviceAccess::Data, connection.handle));
    ASSERT_EQ(0, connection.queue.Associate(*connection.handle, 1));
    ASSERT_EQ(0, connection.handle->ReadAsync(connection.buffer));
}

std::vector<std::string> Present()
{
    std::vector<std::string> paths;
    EXPECT_EQ(0, EnumerateDevices(kControlClass, paths));
    return paths;
}

TEST_F(DeviceDirectoryCheckTest, DeviceThatDiesIsGoneUntilItsNodeIsReplacedOrUnlinked)
{
    CChangeLog log;
    CDeviceChangeWatch watch([&log](const DeviceChange& change) { log.Add(change); });
    ASSERT_EQ(0, watch.Start());
    const std::string path = m_folder + "/mortal.1#" + kControlClass;
    CMortalDevice device(path);
    ASSERT_EQ(1u, log.Await(1).size());

    // A granted connection that the device ends: the host sees it go although its node stays.
    CReadingConnection connection;
    ASSERT_NO_FATAL_FAILURE(StartReading(device, connection));
    device.Die();
    EXPECT_EQ(ENODEV, AwaitCompletion(connection.queue).error);
    std::vector<DeviceChange> changes = log.Await(2);
    ASSERT_EQ(2u, changes.size());
    EXPECT_EQ(DeviceChange::Kind::Removal, changes[1].kind);
    EXPECT_EQ(path, changes[1].path);
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path)));
    EXPECT_TRUE(Present().empty());

    // A new device at the same name is seen, and its node answering ECONNREFUSED once it has
    // died takes it out again.
    device.Replace();
    ASSERT_EQ(3u, log.Await(3).size());
    EXPECT_EQ(std::vector<std::string>{path}, Present());
    device.Die();
    std::unique_ptr<CDeviceHandle> query;
    EXPECT_EQ(ENODEV, CDeviceHandle::Open(path, DeviceAccess::Query, query));
    EXPECT_TRUE(Present().empty());

    // Unlinked, then a node of that name placed again: present once more, and the unlinking of
    // a node already reported gone is not reported again.
    ASSERT_EQ(0, ::unlink(path.c_str()));
    CMortalDevice again(path);
    EXPECT_EQ(std::vector<std::string>{path}, Present());
    changes = log.Await(5);
    ASSERT_EQ(5u, changes.size());
    const DeviceChange::Kind expected[] = {DeviceChange::Kind::Arrival, DeviceChange::Kind::Removal,
                                           DeviceChange::Kind::Arrival, DeviceChange::Kind::Removal,
                                           DeviceChange::Kind::Arrival};
    for (std::size_t i = 0; i < 5; ++i)
    {
        EXPECT_EQ(expected[i], changes[i].kind) << i;
        EXPECT_EQ(path, changes[i].path) << i;
    }
}

// A device that goes the orderly way unlinks its node before the host sees its connections end:
// that end is no second removal, and the watch keeps nothing of it (a device plugged in and out
// all day would otherwise grow it).
TEST_F(DeviceDirectoryCheckTest, DeviceWhoseNodeIsAlreadyUnlinkedIsRemovedOnce)
{
    CChangeLog log;
    CDeviceChangeWatch watch([&log](const DeviceChange& change) { log.Add(change); });
    ASSERT_EQ(0, watch.Start());
    const std::string path = m_folder + "/leaving.1#" + kControlClass;
    CMortalDevice device(path);
    ASSERT_EQ(1u, log.Await(1).size());
    CReadingConnection connection;
    ASSERT_NO_FATAL_FAILURE(StartReading(device, connection));

    ASSERT_EQ(0, ::unlink(path.c_str()));
    ASSERT_EQ(2u, log.Await(2).size());
    device.Die();
    EXPECT_EQ(ENODEV, AwaitCompletion(connection.queue).error);

    // A second removal would come before the arrival of this marker.
    const std::string marker = m_folder + "/marker.1#" + kControlClass;
    PlaceStaleNode(marker);
    const std::vector<DeviceChange> changes = log.Await(3);
    ASSERT_EQ(3u, changes.size());
    EXPECT_EQ(DeviceChange::Kind::Removal, changes[1].kind);
    EXPECT_EQ(path, changes[1].path);
    EXPECT_EQ(DeviceChange::Kind::Arrival, changes[2].kind);
    EXPECT_EQ(marker, changes[2].path);
}

TEST_F(DeviceDirectoryCheckTest, RefusalAndTheHostsOwnProtocolFailureAreNoRemovals)
{
    CChangeLog log;
    CDeviceChangeWatch watch([&log](const DeviceChange& change) { log.Add(change); });
    ASSERT_EQ(0, watch.Start());
    const std::string path = m_folder + "/held.1#" + kControlClass;
    CMortalDevice device(path);
    ASSERT_EQ(1u, log.Await(1).size());

    std::unique_ptr<CDeviceHandle> refused;
    EXPECT_EQ(EACCES, device.Open(DeviceAccess::Query, refused, 13));
    CReadingConnection connection;
    ASSERT_NO_FATAL_FAILURE(StartReading(device, connection));
    device.Send(Bytes{'X', 1, 2});
    EXPECT_EQ(EPROTO, AwaitCompletion(connection.queue).error);
    connection.handle.reset();
    EXPECT_EQ(std::vector<std::string>{path}, Present());

    // A notice of either failure would come before the arrival of this marker.
    const std::string marker = m_folder + "/marker.1#" + kControlClass;
    PlaceStaleNode(marker);
    const std::vector<DeviceChange> changes = log.Await(2);
    ASSERT_EQ(2u, changes.size());
    EXPECT_EQ(DeviceChange::Kind::Arrival, changes[1].kind);
    EXPECT_EQ(marker, changes[1].path);
}

TEST_F(DeviceDirectoryCheckTest, WatchStopsCallingBackOnceDestroyed)
{
    CChangeLog log;
    {
        CDeviceChangeWatch watch([&log](const DeviceChange& change) { log.Add(change); });
        ASSERT_EQ(0, watch.Start());
    }
    CScriptedInstrument device;
    ASSERT_EQ(0, device.Start());
    CChangeLog witness;
    CDeviceChangeWatch later([&witness](const DeviceChange& change) { witness.Add(change); });
    ASSERT_EQ(0, later.Start());
    device.server.Leave();
    ASSERT_EQ(1u, witness.Await(1).size()); // the change happened and was seen by a live watch
    EXPECT_TRUE(log.Await(0).empty());
}

} // namespace
} // namespace Test
