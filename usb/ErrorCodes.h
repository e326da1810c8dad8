#pragma once

#include <cstdint>

// The numbers by which USB failures travel: the USB layer's result codes, the codes under which
// the USB port hands them to its protocols, and the mapping between the two. The manager raises
// the first, the port turns them into the second, and protocol drivers (the update engine) test
// for the second; all of them name the numbers from here.

namespace Kelm::USB::Result
{
// Those marked "never raised" keep their texts for results that come from elsewhere.
enum Code : std::uint32_t
{
    kSuccess = 0,
    kOpenFailed = 1,
    kDeviceBusy = 2,
    kReadCancelled = 3,  // never raised
    kWriteCancelled = 4, // never raised
    kReadAlreadyPending = 5,
    kEventReadCancelled = 6, // never raised
    kReadFailed = 7,
    kWriteFailed = 8,
    kEventReadFailed = 9,
    kInternalError = 10,      // never raised
    kNoMatchingTransfer = 11, // never raised: see CUSBMan
    kUndefinedProductType = 12,
    kNotSupported = 13, // never raised
    kPostFailed = 14,   // never raised: see CUSBMan
    kWaitFailed = 15,
    kEnumerationFailed = 16,
    kRegisterEventFailed = 17,
    kUnregisterEventFailed = 18,
    kAssociateFailed = 19,
    // Two codes without a text of their own (never raised) that share one port code.
    kSharedFirst = 24,
    kSharedSecond = 25,
    // The last code that has a port code of its own range.
    kLastMapped = 32,
    kUnknownError = 33,  // never raised
    kUnknownResult = 34, // the result of an event not yet filled
};
} // namespace Kelm::USB::Result

namespace Kelm::Port::Error
{
// A USB result code n from 1 to Result::kLastMapped travels as n + kUSBOffset; the frame checks'
// codes (Tarn::PortErrorCode) lie below that range.
inline constexpr std::uint32_t kUSBOffset = 12;
inline constexpr std::uint32_t kFirstUSB = kUSBOffset + 1;
inline constexpr std::uint32_t kLastUSB = kUSBOffset + USB::Result::kLastMapped;
// Any other USB code.
inline constexpr std::uint32_t kUnknownUSB = kLastUSB + 1;
// Both shared USB codes travel as kShared; kSharedUnused, which no USB code gives, reads back as
// the first of them.
inline constexpr std::uint32_t kShared = kUSBOffset + USB::Result::kSharedFirst;
inline constexpr std::uint32_t kSharedUnused = kUSBOffset + USB::Result::kSharedSecond;

// What an instrument that goes away or restarts leaves behind.
inline constexpr std::uint32_t kBulkReadFailed = kUSBOffset + USB::Result::kReadFailed;
inline constexpr std::uint32_t kEventReadFailed = kUSBOffset + USB::Result::kEventReadFailed;

// The port code of a USB result code; 0 stays 0.
constexpr std::uint32_t FromUSBResult(std::uint32_t usbCode)
{
    if (usbCode == USB::Result::kSuccess)
        return 0;
    if (usbCode == USB::Result::kSharedFirst || usbCode == USB::Result::kSharedSecond)
        return kShared;
    return usbCode <= USB::Result::kLastMapped ? usbCode + kUSBOffset : kUnknownUSB;
}

// The USB result code that a port code stands for: kUnknownResult outside the USB range.
constexpr std::uint32_t ToUSBResult(std::uint32_t portCode)
{
    if (portCode == 0)
        return USB::Result::kSuccess;
    if (portCode == kShared || portCode == kSharedUnused)
        return USB::Result::kSharedFirst;
    return portCode >= kFirstUSB && portCode <= kLastUSB ? portCode - kUSBOffset
                                                         : USB::Result::kUnknownResult;
}
} // namespace Kelm::Port::Error
