#include "UsbTestSupport.h"
#include "platform/DeviceHandle.h"
#include "tests/support/Frames.h"
#include "usb/USBMan.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <thread>
#include <wx/timer.h>

#ifdef _WIN32
#include "platform/windows/PipeNode.h"

#include <windows.h>
#else
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;
#endif

namespace UsbTest
{
namespace
{

using Kelm::USB::CapsResult;
using Kelm::USB::CDeviceCapabilities;
using Kelm::USB::CUSBMan;
using Kelm::USB::USBResult;
using Kelm::USB::XUSBException;
using namespace std::chrono_literals;

#ifndef _WIN32
// The names of this process's threads. On Windows the threads' names are winpthreads' own, which
// it keeps from the system's thread descriptions: the tests of the threads' ends leave them out.
std::multiset<std::string> ThreadNames()
{
    std::multiset<std::string> names;
    DIR* tasks = ::opendir("/proc/self/task");
    while (const dirent* entry = ::readdir(tasks))
    {
        if (entry->d_name[0] == '.')
        {
            continue;
        }
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names.insert(name);
    }
    ::closedir(tasks);
    return names;
}
#endif

// Gives two digits for 0 to 99, such as "D07" for 7 and "D20" for 20. The leading zero makes the
// alphabetical order equal the numerical one, on which the test with 21 devices relies.
std::string Serial(int i)
{
    return std::string("D") + char('0' + i / 10) + char('0' + i % 10);
}

// Runs the action and hands back the result carried by its XUSBException, so that a test can check
// both code and error. Exceptions of other types pass through to the test framework.
USBResult Thrown(const std::function<void()>& action)
{
    try
    {
        action();
    }
    catch (const XUSBException& failure)
    {
        return failure.GetResult();
    }
    ADD_FAILURE() << "no XUSBException";
    // ADD_FAILURE doesn't end the test, so a value is still needed; 0xFFFF matches none of the
    // codes the tests expect.
    return USBResult{0xFFFF, 0};
}

// Holds a device's answers to the capability query until it opens: the query waits meanwhile
// (the host gives up after the driver's 2-s limit). Open at the latest when it goes.
class CAnswerGate
{
public:
    ~CAnswerGate() { Open(); }

    // The control script of the device: each I/O control waits for the gate, then is answered.
    CScriptedInstrument::ControlScript Script(CScriptedInstrument::ControlScript answers)
    {
        return [state = m_state, answers = std::move(answers)](
                   std::uint32_t code, std::span<const std::uint8_t> input, std::uint32_t maxOutput,
                   Bytes& output) -> std::optional<std::uint32_t>
        {
            {
                std::unique_lock lock(state->mutex);
                state->asked = true;
                state->changed.notify_all();
                state->changed.wait_for(lock, kPatience, [&state] { return state->open; });
            }
            return answers(code, input, maxOutput, output);
        };
    }
    bool Asked() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->asked;
    }
    void Open()
    {
        std::lock_guard lock(m_state->mutex);
        m_state->open = true;
        m_state->changed.notify_all();
    }

private:
    struct State
    {
        std::mutex mutex;
        std::condition_variable changed;
        bool asked = false;
        bool open = false;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

class ManagerTest : public ::testing::Test
{
protected:
    std::unique_ptr<CUSBMan> MakeManager(std::chrono::milliseconds writeSyncLimit = 5000ms)
    {
        auto manager = std::make_unique<CUSBMan>(&owner, 20, writeSyncLimit);
        manager->StartScan();
        return manager;
    }
    // The write completions reported so far; the event loop must run for queued writes to go.
    std::size_t Writes()
    {
        return stream.Read([](CStreamRecorder& s) { return s.writes.size(); });
    }
    bool AwaitCalls(const std::string& what, std::size_t count)
    {
        return RunUntil([&] { return owner.Count(what) >= count; });
    }
    // A manager with the instrument in slot 0, opened for the recorder.
    std::unique_ptr<CUSBMan> OpenInstrument(std::chrono::milliseconds writeSyncLimit = 5000ms)
    {
        EXPECT_EQ(0, instrument.Start());
        auto manager = MakeManager(writeSyncLimit);
        EXPECT_TRUE(AwaitCalls("arrival", 1));
        manager->OpenPort(0, &stream);
        return manager;
    }

    DeviceDirectory directory;
    CFactoryRecorder owner;
    CStreamRecorder stream;
    CScriptedInstrument instrument{CapabilityAnswers(), CScriptedInstrument::Echo};
};

// --- Devices coming and going ---------------------------------------------------------------

TEST_F(ManagerTest, DeviceFoundAtStartUpAndOnePluggedInLaterTakeTheLowestFreeSlots)
{
    InstrumentSetup second;
    second.serialNumber = "SN0002";
    second.productType = 47;
    CScriptedInstrument later(CapabilityAnswers(second), CScriptedInstrument::Echo);
    // The names "A" and "B" are given so that the two nodes don't collide in the directory they
    // share.
    ASSERT_EQ(0, instrument.Start(kControlClass, "A"));
    auto manager = MakeManager();
    ASSERT_TRUE(AwaitCalls("arrival", 1));
    EXPECT_EQ(0, owner.calls[0].slot);

    ASSERT_EQ(0, later.Start(kControlClass, "B"));
    ASSERT_TRUE(AwaitCalls("arrival", 2));
    EXPECT_EQ(1, owner.calls[1].slot);
    ASSERT_NE(nullptr, manager->GetCaps(1));
    EXPECT_EQ(47u, manager->GetCaps(1)->productType);
    EXPECT_EQ("SN0002", manager->GetCaps(1)->serialNumber);
    EXPECT_TRUE(manager->IsSlotUsed(1));
    // An arrival alone doesn't open the device; that takes a call of OpenPort.
    EXPECT_FALSE(manager->IsOpen(1));

    later.Leave();
    ASSERT_TRUE(AwaitCalls("removal", 1));
    EXPECT_EQ(std::set<int>{1}, owner.Slots("removal"));
    EXPECT_FALSE(manager->IsSlotUsed(1));
    // A freed slot has no record any more, so GetCaps gives null. Callers have to check it after a
    // removal, as the pointer for a used slot is no promise for later.
    EXPECT_EQ(nullptr, manager->GetCaps(1));
    EXPECT_TRUE(manager->IsSlotUsed(0));
}

// The expected values differ from those a fresh record starts with, such as role -1 and product
// type 0xFFFFFFFF, so a field that was not filled in would show.
TEST_F(ManagerTest, CapabilityRecordHoldsWhatTheDeviceAnswered)
{
    ASSERT_EQ(0, instrument.Start());
    auto manager = MakeManager();
    ASSERT_TRUE(AwaitCalls("arrival", 1));
    const CDeviceCapabilities* caps = manager->GetCaps(0);
    ASSERT_NE(nullptr, caps);
    EXPECT_EQ(0, caps->role);
    EXPECT_EQ(46u, caps->productType);
    EXPECT_EQ(0x1F2E, caps->vendorId);
    EXPECT_EQ(49152u, caps->maxFrameSize);
    EXPECT_EQ(98, caps->osVersion);
    EXPECT_EQ(12, caps->osBuild);
    EXPECT_EQ(3, caps->hardwareVersion);
    EXPECT_EQ(7, caps->value0);
    EXPECT_EQ("Harrik", caps->manufacturer);
    EXPECT_EQ("Cendra", caps->product);
    EXPECT_EQ("SN0001", caps->serialNumber);
    EXPECT_EQ("Control Interface", caps->interfaceName);
    EXPECT_EQ("Cendra stage keyboard", caps->deviceInfo);
    EXPECT_TRUE(caps->hasEventPipe);
    EXPECT_FALSE(caps->legacyDriver);
    EXPECT_FALSE(caps->busy);
    EXPECT_EQ(0, caps->slot);
}

TEST_F(ManagerTest, RemovalOfAnOpenDeviceReportsLossThenClosesThenReportsRemoval)
{
    auto manager = OpenInstrument();
    std::vector<std::string> seen;
    // The observer looks at the manager at the moment the removal is reported. By then the slot
    // must be closed and the stream told of the loss, so that an owner reacting to the removal
    // finds nothing left open.
    owner.observer = [&](const CFactoryRecorder::Call& call)
    {
        if (call.what == "removal")
        {
            seen.push_back("removal, open " + std::to_string(manager->IsOpen(0)) + ", lost " +
                           std::to_string(stream.Read([](auto& s) { return s.lost; })));
        }
    };
    instrument.Leave();
    ASSERT_TRUE(AwaitCalls("removal", 1));
    EXPECT_EQ(std::vector<std::string>{"removal, open 0, lost 1"}, seen);
    EXPECT_FALSE(manager->IsSlotUsed(0));
}

// The built cendra-sim as a child process in the test's device directory, its output discarded.
class CSimProcess
{
public:
#ifdef _WIN32
    // The program's path is the build's, a Unix one: Wine's drive Z: is the Unix root.
    CSimProcess(const std::string& folder, const std::string& serial)
    {
        std::string program = std::string("Z:") + CENDRA_SIM_PROGRAM;
        std::replace(program.begin(), program.end(), '/', '\\');
        std::string command = "\"" + program + "\" --serial " + serial + " --flash \"" + folder +
                              "\\flash\" --seed compact";
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION started{};
        if (::CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                             nullptr, nullptr, &startup, &started))
        {
            ::CloseHandle(started.hThread);
            m_process = started.hProcess;
        }
    }
    ~CSimProcess()
    {
        Kill();
    }

    bool Started() const
    {
        return m_process != nullptr;
    }
    // Ends the simulator as a crash would: it has no chance to remove its node. Its marker goes
    // with it all the same, as the system closes its handles.
    void Kill()
    {
        if (m_process)
        {
            ::TerminateProcess(m_process, 1);
            ::WaitForSingleObject(m_process, INFINITE);
            ::CloseHandle(m_process);
            m_process = nullptr;
        }
    }

private:
    HANDLE m_process = nullptr;
#else
    CSimProcess(const std::string& folder, const std::string& serial)
    {
        std::vector<std::string> args = {CENDRA_SIM_PROGRAM, "--serial", serial,   "--flash",
                                         folder + "/flash",  "--seed",   "compact"};
        std::vector<char*> argv;
        for (std::string& arg : args)
        {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        {
            m_pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~CSimProcess()
    {
        Kill();
    }

    bool Started() const
    {
        return m_pid > 0;
    }
    // Ends the simulator as a crash would: it has no chance to remove its node.
    void Kill()
    {
        if (m_pid > 0)
        {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

private:
    pid_t m_pid = -1;
#endif
};

// Lists the device nodes, recognised by a '#' in the file name. The simulator's flash file lies in
// the same folder and is left out by this.
std::vector<std::string> Nodes(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
    {
        if (entry.path().filename().string().find('#') != std::string::npos)
        {
            names.push_back(entry.path().string());
        }
    }
    return names;
}

TEST_F(ManagerTest, KilledSimulatorIsSeenToLeaveAndAFreshOneToArrive)
{
    CSimProcess first(directory.Path(), "KILLED");
    ASSERT_TRUE(first.Started());
    auto manager = MakeManager();
    ASSERT_TRUE(AwaitCalls("arrival", 1));
    ASSERT_EQ(46u, manager->GetCaps(0)->productType);
    manager->OpenPort(0, &stream);
    ASSERT_EQ(1u, Nodes(directory.Path()).size());

    first.Kill();
#ifdef _WIN32
    // The system's notice when a device is pulled, which a killed simulator cannot send.
    Platform::Windows::PipeNode::AnnounceChange();
#endif
    ASSERT_TRUE(AwaitCalls("removal", 1));
    EXPECT_EQ(1, stream.Read([](auto& s) { return s.lost; }));
    EXPECT_FALSE(manager->IsSlotUsed(0));
#ifdef _WIN32
    EXPECT_EQ(0u, Nodes(directory.Path()).size()) << "the killed simulator's marker goes with it";
#else
    EXPECT_EQ(1u, Nodes(directory.Path()).size()) << "the killed simulator's node stays behind";
#endif

    CSimProcess second(directory.Path(), "FRESH");
    ASSERT_TRUE(second.Started());
    ASSERT_TRUE(AwaitCalls("arrival", 2));
    EXPECT_EQ(0, owner.calls.back().slot);
    EXPECT_EQ("FRESH", manager->GetCaps(0)->serialNumber);
    EXPECT_EQ(1u, owner.Count("removal"));
}

// A device that holds its answers to the capability query until the test opens the gate.
class SlowAnswerTest : public ManagerTest
{
protected:
    ~SlowAnswerTest() override { gate.Open(); }

    // A manager whose scan has found the device and asked it its first question.
    std::unique_ptr<CUSBMan> ManagerAsking()
    {
        EXPECT_EQ(0, slow.Start());
        auto manager = MakeManager();
        EXPECT_TRUE(RunUntil([&] { return gate.Asked(); }));
        return manager;
    }

    CAnswerGate gate;
    CScriptedInstrument slow{gate.Script(CapabilityAnswers()), CScriptedInstrument::Echo};
};

TEST_F(SlowAnswerTest, ScanReturnsWhileADeviceIsAskedAndItArrivesOnceItsAnswersAreIn)
{
    auto manager = ManagerAsking();
    // The event loop runs on while the device has its first question: nothing of it is known.
    RunFor(100ms);
    EXPECT_EQ(0u, owner.Count("arrival"));
    EXPECT_FALSE(manager->IsSlotUsed(0));

    gate.Open();
    ASSERT_TRUE(AwaitCalls("arrival", 1));
    EXPECT_EQ(0, owner.calls[0].slot);
    ASSERT_NE(nullptr, manager->GetCaps(0));
    EXPECT_EQ(98, manager->GetCaps(0)->osVersion);
    EXPECT_EQ("SN0001", manager->GetCaps(0)->serialNumber);
    manager->OpenPort(0, &stream);
    EXPECT_TRUE(manager->IsOpen(0)) << "the query has let the device go";
}

// Linux's alone: on Windows a pipe's node goes only when its server leaves it, which waits for
// the query's answers.
#ifndef _WIN32
TEST_F(SlowAnswerTest, DeviceThatGoesWhileItIsAskedIsNeverReported)
{
    auto manager = ManagerAsking();
    // Its node goes, as when the device is pulled, while the question is still open; the scan
    // after the notice sees it gone, and then its answers come in.
    ASSERT_TRUE(std::filesystem::remove(slow.Path()));
    RunFor(500ms);
    gate.Open();
    RunFor(300ms);
    EXPECT_EQ(0u, owner.Count("arrival"));
    EXPECT_EQ(0u, owner.Count("removal"));
    EXPECT_FALSE(manager->IsSlotUsed(0));
    EXPECT_EQ(nullptr, manager->GetCaps(0));
}
#endif

TEST_F(SlowAnswerTest, ManagerDestroyedWhileADeviceIsAskedCancelsTheQuestion)
{
    auto manager = ManagerAsking();
    const auto destroying = Clock::now();
    manager.reset();
    EXPECT_LT(Clock::now() - destroying, 2s) << "the question is cancelled, not waited out";
#ifndef _WIN32
    EXPECT_EQ(0u, ThreadNames().count("usb-query"));
#endif
    gate.Open();
    RunFor(100ms);
    EXPECT_TRUE(owner.calls.empty());
}

TEST_F(ManagerTest, BurstOfNoticesGivesOneScan250msAfterTheLast)
{
    auto manager = MakeManager();
    RunFor(400ms); // the scan after construction has found nothing
    std::vector<std::unique_ptr<CScriptedInstrument>> devices;
    // Overwritten in each round, so that after the loop it holds the time of the last start,
    // against which all arrivals are measured.
    Clock::time_point last;
    for (int i = 0; i < 4; ++i)
    {
        devices.push_back(
            std::make_unique<CScriptedInstrument>(CapabilityAnswers(), CScriptedInstrument::Echo));
        ASSERT_EQ(0, devices.back()->Start(kControlClass, "D" + std::to_string(i)));
        last = Clock::now();
        // The gap of 120 ms is shorter than the 250 ms delay, so each notice has to restart the
        // wait. The devices start at about 0, 120, 240 and 360 ms and the scan is due at about 610
        // ms. Counted from the first notice it would come at 250 ms, before the last device, and
        // the difference below would be negative.
        RunFor(120ms);
    }
    ASSERT_TRUE(AwaitCalls("arrival", 4));
    for (const auto& call : owner.calls)
    {
        // A scan between the notices would have found the first devices early.
        EXPECT_GE(call.when - last, 240ms);
    }
    EXPECT_EQ((std::set<int>{0, 1, 2, 3}), owner.Slots("arrival"));
}

TEST_F(ManagerTest, DeviceHeldElsewhereOnArrivalIsReportedBusyAndKeepsItsSlotUntilItLeaves)
{
    ASSERT_EQ(0, instrument.Start(kControlClass, "A"));
    std::unique_ptr<Platform::CDeviceHandle> holder;
    // The instrument is held before the manager exists, so its very first query already fails with
    // EACCES.
    ASSERT_EQ(
        0, Platform::CDeviceHandle::Open(instrument.Path(), Platform::DeviceAccess::Data, holder));
    CScriptedInstrument other(CapabilityAnswers(), CScriptedInstrument::Echo);
    ASSERT_EQ(0, other.Start(kControlClass, "B"));
    auto manager = MakeManager();
    ASSERT_TRUE(AwaitCalls("arrival", 1));
    ASSERT_EQ(1u, owner.Count("device error"));
    const auto& busy = owner.calls[0];
    EXPECT_EQ("device error", busy.what);
    EXPECT_EQ(0, busy.slot);
    EXPECT_EQ(2u, busy.result.code);
    EXPECT_EQ(static_cast<std::uint32_t>(EACCES), busy.result.error);
    // The busy device occupies slot 0 without an arrival being reported, so the second device gets
    // slot 1.
    EXPECT_EQ(std::set<int>{1}, owner.Slots("arrival"));
    // The record keeps its initial values, so that it matches no filter.
    ASSERT_NE(nullptr, manager->GetCaps(0));
    EXPECT_EQ(0xFFFFFFFFu, manager->GetCaps(0)->productType);
    EXPECT_TRUE(manager->IsSlotUsed(0));

    // Letting go of the device isn't enough to have it reported. It has to leave, which frees slot
    // 0, and come again before it is queried anew and counted as the second arrival.
    holder.reset();
    instrument.Leave();
    ASSERT_TRUE(AwaitCalls("removal", 1));
    EXPECT_EQ(std::set<int>{0}, owner.Slots("removal"));
    ASSERT_EQ(0, instrument.Start(kControlClass, "A"));
    ASSERT_TRUE(AwaitCalls("arrival", 2));
    EXPECT_EQ(0, owner.calls.back().slot);
}

TEST_F(ManagerTest, OpenPortOfADeviceHeldElsewhereMarksItBusy)
{
    ASSERT_EQ(0, instrument.Start());
    auto manager = MakeManager();
    ASSERT_TRUE(AwaitCalls("arrival", 1));
    std::unique_ptr<Platform::CDeviceHandle> holder;
    ASSERT_EQ(
        0, Platform::CDeviceHandle::Open(instrument.Path(), Platform::DeviceAccess::Data, holder));
    const USBResult thrown = Thrown([&] { manager->OpenPort(0, &stream); });
    EXPECT_EQ(2u, thrown.code);
    // The exception carries only code 2 with error 0. The system error EACCES goes to the owner in
    // the "device error" call.
    EXPECT_EQ(0u, thrown.error);
    EXPECT_TRUE(manager->GetCaps(0)->busy);
    EXPECT_FALSE(manager->IsOpen(0));
    ASSERT_EQ(1u, owner.Count("device error"));
    EXPECT_EQ(static_cast<std::uint32_t>(EACCES), owner.calls.back().result.error);
}

TEST_F(ManagerTest, TwentyFirstDeviceIsNeverReported)
{
    std::vector<std::unique_ptr<CScriptedInstrument>> devices;
    for (int i = 0; i < 21; ++i)
    {
        const std::string serial = Serial(i);
        InstrumentSetup setup;
        setup.serialNumber = serial;
        devices.push_back(std::make_unique<CScriptedInstrument>(CapabilityAnswers(setup),
                                                                CScriptedInstrument::Echo));
        // The serial number doubles as the node name, which ties the order of the nodes to the
        // numbers D00 to D20.
        ASSERT_EQ(0, devices.back()->Start(kControlClass, serial));
    }
    auto manager = MakeManager();
    ASSERT_TRUE(AwaitCalls("arrival", 20));
    // The wait above ends at the twentieth arrival, so the loop runs on for longer than the 250 ms
    // scan delay to give a twenty-first the time to appear.
    RunFor(400ms);
    EXPECT_EQ(20u, owner.Count("arrival"));
    for (int slot = 0; slot < 20; ++slot)
    {
        // Names sort in the order the devices were started: the last one is left out.
        const std::string serial = Serial(slot);
        ASSERT_NE(nullptr, manager->GetCaps(slot));
        EXPECT_EQ(serial, manager->GetCaps(slot)->serialNumber);
    }

    // The device that got no slot stays known: a freed slot does not go to it.
    devices[5]->Leave();
    ASSERT_TRUE(AwaitCalls("removal", 1));
    // Device D20 is still present and slot 5 is free; this wait would let a scan hand the slot
    // over if the manager did so.
    RunFor(400ms);
    EXPECT_EQ(20u, owner.Count("arrival"));
    EXPECT_FALSE(manager->IsSlotUsed(5));
    // A device that arrives afresh takes it.
    ASSERT_EQ(0, devices[5]->Start(kControlClass, "D05"));
    // The count is 20 from the start plus this one. D05 gets slot 5 again because it is the lowest
    // free slot, not because the manager remembers it.
    ASSERT_TRUE(AwaitCalls("arrival", 21));
    EXPECT_EQ(5, owner.calls.back().slot);
    EXPECT_EQ("D05", manager->GetCaps(5)->serialNumber);
}

// --- The capability query on a real device node ---------------------------------------------

TEST_F(ManagerTest, QueryOfAClassOutsideTheTableOpensNothing)
{
    ASSERT_EQ(0, instrument.Start());
    CDeviceCapabilities record(3);
    EXPECT_EQ(CapsResult::UndefinedClass,
              CUSBMan::QueryDeviceCapabilities(instrument.Path(),
                                               "{11111111-2222-3333-4444-555555555555}", record));
    // The class is looked up before the device is touched, so the count of opens stays at 0 and
    // the record keeps its initial values.
    EXPECT_EQ(0, instrument.Opens());
    EXPECT_EQ(0xFFFFFFFFu, record.productType);
}

TEST_F(ManagerTest, QueryThroughALegacyDriverMakesNoControlTransfer)
{
    InstrumentSetup legacy;
    // The driver name alone decides the path taken. The request for it is the single control code
    // the instrument sees, and everything else in the record is then filled in without asking the
    // device.
    legacy.driverName = "HARRKUSB 2.1";
    instrument.SetControls(CapabilityAnswers(legacy));
    ASSERT_EQ(0, instrument.Start());
    CDeviceCapabilities record(0);
    EXPECT_EQ(CapsResult::Supported,
              CUSBMan::QueryDeviceCapabilities(instrument.Path(), kControlClass, record));
    EXPECT_EQ(std::vector<std::uint32_t>{Kelm::USB::IoControl::kDriverName},
              instrument.ControlCodes());
    EXPECT_TRUE(record.legacyDriver);
    // These are fixed values for the legacy driver, not answers of the instrument, which would
    // give product type 46 and manufacturer "Harrik". Role and frame size have no such value and
    // stay at -1 and 0.
    EXPECT_EQ(3u, record.productType);
    EXPECT_FALSE(record.hasEventPipe);
    EXPECT_EQ("Harrikon", record.manufacturer);
    EXPECT_EQ("Harrik Generic USB Driver", record.product);
    EXPECT_EQ(-1, record.role);
    EXPECT_EQ(0u, record.maxFrameSize);
}

TEST_F(ManagerTest, QueryOfAHeldOrMissingDeviceKeepsTheRecord)
{
    ASSERT_EQ(0, instrument.Start());
    // The path is copied while the device is present, as it is used again after the device has
    // left.
    const std::string path = instrument.Path();
    std::unique_ptr<Platform::CDeviceHandle> holder;
    // Holding the device with Query access is enough to make another query fail; the tests above
    // hold it with Data access.
    ASSERT_EQ(0, Platform::CDeviceHandle::Open(path, Platform::DeviceAccess::Query, holder));
    CDeviceCapabilities record(0);
    int error = 0;
    EXPECT_EQ(CapsResult::Busy,
              CUSBMan::QueryDeviceCapabilities(path, kControlClass, record, &error));
    EXPECT_EQ(EACCES, error);
    EXPECT_EQ(-1, record.role);
    EXPECT_EQ(0xFFFFFFFFu, record.productType);
    holder.reset();
    instrument.Leave();
    EXPECT_EQ(CapsResult::OpenFailed,
              CUSBMan::QueryDeviceCapabilities(path, kControlClass, record, &error));
    EXPECT_EQ(0xFFFFFFFFu, record.productType);
}

// --- Transfers ------------------------------------------------------------------------------

TEST_F(ManagerTest, FramesTravelBothWaysWithPointerWideTagsAndRisingSequences)
{
    // The instrument echoes each frame, so one round checks both directions. The sizes run from a
    // bare frame to 49152 bytes, the largest frame size the device reports.
    auto manager = OpenInstrument();
    const std::vector<Bytes> frames = {TestSupport::MakeFrame(7, 0, 0), Pattern(1024, 1),
                                       Pattern(49152, 2)};
    // More than 32 bits, as a protocol's address is.
    const std::intptr_t tag = static_cast<std::intptr_t>(0x7EDCBA9876543210LL);
    std::vector<std::int32_t> sequences;
    for (const Bytes& frame : frames)
    {
        sequences.push_back(manager->WriteAsync(0, frame.data(), frame.size(), tag));
        // Waits for the echo before the next write. The loop has to run for this, because the
        // manager starts its next read from there and a second echo would otherwise find no read
        // waiting.
        ASSERT_TRUE(RunUntil(
            [&]
            { return stream.Read([&](auto& s) { return s.reads.size(); }) == sequences.size(); }));
    }
    stream.Read(
        [&](CStreamRecorder& s)
        {
            EXPECT_EQ(frames, s.reads);
            for (const USBResult& result : s.readResults)
            {
                EXPECT_EQ(0u, result.code);
            }
            EXPECT_EQ(frames.size(), s.writes.size());
            for (std::size_t i = 0; i < s.writes.size(); ++i)
            {
                EXPECT_EQ(0u, s.writes[i].result.code);
                EXPECT_EQ(frames[i].size(), s.writes[i].written);
                EXPECT_EQ(tag, s.writes[i].tag);
                EXPECT_EQ(sequences[i], s.writes[i].sequence);
            }
        });
    // Each asynchronous write gets the number after the previous one, so a caller can match a
    // completion to the value WriteAsync returned.
    EXPECT_EQ(sequences[0] + 1, sequences[1]);
    EXPECT_EQ(sequences[1] + 1, sequences[2]);
}

TEST_F(ManagerTest, WritesUpToALargestFrameGoThroughAndLongerOnesAreRefusedWithCode8)
{
    auto manager = OpenInstrument();
    // An echo of the largest block would not fit the read buffer, so the instrument is told to
    // answer nothing.
    instrument.SetResponder(&CScriptedInstrument::Silent);
    const Bytes tooLong(Kelm::USB::kMaxWriteSize + 1, 0x5A);
    const USBResult thrown =
        Thrown([&] { manager->WriteAsync(0, tooLong.data(), tooLong.size(), 1); });
    EXPECT_EQ(8u, thrown.code);
    EXPECT_EQ(static_cast<std::uint32_t>(EMSGSIZE), thrown.error);
    EXPECT_EQ(8u, Thrown([&] { manager->WriteSync(0, tooLong.data(), tooLong.size()); }).code);

    // A 65,536-byte block in its frame, larger than the read buffer.
    const Bytes largest = Pattern(65558, 9);
    manager->WriteAsync(0, largest.data(), largest.size(), 1);
    ASSERT_TRUE(instrument.AwaitBulkOut(1));
    EXPECT_EQ(std::vector<Bytes>{largest}, instrument.BulkOut());
    ASSERT_TRUE(stream.Await([](auto& s) { return s.writes.size() == 1; }));
    stream.Read([](CStreamRecorder& s) { EXPECT_EQ(65558u, s.writes[0].written); });
}

TEST_F(ManagerTest, WritesBehindAPendingOneWaitInOrderWithoutHoldingTheCaller)
{
    auto manager = OpenInstrument(300ms);
    instrument.SetResponder(&CScriptedInstrument::Silent);
    // The device takes the first transfer and then stops reading: the second stays pending.
    instrument.HoldBulkOut();
    std::vector<Bytes> frames;
    std::vector<std::int32_t> sequences;
    const auto write = [&](std::size_t size, std::intptr_t tag)
    {
        frames.push_back(Pattern(size, static_cast<std::uint8_t>(tag)));
        sequences.push_back(
            manager->WriteAsync(0, frames.back().data(), frames.back().size(), tag));
    };
    write(32, 1);
    ASSERT_TRUE(instrument.AwaitBulkOut(1));
    write(48, 2);
    // These wait behind the pending one; the calls came back although the device still reads
    // nothing.
    write(64, 3);
    write(80, 4);
    EXPECT_EQ(1u, instrument.BulkOut().size());
    EXPECT_EQ((std::vector<std::int32_t>{sequences[0], sequences[0] + 1, sequences[0] + 2,
                                         sequences[0] + 3}),
              sequences);

    // Once the device reads again, the pending write ends and the waiting ones follow in order.
    RunFor(50ms);
    instrument.Release();
    ASSERT_TRUE(RunUntil([&] { return Writes() == 4; }));
    EXPECT_EQ(frames, instrument.BulkOut());
    stream.Read(
        [&](CStreamRecorder& s)
        {
            for (std::size_t i = 0; i < 4; ++i)
            {
                EXPECT_EQ(0u, s.writes[i].result.code);
                EXPECT_EQ(frames[i].size(), s.writes[i].written);
                EXPECT_EQ(static_cast<std::intptr_t>(i + 1), s.writes[i].tag);
                EXPECT_EQ(sequences[i], s.writes[i].sequence);
            }
        });
}

TEST_F(ManagerTest, WritesBehindOneThatOutlivesTheLimitFailWithCode8)
{
    auto manager = OpenInstrument(300ms);
    instrument.SetResponder(&CScriptedInstrument::Silent);
    instrument.HoldBulkOut();
    const Bytes first = Pattern(32, 1);
    const Bytes second = Pattern(48, 2);
    const Bytes third = Pattern(64, 3);
    manager->WriteAsync(0, first.data(), first.size(), 1);
    ASSERT_TRUE(instrument.AwaitBulkOut(1));
    manager->WriteAsync(0, second.data(), second.size(), 2);
    const auto started = Clock::now();
    const std::int32_t waiting = manager->WriteAsync(0, third.data(), third.size(), 3);

    // The write ahead of it is still pending when the limit has passed: the waiting one ends as
    // failed, and so would any other started before the pending one ends.
    ASSERT_TRUE(RunUntil([&] { return Writes() == 2; }));
    EXPECT_GE(Clock::now() - started, 290ms);
    stream.Read(
        [&](CStreamRecorder& s)
        {
            EXPECT_EQ(8u, s.writes[1].result.code);
            EXPECT_EQ(static_cast<std::uint32_t>(ETIMEDOUT), s.writes[1].result.error);
            EXPECT_EQ(3, s.writes[1].tag);
            EXPECT_EQ(waiting, s.writes[1].sequence);
        });
    const USBResult thrown = Thrown([&] { manager->WriteAsync(0, third.data(), third.size(), 3); });
    EXPECT_EQ(8u, thrown.code);
    EXPECT_EQ(static_cast<std::uint32_t>(ETIMEDOUT), thrown.error);

    // Once the device reads again, the pending write ends and the next one goes.
    instrument.Release();
    ASSERT_TRUE(RunUntil([&] { return Writes() == 3; }));
    manager->WriteAsync(0, third.data(), third.size(), 3);
    ASSERT_TRUE(RunUntil([&] { return Writes() == 4; }));
    EXPECT_EQ((std::vector<Bytes>{first, second, third}), instrument.BulkOut());
    stream.Read(
        [](CStreamRecorder& s)
        {
            EXPECT_EQ(0u, s.writes[2].result.code);
            EXPECT_EQ(2, s.writes[2].tag);
            EXPECT_EQ(0u, s.writes[3].result.code);
            EXPECT_EQ(3, s.writes[3].tag);
        });
}

// The limit's timer outlives the wait that armed it; a later wait is timed from its own pending
// write, neither cut short by the earlier one's deadline nor forgotten.
TEST_F(ManagerTest, ALaterWaitBehindAHeldWriteFailsAtItsOwnLimit)
{
    auto manager = OpenInstrument(400ms);
    instrument.SetResponder(&CScriptedInstrument::Silent);
    const Bytes frame = Pattern(32, 1);
    // A held device confirms one write and leaves the next one pending.
    instrument.HoldBulkOut();
    manager->WriteAsync(0, frame.data(), frame.size(), 1);
    ASSERT_TRUE(instrument.AwaitBulkOut(1));
    manager->WriteAsync(0, frame.data(), frame.size(), 2);
    manager->WriteAsync(0, frame.data(), frame.size(), 3);
    instrument.Release();
    ASSERT_TRUE(RunUntil([&] { return Writes() == 3; }));

    RunFor(200ms);
    instrument.HoldBulkOut();
    manager->WriteAsync(0, frame.data(), frame.size(), 4);
    ASSERT_TRUE(instrument.AwaitBulkOut(4));
    const auto started = Clock::now();
    manager->WriteAsync(0, frame.data(), frame.size(), 5);
    manager->WriteAsync(0, frame.data(), frame.size(), 6);
    ASSERT_TRUE(RunUntil([&] { return Writes() == 5; }));
    EXPECT_GE(Clock::now() - started, 390ms);
    stream.Read(
        [](CStreamRecorder& s)
        {
            EXPECT_EQ(8u, s.writes[4].result.code);
            EXPECT_EQ(static_cast<std::uint32_t>(ETIMEDOUT), s.writes[4].result.error);
            EXPECT_EQ(6, s.writes[4].tag);
        });
    instrument.Release();
    ASSERT_TRUE(RunUntil([&] { return Writes() == 6; }));
    stream.Read(
        [](CStreamRecorder& s)
        {
            EXPECT_EQ(0u, s.writes[5].result.code);
            EXPECT_EQ(5, s.writes[5].tag);
        });
}

TEST_F(ManagerTest, FailedBulkWriteCompletesWithCode8AndTheDevicesError)
{
    auto manager = OpenInstrument();
    // The failure happens in the device after WriteAsync has returned, so it can't be thrown. It
    // comes with the completion, which keeps the caller's tag.
    instrument.server.FailBulkOut(EIO);
    const Bytes frame = Pattern(100, 3);
    manager->WriteAsync(0, frame.data(), frame.size(), 42);
    ASSERT_TRUE(stream.Await([](auto& s) { return !s.writes.empty(); }));
    stream.Read(
        [](CStreamRecorder& s)
        {
            EXPECT_EQ(8u, s.writes[0].result.code);
            EXPECT_EQ(static_cast<std::uint32_t>(EIO), s.writes[0].result.error);
            EXPECT_EQ(42, s.writes[0].tag);
        });
}

TEST_F(ManagerTest, WriteSyncPastItsLimitLeavesTheCallersBufferFree)
{
    // The limit is the only difference from the default of 5 s; the device takes the first
    // transfer and then stops reading, so the second stays pending.
    auto manager = OpenInstrument(300ms);
    instrument.HoldBulkOut();
    const Bytes first = Pattern(32, 1);
    EXPECT_EQ(first.size(), manager->WriteSync(0, first.data(), first.size()));
    ASSERT_TRUE(instrument.AwaitBulkOut(1));

    Bytes second = Pattern(2048, 2);
    const Bytes original = second;
    const auto started = Clock::now();
    const USBResult thrown = Thrown([&] { manager->WriteSync(0, second.data(), second.size()); });
    EXPECT_GE(Clock::now() - started, 290ms);
    EXPECT_EQ(8u, thrown.code);
    // EINPROGRESS and not ETIMEDOUT: this write has been started and goes on after the exception,
    // whereas the asynchronous one timed out before it began. A caller that sends the data again
    // would send it twice.
    EXPECT_EQ(static_cast<std::uint32_t>(EINPROGRESS), thrown.error);

    // The caller may reuse its buffer at once: the device still gets what was there.
    std::fill(second.begin(), second.end(), 0xDD);
    second.clear();
    second.shrink_to_fit();
    instrument.Release();
    ASSERT_TRUE(instrument.AwaitBulkOut(2));
    EXPECT_EQ(original, instrument.BulkOut()[1]);
    // Both completions still arrive, as those of synchronous writes: tag 0, sequence -1.
    ASSERT_TRUE(stream.Await([](auto& s) { return s.writes.size() == 2; }));
    stream.Read(
        [](CStreamRecorder& s)
        {
            for (const auto& write : s.writes)
            {
                EXPECT_EQ(0, write.tag);
                EXPECT_EQ(-1, write.sequence);
            }
        });
}

TEST_F(ManagerTest, SecondReadWhilePendingThrowsCode5AndAFailedNextReadIsReportedNotThrown)
{
    auto manager = OpenInstrument();
    Bytes spare(Kelm::USB::kTransferBufferSize);
    // OpenPort has already started a read of its own, so a further one is refused with code 5.
    EXPECT_EQ(5u, Thrown([&] { manager->ReadAsync(0, spare.data(), spare.size()); }).code);

    // A block arrives; before the GUI thread starts the next read, a read is started here, so
    // that the manager's own read fails in its handler.
    instrument.SendBulkIn(Pattern(20, 4));
    // Await and not RunUntil: running the loop here would let the manager start its next read
    // first, and the ReadAsync below would be the one refused.
    ASSERT_TRUE(stream.Await([](auto& s) { return s.reads.size() == 1; }));
    EXPECT_TRUE(manager->ReadAsync(0, spare.data(), spare.size()));
    // Now the loop runs and the manager's own read meets the one just started. There is no caller
    // to throw to, so code 5 is reported to the stream as an error.
    ASSERT_TRUE(
        RunUntil([&] { return stream.Read([](auto& s) { return s.errors.size(); }) == 1; }));
    stream.Read([](CStreamRecorder& s) { EXPECT_EQ(5u, s.errors[0].code); });

    // The read started here goes on: its bytes land in its own buffer and are reported.
    instrument.SendBulkIn(Pattern(30, 5));
    ASSERT_TRUE(RunUntil([&] { return stream.Read([](auto& s) { return s.reads.size(); }) == 2; }));
    stream.Read([](CStreamRecorder& s) { EXPECT_EQ(Pattern(30, 5), s.reads[1]); });
    EXPECT_EQ(Pattern(30, 5), Bytes(spare.begin(), spare.begin() + 30));
}

TEST_F(ManagerTest, EventRecordsReachTheCallbackInOrder)
{
    auto manager = OpenInstrument();
    for (std::uint8_t first : {0x11, 0x22, 0x33})
    {
        ASSERT_EQ(0, instrument.SendEvent(first));
    }
    ASSERT_TRUE(stream.Await([](auto& s) { return s.events.size() == 3; }));
    stream.Read(
        [](CStreamRecorder& s)
        {
            for (std::size_t i = 0; i < 3; ++i)
            {
                EXPECT_EQ(16u, s.events[i].size());
                // The first bytes are multiples of 0x11, so the index gives the expected value:
                // 0x11 * 3 = 0x33 for the third record. A lost or swapped record would break the
                // match.
                EXPECT_EQ(0x11 * (i + 1), s.events[i][0]);
                EXPECT_EQ(0u, s.eventResults[i].code);
            }
        });
}

TEST_F(ManagerTest, ClosePortWithAPendingReadSendsTheVersionQueryAndSwallowsTheAnswer)
{
    auto manager = OpenInstrument();
    const Bytes reply = TestSupport::MakeFrame(7, 0, 1, Bytes(16, 0));
    // The responder answers any write with the reply, which completes the read left pending by
    // OpenPort. It refers to the local reply, so it is replaced before the test ends.
    instrument.SetResponder([&reply](CScriptedInstrument& device, const Bytes&)
                            { device.SendBulkIn(reply); });
    manager->ClosePort(0);
    EXPECT_FALSE(manager->IsOpen(0));
    EXPECT_TRUE(manager->IsSlotUsed(0));
    ASSERT_TRUE(instrument.AwaitBulkOut(1));
    EXPECT_EQ(TestSupport::MakeFrame(7, 0, 0), instrument.BulkOut()[0]);
    // Gives a late answer the time to turn up. It belongs to the closing and must reach the stream
    // neither as data nor as an error.
    RunFor(200ms);
    stream.Read(
        [](CStreamRecorder& s)
        {
            EXPECT_TRUE(s.reads.empty());
            EXPECT_TRUE(s.errors.empty());
        });

    // Opened again, the slot works as before.
    manager->OpenPort(0, &stream);
    instrument.SetResponder(&CScriptedInstrument::Echo);
    const Bytes frame = Pattern(10, 6);
    manager->WriteAsync(0, frame.data(), frame.size(), 5);
    // The count is exactly 1, so the echo is the first block the stream ever sees and the
    // swallowed answer has not come back with the reopened slot.
    ASSERT_TRUE(RunUntil([&] { return stream.Read([](auto& s) { return s.reads.size(); }) == 1; }));
    stream.Read([&](CStreamRecorder& s) { EXPECT_EQ(frame, s.reads[0]); });
}

TEST_F(ManagerTest, ClosePortDoesNotWaitOutADeviceThatTakesNothing)
{
    auto manager = OpenInstrument(20s);
    // The version query that the close sends is neither taken nor confirmed.
    instrument.server.WithholdBulkOut(true);
    const auto closing = Clock::now();
    manager->ClosePort(0);
    EXPECT_LT(Clock::now() - closing, 5s) << "the close waited for the write limit";
    EXPECT_FALSE(manager->IsOpen(0));
    RunFor(100ms);
    stream.Read(
        [](CStreamRecorder& s)
        {
            EXPECT_TRUE(s.reads.empty());
            EXPECT_TRUE(s.writes.empty());
            EXPECT_TRUE(s.errors.empty());
        });

    instrument.server.WithholdBulkOut(false);
    manager->OpenPort(0, &stream);
    const Bytes frame = Pattern(10, 6);
    manager->WriteAsync(0, frame.data(), frame.size(), 5);
    ASSERT_TRUE(RunUntil([&] { return stream.Read([](auto& s) { return s.reads.size(); }) == 1; }));
    stream.Read([&](CStreamRecorder& s) { EXPECT_EQ(frame, s.reads[0]); });
}

// Takes each transfer slowly, as a busy window would; those whose data was waiting are taken on
// the GUI thread.
class CSlowReader : public CStreamRecorder
{
public:
    void OnReadComplete(const USBResult& result, const std::uint8_t* bytes,
                        std::size_t length) override
    {
        std::this_thread::sleep_for(1ms);
        CStreamRecorder::OnReadComplete(result, bytes, length);
    }
};

TEST_F(ManagerTest, DeviceThatIsAlwaysAheadStillLetsTheEventLoopTurn)
{
    EXPECT_EQ(0, instrument.Start());
    auto manager = MakeManager();
    ASSERT_TRUE(AwaitCalls("arrival", 1));
    CSlowReader reader;
    manager->OpenPort(0, &reader);
    // Twice as fast as they are taken: from the second on, every read finds its data waiting.
    constexpr int kSent = 150;
    std::thread sender(
        [&]
        {
            for (int i = 0; i < kSent; ++i)
            {
                instrument.SendBulkIn(Pattern(64, static_cast<std::uint8_t>(i)));
                std::this_thread::sleep_for(500us);
            }
        });
    ASSERT_TRUE(reader.Await([](auto& s) { return !s.reads.empty(); }));
    std::size_t takenWhenTurned = 0;
    wxTimer turn;
    turn.Bind(wxEVT_TIMER, [&](wxTimerEvent&)
              { takenWhenTurned = reader.Read([](auto& s) { return s.reads.size(); }); });
    turn.StartOnce(5);
    ASSERT_TRUE(RunUntil([&] { return takenWhenTurned > 0; }));
    EXPECT_LT(takenWhenTurned, static_cast<std::size_t>(kSent))
        << "the timer had to wait until the device had nothing more waiting";
    ASSERT_TRUE(RunUntil(
        [&]
        {
            return reader.Read([](auto& s) { return s.reads.size(); }) ==
                   static_cast<std::size_t>(kSent);
        }));
    sender.join();
    reader.Read(
        [](CStreamRecorder& s)
        {
            for (int i = 0; i < kSent; ++i)
            {
                EXPECT_EQ(Pattern(64, static_cast<std::uint8_t>(i)), s.reads[i]);
            }
        });
    manager->ClosePort(0);
}

// --- The manager's threads ------------------------------------------------------------------

#ifndef _WIN32
TEST_F(ManagerTest, ThreadsEndWithTheManagerAndANewManagerStartsItsOwn)
{
    const auto baseline = ThreadNames();
    ASSERT_EQ(0, instrument.Start());
    for (int round = 0; round < 2; ++round)
    {
        SCOPED_TRACE(round);
        CStreamRecorder recorder;
        {
            auto manager = MakeManager();
            EXPECT_EQ(1u, ThreadNames().count("usb-events"));
            EXPECT_EQ(1u, ThreadNames().count("usb-query"));
            ASSERT_TRUE(AwaitCalls("arrival", static_cast<std::size_t>(round) + 1));
            manager->OpenPort(0, &recorder);
            // A read completion needs the driver's thread, a record the listener thread.
            instrument.SendBulkIn(Pattern(8, 1));
            instrument.SendEvent(0x22);
            ASSERT_TRUE(
                recorder.Await([](auto& s) { return !s.reads.empty() && !s.events.empty(); }));
            manager->ClosePort(0);
        }
        EXPECT_EQ(0u, ThreadNames().count("usb-events"));
        EXPECT_EQ(0u, ThreadNames().count("usb-query"));
    }
    instrument.Leave();
    RunUntil([&] { return ThreadNames() == baseline; }, 5s);
    EXPECT_EQ(baseline, ThreadNames());
}
#endif

TEST_F(ManagerTest, ManagerDestroyedWhileTransfersRunStopsItsThreadsBeforeTheSlotsGo)
{
    auto manager = OpenInstrument();
    std::atomic<bool> flood{true};
    std::thread sender(
        [&]
        {
            for (std::uint8_t i = 0; flood; ++i)
            {
                instrument.SendEvent(i);
                instrument.SendBulkIn(Pattern(4096, i));
            }
        });
    ASSERT_TRUE(stream.Await([](auto& s) { return !s.reads.empty() && s.events.size() > 10; }));
    // Not closed first, as a stream would: the manager must still stop cleanly.
    manager.reset();
    const auto after = stream.Read([](auto& s) { return s.reads.size() + s.events.size(); });
#ifndef _WIN32
    EXPECT_EQ(0u, ThreadNames().count("usb-events"));
#endif
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(after, stream.Read([](auto& s) { return s.reads.size() + s.events.size(); }));
    flood = false;
    sender.join();
}

} // namespace
} // namespace UsbTest
