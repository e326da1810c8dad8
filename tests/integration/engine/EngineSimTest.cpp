// Whole updates against the simulated instrument, in this process with its restarts at once.

#include "tests/integration/engine/EngineFixture.h"
#include "tools/sim/SimInstrument.h"

#include <cerrno>
#include <numeric>

namespace EngineTest
{
namespace
{

using Strings = std::vector<std::string>;

// The lines the simulator prints, kept for the test to look at.
class CSimLines
{
public:
    void Add(std::string_view line)
    {
        std::lock_guard lock(m_mutex);
        m_lines.emplace_back(line);
    }
    std::size_t Count(std::string_view part) const
    {
        std::lock_guard lock(m_mutex);
        return static_cast<std::size_t>(std::count_if(
            m_lines.begin(), m_lines.end(),
            [&](const std::string& line) { return line.find(part) != std::string::npos; }));
    }
    // The progress values that the display was given, in order.
    std::vector<int> DisplayProgress() const
    {
        std::lock_guard lock(m_mutex);
        std::vector<int> values;
        for (const std::string& line : m_lines)
        {
            const std::size_t value = line.find(" progress=");
            if (line.find("ui CReqProgress") != std::string::npos && value != std::string::npos)
                values.push_back(std::stoi(line.substr(value + 10)));
        }
        return values;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// Puts the simulator in place of the scripted instrument: the base's device and script stay null,
// and its StartHost, StartUpdate and progress log are used as they are.
class SimUpdateTest : public EngineFixture
{
protected:
    void SetUp() override
    {
        // Must come first, because it creates the folder that flashPath is built from.
        EngineFixture::SetUp();
        options.flashPath = folder + "/flash";
        options.restartDelay = std::chrono::milliseconds(0);
    }
    void TearDown() override
    {
        // The host goes first, as the window's end would leave the instrument plugged in.
        engine.reset();
        // The engine was given the port and the port the factory, so they go in the reverse order
        // of their making.
        port.reset();
        factory.reset();
        // Needed before the members are destroyed: lines is declared after sim and would go first,
        // while the simulator's callback still refers to it. The base then deletes the folder that
        // holds the flash file.
        sim.reset();
        EngineFixture::TearDown();
    }

    // Hides the base's Connect. A test sets options and image before the call, since the simulator
    // is built from options here and StartHost validates image.
    void Connect()
    {
        sim = std::make_unique<Sim::CSimInstrument>(options, [this](std::string_view line)
                                                    { lines.Add(line); });
        ASSERT_EQ(0, sim->Start());
        StartHost();
        ASSERT_TRUE(RunUntil([&] { return progress.Has("Enable:1"); }));
    }

    // Starts an update and runs it to its end, successful or not.
    void Update()
    {
        ASSERT_TRUE(StartUpdate());
        // Not being busy covers failure too, so each test checks the outcome itself. The limit
        // replaces the usual 30 seconds because a full image takes thousands of acknowledged
        // blocks.
        ASSERT_TRUE(RunUntil([&] { return !engine->IsBusy(); }, std::chrono::minutes(5)));
    }

    Sim::Options options;
    std::unique_ptr<Sim::CSimInstrument> sim;
    CSimLines lines;
};

TEST_F(SimUpdateTest, ShippedContainerGoesIntoTheFlashByteForByte)
{
    image = Container(98, 6, false);
    ASSERT_EQ(3970046u, image.size());
    ASSERT_NO_FATAL_FAILURE(Connect());
    EXPECT_EQ("Status:Your current OS is v0.97, build 5.", progress.calls.back());
    const std::size_t mark = progress.Mark();
    ASSERT_NO_FATAL_FAILURE(Update());

    const Strings texts = {"Message:Rebooting to update mode...",
                           "Message:Freeing space for update...",
                           "Message:Sending update...",
                           "Message:Restarting...",
                           "Message:Waiting for reboot to complete...",
                           "Message:Update completed successfully."};
    EXPECT_EQ(texts, progress.Texts(mark));
    EXPECT_EQ(State::Idle, engine->GetState());
    EXPECT_EQ(1, App().updatesDone);
    EXPECT_EQ(image, sim->ReadFlash(0, static_cast<std::uint32_t>(image.size())));
    const std::optional<Sim::OsVersion> flashed = sim->FlashOsVersion();
    ASSERT_TRUE(flashed.has_value());
    EXPECT_EQ(98, flashed->version);
    EXPECT_EQ(6, flashed->build);

    // 61 sectors of 64 KB, 3,963 blocks of 1,002 bytes at the simulator's 1,024-byte frames.
    const std::vector<int> gauge = progress.Gauge(mark);
    ASSERT_EQ(1u + 60 + 1 + 3964, gauge.size());
    EXPECT_EQ(0, gauge[0]) << "at the first erase";
    EXPECT_EQ(0, gauge[1]) << "after the first acknowledgement";
    EXPECT_EQ(29, gauge[60]) << "after the sixtieth";
    EXPECT_EQ(50, gauge[61]) << "after the last";
    EXPECT_EQ(30, gauge[62]) << "when the transfer begins";
    EXPECT_EQ(100, gauge.back());
    EXPECT_TRUE(std::is_sorted(gauge.begin() + 62, gauge.end()));
    EXPECT_EQ(61u, lines.Count("it CReqErase"));
    EXPECT_EQ(3963u, lines.Count("it CReqXfrData "));
    // 3,970,046 = 3,962 × 1,002 + 122
    EXPECT_EQ(3962u, lines.Count("it CReqXfrData 1002 bytes"));
    EXPECT_EQ(1u, lines.Count("it CReqXfrData 122 bytes"));

    // The same progress on the instrument's display, with its texts.
    EXPECT_EQ(1u, lines.Count("ui CReqText \"Erasing...\""));
    EXPECT_EQ(1u, lines.Count("ui CReqText \"Receiving...\""));
    // Each value once, when it changes: the erasing goes through 0 to 29 in its 61 steps, and
    // the 3,963 blocks through 30 to 100; the window's 50 after the erasing is not shown there.
    std::vector<int> shown(101);
    std::iota(shown.begin(), shown.end(), 0);
    EXPECT_EQ(shown, lines.DisplayProgress());
    EXPECT_EQ(1u, lines.Count("ui CReqEnd"));
}

TEST_F(SimUpdateTest, LargestFramesCarryTheShippedContainerIn61Blocks)
{
    // Each frame spends 22 bytes on something other than data: 1,024 leaves 1,002 in the test
    // above, and 65,558 leaves 65,536 here.
    options.maxFrameSize = 65558;
    image = Container(98, 6, false);
    ASSERT_NO_FATAL_FAILURE(Connect());
    const std::size_t mark = progress.Mark();
    ASSERT_NO_FATAL_FAILURE(Update());

    EXPECT_EQ("Message:Update completed successfully.", progress.Texts(mark).back());
    EXPECT_EQ(image, sim->ReadFlash(0, static_cast<std::uint32_t>(image.size())));
    // 3,970,046 = 60 × 65,536 + 37,886
    EXPECT_EQ(61u, lines.Count("it CReqXfrData "));
    EXPECT_EQ(60u, lines.Count("it CReqXfrData 65536 bytes"));
    EXPECT_EQ(1u, lines.Count("it CReqXfrData 37886 bytes"));
    EXPECT_EQ(0u, lines.Count("dropped"));
    const std::vector<int> gauge = progress.Gauge(mark);
    EXPECT_EQ(100, gauge.back());
    // The transfer still starts at index 62: the number of erases follows from the image size, 61
    // sectors, and not from the frame size.
    EXPECT_TRUE(std::is_sorted(gauge.begin() + 62, gauge.end()));
}

TEST_F(SimUpdateTest, ProgressOnlyDisplayGetsNoTexts)
{
    options.seed = Sim::Seed::Compact;
    options.progressOnly = true;
    ASSERT_NO_FATAL_FAILURE(Connect());
    ASSERT_NO_FATAL_FAILURE(Update());
    EXPECT_TRUE(progress.Has("Message:Update completed successfully."));
    EXPECT_EQ(0u, lines.Count("ui CReqText"));
    // The missing texts must not mean a silent display, so at least one progress request has to
    // show up.
    EXPECT_LT(0u, lines.Count("ui CReqProgress"));
    EXPECT_EQ(image, sim->ReadFlash(0, static_cast<std::uint32_t>(image.size())));
}

TEST_F(SimUpdateTest, FailedWriteReachesTheTransferDriverBeforeTheEngine)
{
    options.seed = Sim::Seed::Compact;
    // Already in the update image, so no restart comes first and the expected texts start with the
    // freeing of space.
    options.startImage = 4;
    // Writes fail from the first sector erase on: four version queries, the image kind, the
    // protocols, the display's info and begin, the layout, "Erasing..." and progress 0 go first.
    options.failWriteStatus = EIO;
    // The writes listed above are 4 + 1 + 1 + 2 + 1 + 1 + 1 = 11, which makes the first sector
    // erase the twelfth. An added or dropped request before it shifts this number.
    options.failWriteFrom = 12;
    ASSERT_NO_FATAL_FAILURE(Connect());
    const std::size_t mark = progress.Mark();
    ASSERT_TRUE(StartUpdate());
    ASSERT_TRUE(RunUntilState(State::Failed));
    // Leaves time for late messages, which would then break the exact comparison below.
    RunFor(std::chrono::milliseconds(300));
    // Asks the port for the wording of the same error, so the test doesn't depend on the system's
    // text for EIO.
    const std::string text = port->GetErrorText({20, EIO}).utf8_string();
    const Strings expected = {"Message:Freeing space for update...",
                              "Message:CITProtocol::OnError 20 (" + text + ")",
                              "Message:CtrlProtocol::OnError 20 (" + text + ")"};
    EXPECT_EQ(expected, progress.Texts(mark));
    // The driver outlives the failure, so its state can still be read here.
    EXPECT_EQ(ITState::ITFailed, engine->GetTransferDriver()->GetState());
}

} // namespace
} // namespace EngineTest
