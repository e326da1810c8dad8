/*
 * Stands in for the hardware side of the USB tests and records what the code under test reports
 * back. CapabilityAnswers turns an InstrumentSetup into a control script that answers the driver's
 * queries, handing control transfers to Caps::Transfer, which builds the reply bytes.
 * DeviceDirectory gives a test its own device folder and must outlive whatever looks for devices
 * there. On the receiving side, CFactoryRecorder keeps slot notices without a lock, for the GUI
 * thread, while CStreamRecorder guards its stream reports with a mutex because they can come from
 * other threads. Tests wait on the first with RunUntil, which runs the event loop, and on the
 * second with Await, which blocks.
 */
#pragma once

#include "protocol/CRC16.h"
#include "tests/support/EventLoop.h"
#include "tests/support/ScriptedInstrument.h"
#include "tests/support/TestFolder.h"
#include "usb/DriverInterface.h"
#include "usb/USBMan.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>
#include <wx/app.h>
#include <wx/evtloop.h>

namespace UsbTest
{

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

inline constexpr const char* kControlClass = TestSupport::CScriptedInstrument::kControlClass;
// Long enough for a loaded machine under a sanitizer; only reached when something is broken.
inline constexpr auto kPatience = std::chrono::seconds(20);

// Runs the event loop until done() holds or the limit passes; answers done().
inline bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = kPatience)
{
    // The namespace has to be spelled out: the plain name would find this wrapper and recurse.
    return TestSupport::RunUntil(done, limit);
}

using TestSupport::RunFor;

// Fills a buffer that can be recomputed from its size and seed for comparison. Values wrap at 256:
// seed 250 gives 250, 7, 20. As 13 is odd, a run of 256 bytes holds no value twice, so a shifted
// or lost byte shows up in a comparison.
inline Bytes Pattern(std::size_t size, std::uint8_t seed)
{
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
    {
        bytes[i] = static_cast<std::uint8_t>(seed + i * 13);
    }
    return bytes;
}

// Each test gets a device directory of its own, named by HARRIK_USB_DIR while it runs.
class DeviceDirectory
{
public:
    DeviceDirectory()
    {
        m_folder = TestSupport::MakeTestFolder("cendra-usbt");
        if (m_folder.empty())
        {
            // Throwing here leaves the device directory setting untouched, and the destructor does
            // not run for an object whose constructor threw.
            throw std::runtime_error("no test folder");
        }
        TestSupport::SetDeviceDirectory(m_folder);
    }
    ~DeviceDirectory()
    {
        // The setting is replaced before the folder is deleted, so it does not name a folder that
        // is already going away.
        TestSupport::SetDeviceDirectory({});
        std::error_code ignored;
        // The overload with an error code reports a failed removal instead of throwing, which in a
        // destructor would end the program.
        std::filesystem::remove_all(m_folder, ignored);
    }
    const std::string& Path() const { return m_folder; }

private:
    std::string m_folder;
};

// What a scripted instrument answers to the capability query.
struct InstrumentSetup
{
    std::string driverName = "cendra-usb";
    std::uint16_t vendorId = 0x1F2E;
    std::uint16_t productType = 46;
    std::string manufacturer = "Harrik";
    std::string product = "Cendra";
    std::string serialNumber = "SN0001";
    std::string interfaceName = "Control Interface";
    std::uint16_t interfaceNumber = 0;
    std::uint16_t role = 0;
    // Sent as four bytes, low half first: 49152 is 0xC000 and goes out as 00 C0 00 00.
    std::uint32_t maxFrameSize = 49152;
    std::uint16_t value0 = 7;
    std::uint16_t hardwareVersion = 3;
    std::uint16_t imageKind = 0;
    std::uint16_t buildKind = 0;
    std::uint16_t osVersion = 98;
    std::uint16_t osBuild = 12;
    std::string deviceInfo = "Cendra stage keyboard";
    // Vendor request -> number of bytes it answers instead of its full length.
    std::map<std::uint8_t, std::size_t> shortAnswers;
};

using TestSupport::CScriptedInstrument;

namespace Caps
{

// Appends the low byte first, the byte order of USB: 0x1F2E becomes 2E 1F. Because it appends, two
// calls build a 32-bit value, and the output must be empty before the first one.
inline void Put16(Bytes& out, std::uint16_t value)
{
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

// The answer to a control transfer (its setup packet) of the capability query.
inline std::uint32_t Transfer(const InstrumentSetup& s, std::span<const std::uint8_t> setup,
                              std::uint32_t maxOutput, Bytes& output)
{
    using namespace Kelm::USB;
    const std::uint8_t type = setup[0];
    const std::uint8_t request = setup[1];
    // Multi-byte fields of the setup packet are little-endian. For a descriptor request the high
    // byte of this value is the descriptor type and the low byte its index. Bytes 4 and 5 are not
    // looked at, so the answer is the same for any language or interface asked for.
    const std::uint16_t value = static_cast<std::uint16_t>(setup[2] | setup[3] << 8);
    const std::size_t length = static_cast<std::size_t>(setup[6] | setup[7] << 8);
    if (type == kRequestStandardIn && request == kGetDescriptor)
    {
        if (value >> 8 == kDeviceDescriptor)
        {
            // A device descriptor is 18 bytes long and states that length in its first byte.
            // Fields not set below stay zero.
            output.assign(18, 0);
            output[0] = 18;
            output[1] = kDeviceDescriptor;
            output[8] = static_cast<std::uint8_t>(s.vendorId);
            output[9] = static_cast<std::uint8_t>(s.vendorId >> 8);
            output[10] = static_cast<std::uint8_t>(s.productType);
            output[11] = static_cast<std::uint8_t>(s.productType >> 8);
        }
        else if (value >> 8 == kStringDescriptor)
        {
            // The order must match the indices 1 to 4 that CapabilityAnswers hands out for these
            // strings.
            const std::string* texts[] = {&s.manufacturer, &s.product, &s.serialNumber,
                                          &s.interfaceName};
            const unsigned index = value & 0xFF;
            if (index < 1 || index > 4)
            {
                // EPIPE is how Linux reports a stalled control transfer, the way a device refuses
                // a request. Index 0, the list of languages, is refused too.
                return EPIPE;
            }
            const std::string& text = *texts[index - 1];
            // The length byte counts this two-byte header and two bytes for each character, so a
            // six-letter name gives 14. Texts must stay within 126 characters for the length to
            // fit in a byte.
            output = {static_cast<std::uint8_t>(2 + 2 * text.size()), kStringDescriptor};
            for (char c : text)
            {
                // Each character becomes a UTF-16 unit with a zero high byte, which is right for
                // plain ASCII texts only.
                output.push_back(static_cast<std::uint8_t>(c));
                output.push_back(0);
            }
        }
        else
        {
            return EPIPE;
        }
    }
    else if (type == kRequestVendorDevice || type == kRequestVendorInterface)
    {
        switch (request)
        {
        case VendorRequest::kValue0:
            Put16(output, s.value0);
            break;
        case VendorRequest::kHardwareVersion:
            Put16(output, s.hardwareVersion);
            break;
        case VendorRequest::kImageKind:
            Put16(output, s.imageKind);
            break;
        case VendorRequest::kBuildKind:
            Put16(output, s.buildKind);
            break;
        case VendorRequest::kOSVersion:
            Put16(output, s.osVersion);
            break;
        case VendorRequest::kOSBuild:
            Put16(output, s.osBuild);
            break;
        case VendorRequest::kDeviceInfo:
            output.assign(s.deviceInfo.begin(), s.deviceInfo.end());
            break;
        case VendorRequest::kMaxFrameSize:
            Put16(output, static_cast<std::uint16_t>(s.maxFrameSize));
            Put16(output, static_cast<std::uint16_t>(s.maxFrameSize >> 16));
            break;
        case VendorRequest::kRole:
            Put16(output, s.role);
            break;
        default:
            return EPIPE;
        }
        // Cuts the answer but still reports success, as a device does that sends less than it was
        // asked for. With kOSVersion limited to 1, version 98 (62 00) arrives as the single byte
        // 62. A limit above the full length changes nothing.
        if (const auto shortAnswer = s.shortAnswers.find(request);
            shortAnswer != s.shortAnswers.end())
        {
            output.resize(std::min(output.size(), shortAnswer->second));
        }
    }
    else
    {
        return EPIPE;
    }
    // A reply never exceeds the length in the setup packet or the caller's buffer: a request for 8
    // bytes of the device descriptor gets its first 8. Shorter replies are not padded.
    output.resize(std::min({output.size(), length, static_cast<std::size_t>(maxOutput)}));
    return 0;
}

} // namespace Caps

// The capability query answered from a setup, as a real instrument's driver and firmware answer
// it: the control script of the instruments in these tests, which echo every bulk OUT transfer
// unless a test gives them another responder.
inline CScriptedInstrument::ControlScript CapabilityAnswers(InstrumentSetup setup = {})
{
    // The script owns its setup, so changing the caller's copy later has no effect; a test changes
    // the answers by installing a new script. The return value is an errno code, 0 for success.
    return [s = std::move(setup)](std::uint32_t code, std::span<const std::uint8_t> input,
                                  std::uint32_t maxOutput, Bytes& output) -> std::uint32_t
    {
        using namespace Kelm::USB;
        switch (code)
        {
        case IoControl::kDriverName:
            output.assign(s.driverName.begin(), s.driverName.end());
            return 0;
        case IoControl::kManufacturerIndex:
            // The driver gives only an index; the text itself is then fetched by a string
            // descriptor request, where Transfer looks up this same number.
            output = {1};
            return 0;
        case IoControl::kProductIndex:
            output = {2};
            return 0;
        case IoControl::kSerialNumberIndex:
            output = {3};
            return 0;
        case IoControl::kInterfaceIndex:
            output = {4};
            return 0;
        case IoControl::kInterfaceNumber:
            output = {static_cast<std::uint8_t>(s.interfaceNumber),
                      static_cast<std::uint8_t>(s.interfaceNumber >> 8)};
            return 0;
        case IoControl::kControlTransfer:
            // Transfer reads setup bytes up to index 7 without checking, so anything but a full
            // 8-byte setup packet has to be turned away here.
            if (input.size() != 8)
            {
                return EINVAL;
            }
            return Caps::Transfer(s, input, maxOutput, output);
        default:
            return EINVAL;
        }
    };
}

// Records what the manager tells its owner, with the time of each call. GUI thread.
class CFactoryRecorder : public Kelm::USB::IFactoryCallback
{
public:
    struct Call
    {
        std::string what; // "arrival", "removal", "device error", "manager error"
        // Is -1 for a manager error, which belongs to no slot.
        int slot;
        Kelm::USB::USBResult result;
        Clock::time_point when;
    };

    void OnArrival(int slot) override { Add("arrival", slot, {}); }
    void OnRemoval(int slot) override { Add("removal", slot, {}); }
    void OnDeviceError(int slot, const Kelm::USB::USBResult& result) override
    {
        Add("device error", slot, result);
    }
    void OnManagerError(const Kelm::USB::USBResult& result) override
    {
        Add("manager error", -1, result);
    }

    std::size_t Count(const std::string& what) const
    {
        return static_cast<std::size_t>(std::count_if(
            calls.begin(), calls.end(), [&](const Call& call) { return call.what == what; }));
    }
    // A slot that was reported twice appears once here, whereas Count counts both reports.
    std::set<int> Slots(const std::string& what) const
    {
        std::set<int> slots;
        for (const Call& call : calls)
        {
            if (call.what == what)
            {
                slots.insert(call.slot);
            }
        }
        return slots;
    }

    std::vector<Call> calls;
    // Called with every call as it is recorded, for checks of the manager's state at that moment.
    std::function<void(const Call&)> observer;

private:
    void Add(const char* what, int slot, const Kelm::USB::USBResult& result)
    {
        // Recorded before the observer runs, so Count and calls already include this call when the
        // observer looks at them.
        calls.push_back(Call{what, slot, result, Clock::now()});
        if (observer)
        {
            // The reference points into calls and is good only until another call is recorded,
            // which may move the vector's contents.
            observer(calls.back());
        }
    }
};

// Records what the manager's threads report about an open device. Any thread.
class CStreamRecorder : public Kelm::USB::IStreamCallback
{
public:
    struct Write
    {
        Kelm::USB::USBResult result;
        std::size_t written;
        std::intptr_t tag;
        std::int32_t sequence;
    };

    void OnEventData(const Kelm::USB::USBResult& result, const std::uint8_t* bytes,
                     std::size_t length) override
    {
        std::lock_guard lock(m_mutex);
        eventResults.push_back(result);
        // Copies the bytes, so the record does not depend on the caller's buffer afterwards.
        // Results and data are added under one lock, so the same index in both vectors belongs to
        // the same report, failed ones included.
        events.emplace_back(bytes, bytes + length);
        m_changed.notify_all();
    }
    void OnReadComplete(const Kelm::USB::USBResult& result, const std::uint8_t* bytes,
                        std::size_t length) override
    {
        std::lock_guard lock(m_mutex);
        readResults.push_back(result);
        reads.emplace_back(bytes, bytes + length);
        m_changed.notify_all();
    }
    void OnWriteComplete(const Kelm::USB::USBResult& result, std::size_t written, std::intptr_t tag,
                         std::int32_t sequence) override
    {
        std::lock_guard lock(m_mutex);
        writes.push_back(Write{result, written, tag, sequence});
        m_changed.notify_all();
    }
    void OnStreamError(const Kelm::USB::USBResult& result) override
    {
        std::lock_guard lock(m_mutex);
        errors.push_back(result);
        m_changed.notify_all();
    }
    void OnDeviceLost() override
    {
        std::lock_guard lock(m_mutex);
        // A count rather than a flag, so that a loss reported twice can be noticed.
        ++lost;
        m_changed.notify_all();
    }

    // Waits (without running the event loop) until the condition holds over the records.
    bool Await(const std::function<bool(CStreamRecorder&)>& done)
    {
        std::unique_lock lock(m_mutex);
        // The condition is tested first, so reports that came earlier count as well. It runs with
        // the mutex held and must read the fields directly: calling Read or Await from it would
        // lock the same mutex again. Returns false if the condition still fails after kPatience.
        return m_changed.wait_for(lock, kPatience, [&] { return done(*this); });
    }
    template <typename F>
    auto Read(F f)
    {
        std::lock_guard lock(m_mutex);
        // The result is returned by value, so it is a copy made under the lock. A pointer or
        // iterator into the records would lose that protection once this returns.
        return f(*this);
    }

    // While reports may still arrive, reach these fields through Read or Await, which hold the
    // mutex that the callbacks take.
    std::vector<Bytes> reads;
    std::vector<Kelm::USB::USBResult> readResults;
    std::vector<Write> writes;
    std::vector<Bytes> events;
    std::vector<Kelm::USB::USBResult> eventResults;
    std::vector<Kelm::USB::USBResult> errors;
    int lost = 0;

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
};

} // namespace UsbTest
