// Arbitrary received blocks against the frame check and the message readers of all three
// protocols. Each input goes in as it is, and once more with its length and CRC made right so
// that mutations reach the readers instead of stopping at the frame check; the repaired frame is
// read in both codec modes and by image transfer protocols of an old and a new version.
#include "protocol/CRC16.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/RecordingProtocols.h"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace
{

struct Receiver
{
    Receiver(bool midi, std::uint32_t itVersion) : it(&port, itVersion) { port.SetMIDIMode(midi); }
    TestSupport::CLoopbackPort port;
    TestSupport::CRecordingCtrl ctrl{&port};
    TestSupport::CRecordingIT it;
    TestSupport::CRecordingUI ui{&port};
};

void Repair(std::vector<std::uint8_t>& frame)
{
    const std::size_t size = frame.size();
    for (int i = 0; i < 4; ++i)
        frame[i] = static_cast<std::uint8_t>(size >> (24 - 8 * i));
    const std::uint16_t crc = Tarn::CCRC16().Compute(frame.data(), size - 2).GetValue();
    frame[size - 2] = static_cast<std::uint8_t>(crc >> 8);
    frame[size - 1] = static_cast<std::uint8_t>(crc);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Receiver raw(false, 4);
    raw.port.Deliver(data, size);

    if (size < 18)
        return 0;
    // Exactly the frame's size on the heap, so that a read behind it is caught.
    std::vector<std::uint8_t> frame(data, data + size);
    Repair(frame);
    for (const auto& [midi, version] : {std::pair{false, 0u}, std::pair{true, 4u}})
    {
        Receiver repaired(midi, version);
        repaired.port.Deliver(frame);
    }
    return 0;
}
