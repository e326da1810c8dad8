/*
 * Drives a simulated device through a real client connection and checks its flash transfers and
 * its display. A test sets options, lets Plug create the simulator, opens a CClient on its node,
 * and then compares replies with what the simulator itself reports through ReadFlash,
 * FlashOsVersion, RunningImage and its output lines. A transfer runs in the order erase, begin,
 * data, end, and the tests break that order, the ranges or the byte sum one at a time. Options
 * must be set before Plug, since the simulator is built from them there.
 */
#include "protocol/Checksum16.h"
#include "tests/integration/sim/SimTestSupport.h"

#include <cstring>

namespace SimTest
{
namespace
{

namespace Ctrl = Tarn::Protocol::Ctrl;
namespace IT = Tarn::Protocol::IT;
namespace UI = Tarn::Protocol::UI;

// Erased flash reads as 0xFF in each byte. An empty range also counts as erased, so callers must
// read a nonzero length for the answer to mean anything.
bool AllErased(const Bytes& bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0xFF; });
}

// Starts the simulator in the update image, from which the tests erase and write the flash. Tests
// that need the OS running ask for it with Restart or by changing startImage before another Plug.
class TransferTest : public SimFixture
{
protected:
    // The base set-up runs first, so that the start image chosen here is the one still standing
    // when Plug reads the options.
    void SetUp() override
    {
        SimFixture::SetUp();
        options.startImage = Ctrl::ImageUpdate;
    }
};

TEST_F(TransferTest, DescribesItsFlashInTheMemoryLayout)
{
    struct Case
    {
        std::uint32_t itVersion;
        std::uint32_t sectors;
        std::size_t frameSize; // an entry of 12 bytes up to version 2, of 24 from version 3
    };
    // With one entry per reply, the frame is 24 bytes plus the entry: 24 + 12 = 36 for version 2,
    // and 24 + 24 = 48 for versions 3 and 4. The 50-sector case shows that the count comes from
    // the options and is not fixed at 64.
    for (const Case c : {Case{3, 64, 48}, Case{2, 64, 36}, Case{4, 50, 48}})
    {
        SCOPED_TRACE("version " + std::to_string(c.itVersion));
        const Sim::Options defaults = options;
        options.itVersion = c.itVersion;
        options.sectors = c.sectors;
        Plug();
        // Client and simulator are given the same version, because the entry layout in the reply
        // depends on it.
        CClient client(c.itVersion);
        ASSERT_EQ(0, client.Open(sim->NodePath()));
        IT::CQryInfo query(&client.it);
        ASSERT_EQ(0, client.Ask(query));
        EXPECT_EQ(c.frameSize, client.last.size());
        const auto* info = client.it.Last<IT::CRpyInfo>();
        ASSERT_NE(nullptr, info);
        ASSERT_EQ(1, info->areas[0].count);
        EXPECT_EQ(kBase, info->areas[0].entries[0].address);
        EXPECT_EQ(c.sectors, info->areas[0].entries[0].sectors);
        EXPECT_EQ(kSector, info->areas[0].entries[0].sectorSize);
        client.Close();
        sim.reset();
        // The flash file outlives the simulator, so it is removed while options still holds this
        // case's settings; otherwise the next case would start on flash left by this one.
        std::filesystem::remove(options.flashPath);
        options = defaults;
    }
}

TEST_F(TransferTest, EraseLeavesTheSectorErased)
{
    Plug();
    CClient client;
    ASSERT_EQ(0, client.Open(sim->NodePath()));
    ASSERT_FALSE(AllErased(sim->ReadFlash(0, kSector))); // the seeded OS image
    EXPECT_EQ(0, Erase(client, 0));
    EXPECT_TRUE(AllErased(sim->ReadFlash(0, kSector)));
    EXPECT_FALSE(sim->FlashOsVersion());
    // Sectors are numbered from 0 to 63, so 64 is the first one past the end. The next call names
    // the valid sector 0 and is refused for its last argument alone.
    EXPECT_NE(0, Erase(client, 64));
    EXPECT_NE(0, Erase(client, 0, 1));
}

TEST_F(TransferTest, AVerifiedTransferBecomesTheOsAfterARestart)
{
    Plug();
    CClient client;
    ASSERT_EQ(0, client.Open(sim->NodePath()));
    const Bytes image = Container(98, 6);
    // The flash still holds the seeded image here and no separate Erase is made, so Transfer has
    // to cover the whole sequence, erasing included.
    ASSERT_EQ(0, Transfer(client, image));
    EXPECT_EQ(image, sim->ReadFlash(0, static_cast<std::uint32_t>(image.size())));

    Restart(client, Ctrl::ImageOS);
    EXPECT_EQ(0u, sim->RunningImage());
    std::uint32_t version = 0;
    std::uint32_t build = 0;
    ASSERT_EQ(0, client.Vendor(USB::VendorRequest::kOSVersion, version));
    ASSERT_EQ(0, client.Vendor(USB::VendorRequest::kOSBuild, build));
    EXPECT_EQ(98u, version);
    EXPECT_EQ(6u, build);
    EXPECT_TRUE(lines.Contains("running the OS image; the flash holds OS version 98, build 6"));
}

TEST_F(TransferTest, AWrongByteSumLeavesNoBootableImage)
{
    Plug();
    CClient client;
    ASSERT_EQ(0, client.Open(sim->NodePath()));
    const Bytes image = Container(98, 6);
    // The last argument spoils the byte sum, so all the data arrives and the refusal comes from
    // the final check.
    EXPECT_NE(0, Transfer(client, image, 1));
    // The container table was held back; the rest is in the flash.
    EXPECT_TRUE(AllErased(sim->ReadFlash(0, 32)));
    EXPECT_EQ(Bytes(image.begin() + 32, image.end()),
              sim->ReadFlash(32, static_cast<std::uint32_t>(image.size() - 32)));
    EXPECT_FALSE(sim->FlashOsVersion());
    Restart(client, Ctrl::ImageOS);
    // The OS image was asked for, yet the running image is 4 and not the 0 seen after a good
    // transfer: without a container table there is no OS to start.
    EXPECT_EQ(4u, sim->RunningImage());
}

TEST_F(TransferTest, AnIncompleteTransferLeavesNoBootableImage)
{
    Plug();
    CClient client;
    ASSERT_EQ(0, client.Open(sim->NodePath()));
    const Bytes image = Container(98, 6);
    ASSERT_EQ(0, Erase(client, 0));
    ASSERT_EQ(0, Begin(client, kBase, static_cast<std::uint32_t>(image.size())));
    ASSERT_EQ(0, Data(client, image.data(), 1000));
    // The sum is correct for the 1000 bytes sent, so the refusal can only come from the bytes
    // still missing out of the announced image size.
    EXPECT_NE(0, End(client, Tarn::Checksum16(image.data(), 1000, 0)));
    // The data that came is written, but without its table it is no container.
    EXPECT_FALSE(sim->FlashOsVersion());
}

TEST_F(TransferTest, WritesOnlyIntoErasedFlashInsideTheArea)
{
    Plug();
    CClient client;
    ASSERT_EQ(0, client.Open(sim->NodePath()));
    const std::uint32_t end = kBase + 64 * kSector;
    const std::uint8_t bytes[4] = {1, 2, 3, 4};

    // Both edges of the area are tried. One byte before the base fails, and so do 4 bytes from end
    // - 3, whose last byte would lie at end itself. Further down, 4 bytes from end - 4 fit exactly
    // and are accepted.
    EXPECT_NE(0, Begin(client, kBase - 1, 4));
    EXPECT_NE(0, Begin(client, end - 3, 4));
    EXPECT_NE(0, Begin(client, kBase, 4, 1));
    EXPECT_NE(0, Data(client, bytes, 4)); // nothing begun
    EXPECT_EQ(0, Begin(client, end - 4, 4));
    EXPECT_EQ(0, Data(client, bytes, 3));
    // Three bytes were taken before, so 3 + 2 = 5 exceeds the 4 announced.
    EXPECT_NE(0, Data(client, bytes, 2)); // one byte more than announced

    // Sector 0 holds the seeded image: a write there is refused and changes nothing.
    const Bytes before = sim->ReadFlash(0, 64);
    // Begin checks only the range, and succeeds although the previous transfer was never ended.
    // That the target isn't erased shows up at the first Data.
    ASSERT_EQ(0, Begin(client, kBase, 64));
    // The bytes sent equal those already there, so the refusal depends on the state of the flash
    // and not on a difference in content.
    EXPECT_NE(0, Data(client, before.data(), 64));
    EXPECT_EQ(before, sim->ReadFlash(0, 64));
    EXPECT_TRUE(sim->FlashOsVersion());
}

TEST_F(TransferTest, FlashSurvivesARestartOfTheSimulator)
{
    Plug();
    {
        CClient client;
        ASSERT_EQ(0, client.Open(sim->NodePath()));
        ASSERT_EQ(0, Transfer(client, Container(98, 6)));
    }
    // The client has gone with its scope before the simulator does. The new simulator gets the
    // same flash path and starts straight in the OS image, so version and build can only come from
    // the file.
    sim.reset();
    options.startImage = Ctrl::ImageOS;
    Plug();
    ASSERT_TRUE(sim->FlashOsVersion());
    EXPECT_EQ(98, sim->FlashOsVersion()->version);
    EXPECT_EQ(0u, sim->RunningImage());
    CClient client;
    ASSERT_EQ(0, client.Open(sim->NodePath()));
    std::uint32_t build = 0;
    ASSERT_EQ(0, client.Vendor(USB::VendorRequest::kOSBuild, build));
    EXPECT_EQ(6u, build);
}

TEST_F(TransferTest, TheShippedSizeFillsSixtyOneSectors)
{
    options.seed = Sim::Seed::Full;
    Plug();
    ASSERT_TRUE(sim->FlashOsVersion());
    EXPECT_EQ(97, sim->FlashOsVersion()->version);
    // Sectors count from 0, so sector 60 is the sixty-first. Data in it and none in sector 61 puts
    // the end of the image past 60 sectors and at or before 61.
    const Bytes tail = sim->ReadFlash(60 * kSector, kSector);
    EXPECT_FALSE(AllErased(tail));
    EXPECT_TRUE(AllErased(sim->ReadFlash(61 * kSector, kSector)));
}

TEST_F(TransferTest, TheDisplayShowsTextsAndProgress)
{
    Plug();
    CClient client;
    ASSERT_EQ(0, client.Open(sim->NodePath()));
    UI::CQryInfo query(&client.ui);
    ASSERT_EQ(0, client.Ask(query));
    const auto* info = client.ui.Last<UI::CRpyInfo>();
    ASSERT_NE(nullptr, info);
    EXPECT_EQ(0u, info->result);
    ASSERT_GE(info->count, 1u);
    EXPECT_EQ(0u, info->elements[0].value[0]); // shows text
    EXPECT_GT(info->elements[0].value[1], 1u); // as a bar

    UI::CReqBegin begin(&client.ui);
    ASSERT_EQ(0, client.Ask(begin));
    ASSERT_NE(nullptr, client.ui.Last<UI::CAckBegin>());
    EXPECT_EQ(0u, client.ui.Last<UI::CAckBegin>()->result);

    UI::CReqText text(&client.ui);
    // The display text is in Windows-1252, where 0xE9 is é and 0x80 the euro sign; the expected
    // line holds the same characters as Unicode. The space also ends the first hex escape, which
    // would otherwise take in following hex digits.
    std::strcpy(text.text, "Caf\xE9 \x80");
    ASSERT_EQ(0, client.Send(text));
    UI::CReqProgress progress(&client.ui);
    progress.style = 1;
    progress.progress = 30;
    ASSERT_EQ(0, client.Send(progress));
    UI::CReqEnd end(&client.ui);
    ASSERT_EQ(0, client.Ask(end));
    ASSERT_NE(nullptr, client.ui.Last<UI::CAckEnd>());
    EXPECT_EQ(0u, client.ui.Last<UI::CAckEnd>()->result);
    // The bar is 20 characters wide, so 30% fills 6 of them and leaves 14 dots.
    EXPECT_TRUE(lines.Contains("display | Caf\u00E9 \u20AC  [######..............] 30%"));
}

TEST_F(TransferTest, AProgressOnlyDisplayShowsNoText)
{
    options.progressOnly = true;
    Plug();
    CClient client;
    ASSERT_EQ(0, client.Open(sim->NodePath()));
    UI::CQryInfo query(&client.ui);
    ASSERT_EQ(0, client.Ask(query));
    const auto* info = client.ui.Last<UI::CRpyInfo>();
    ASSERT_NE(nullptr, info);
    // A nonzero first value marks an element that shows no text, the opposite of the display in
    // the test above.
    for (std::uint32_t i = 0; i < info->count; ++i)
        EXPECT_NE(0u, info->elements[i].value[0]);
    EXPECT_LE(info->elements[0].value[1], 1u); // a number, no bar

    UI::CReqText text(&client.ui);
    std::strcpy(text.text, "Erasing...");
    ASSERT_EQ(0, client.Send(text));
    UI::CReqProgress progress(&client.ui);
    progress.progress = 50;
    ASSERT_EQ(0, client.Send(progress));
    // The text and the progress are sent without waiting for an answer. A query that does get one
    // stands between them and the look at the output lines.
    ASSERT_EQ(0, client.Ask(query));
    EXPECT_TRUE(lines.Contains("display | (shows no text)"));
    EXPECT_TRUE(lines.Contains("display | 50%"));
    EXPECT_FALSE(lines.Contains("display | Erasing..."));
}

} // namespace
} // namespace SimTest
