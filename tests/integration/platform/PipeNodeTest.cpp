// What device nodes are on Windows beyond the datagrams: a named pipe that only this user may
// open, a marker of the node's name that lists it, a broadcast notice when it comes and goes.
#include "DeviceFixture.h"
#include "platform/DeviceChangeWatch.h"
#include "platform/DeviceEnumeration.h"
#include "platform/DeviceHandle.h"

#include <aclapi.h>
#include <condition_variable>
#include <mutex>
#include <windows.h>

namespace Test
{
namespace
{

using Platform::CDeviceHandle;
using Platform::DeviceAccess;

// A node's path is expected to be this prefix followed by the file name of its marker.
constexpr const char* kPipePrefix = "\\\\.\\pipe\\harrik-usb\\";

class PipeNodeTest : public DeviceDirectoryTest
{
protected:
    // Reads the folder afresh at each call, unfiltered and in no fixed order, so a caller that
    // needs a name first checks that there is exactly one.
    std::vector<std::string> Markers() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(m_folder))
        {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    CScriptedInstrument device;
};

TEST_F(PipeNodeTest, EachStartMakesAMarkerOfTheNodesNameThatGoesWhenTheDeviceLeaves)
{
    ASSERT_EQ(0, device.Start(kControlClass, "M"));
    const std::string first = device.Path();
    const std::vector<std::string> markers = Markers();
    ASSERT_EQ(1u, markers.size());
    EXPECT_EQ(kPipePrefix + markers[0], first);
    // In process 4120 the marker must begin with "M.4120."; the closing dot keeps a longer number
    // such as 41205 from matching. What follows the dot is left open.
    EXPECT_TRUE(markers[0].starts_with("M." + std::to_string(::GetCurrentProcessId()) + '.'));
    std::vector<std::string> present;
    ASSERT_EQ(0, Platform::EnumerateDevices(kControlClass, present));
    EXPECT_EQ(std::vector<std::string>{first}, present);
    // The vector still holds the path from the query above, so an empty result also shows that the
    // call replaces the contents instead of adding to them.
    ASSERT_EQ(0, Platform::EnumerateDevices("{5A4DCD0E-A5FA-4778-BF05-A02574BF7341}", present));
    EXPECT_TRUE(present.empty()) << "a node of another class";

    device.server.Leave();
    EXPECT_TRUE(Markers().empty());
    std::unique_ptr<CDeviceHandle> handle;
    EXPECT_EQ(ENOENT, CDeviceHandle::Open(first, DeviceAccess::Query, handle));

    ASSERT_EQ(0, device.Start(kControlClass, "M"));
    EXPECT_NE(first, device.Path()) << "a restart comes back under a new name";
    EXPECT_EQ(1u, Markers().size());
}

// Windows refuses the second server's first pipe instance; Wine 8 does not (it ignores
// FILE_FLAG_FIRST_PIPE_INSTANCE), and there the marker refuses the name.
TEST_F(PipeNodeTest, NameThatAnotherServerHoldsIsRefused)
{
    ASSERT_EQ(0, device.Start(kControlClass, "SAME"));
    CScriptedInstrument second;
    EXPECT_EQ(EADDRINUSE, second.Start(kControlClass, "SAME"));
    // One marker means that the refused start neither left one of its own nor removed that of the
    // first server.
    EXPECT_EQ(1u, Markers().size());
    std::unique_ptr<CDeviceHandle> handle;
    EXPECT_EQ(0, CDeviceHandle::Open(device.Path(), DeviceAccess::Query, handle))
        << "the first device keeps its node";
}

TEST_F(PipeNodeTest, PipeAdmitsThisUserAlone)
{
    ASSERT_EQ(0, device.Start());
    const std::wstring name = std::filesystem::path(device.Path()).wstring();
    // GENERIC_READ on a pipe includes READ_CONTROL, the right that reading the access list below
    // requires.
    const HANDLE pipe =
        ::CreateFileW(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, pipe);
    PSID owner = nullptr;
    PACL access = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // The access list points into the descriptor, so the descriptor is released with LocalFree
    // only after the last look at the entry.
    ASSERT_EQ(ERROR_SUCCESS, ::GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION,
                                               &owner, nullptr, &access, nullptr, &descriptor));
    // A null list would admit everyone, so it is ruled out before the single entry is taken as the
    // whole list.
    ASSERT_NE(nullptr, access);
    ASSERT_EQ(1u, access->AceCount);
    void* entry = nullptr;
    ASSERT_TRUE(::GetAce(access, 0, &entry));
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
    EXPECT_EQ(ACCESS_ALLOWED_ACE_TYPE, allowed->Header.AceType);
    HANDLE token = nullptr;
    ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
    // TokenUser yields a TOKEN_USER with its SID stored behind it: 16 bytes on 64-bit Windows and
    // at most 68 for the SID, which 256 holds.
    BYTE user[256];
    DWORD size = sizeof user;
    ASSERT_TRUE(::GetTokenInformation(token, TokenUser, user, size, &size));
    // SidStart is the first word of a SID stored inside the entry, so its address serves as the
    // pointer to that SID.
    EXPECT_TRUE(::EqualSid(const_cast<DWORD*>(&allowed->SidStart),
                           reinterpret_cast<TOKEN_USER*>(user)->User.Sid));
    ::CloseHandle(token);
    ::LocalFree(descriptor);
    ::CloseHandle(pipe);
}

TEST_F(PipeNodeTest, MarkerFolderThatOthersMayChangeIsRefused)
{
    ASSERT_TRUE(TestSupport::LetOthersChange(m_folder));
    std::vector<std::string> present;
    EXPECT_EQ(EACCES, Platform::EnumerateDevices(kControlClass, present));
    EXPECT_EQ(EACCES, device.Start());
}

TEST_F(PipeNodeTest, ArrivalAndRemovalAreBroadcastToTheHiddenWindow)
{
    // Declared before the watch, these outlive it, since locals are destroyed in reverse order and
    // the callback uses all three.
    std::mutex mutex;
    std::condition_variable changed;
    int notices = 0;
    Platform::CDeviceChangeWatch watch(
        [&](const Platform::DeviceChange& change)
        {
            std::lock_guard lock(mutex);
            // A message from another program carries no description.
            EXPECT_EQ(Platform::DeviceChange::Kind::Unknown, change.kind);
            ++notices;
            changed.notify_all();
        });
    // The watch starts before the device, or the arrival could pass unnoticed.
    ASSERT_EQ(0, watch.Start());
    ASSERT_EQ(0, device.Start());
    {
        // The inner block gives the mutex back before Leave(), so the callback can count the
        // removal. The predicate is tested before waiting, so a notice that is already in counts
        // too.
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, kPatience, [&] { return notices >= 1; }));
    }
    device.server.Leave();
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, kPatience, [&] { return notices >= 2; }));
}

} // namespace
} // namespace Test
