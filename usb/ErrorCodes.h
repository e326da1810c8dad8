#pragma once

#include <cstdint>

// The numbers by which USB failures travel: the USB layer's result codes, the codes under which
// the USB port hands them to its protocols, and the mapping between the two. The manager raises
// the first, the port turns them into the second, and protocol drivers (the update engine) test
// for the second; all of them name the numbers from here.

namespace Kelm::USB::Result
{
// Those marked "never raised" keep their texts for results that come from elsewhere.
inline constexpr std::uint32_t kSuccess = 0;
inline constexpr std::uint32_t kOpenFailed = 1;
inline constexpr std::uint32_t kDeviceBusy = 2;
inline constexpr std::uint32_t kReadCancelled = 3;  // never raised
inline constexpr std::uint32_t kWriteCancelled = 4; // never raised
inline constexpr std::uint32_t kReadAlreadyPending = 5;
inline constexpr std::uint32_t kEventReadCancelled = 6; // never raised
inline constexpr std::uint32_t kReadFailed = 7;
inline constexpr std::uint32_t kWriteFailed = 8;
inline constexpr std::uint32_t kEventReadFailed = 9;
inline constexpr std::uint32_t kInternalError = 10;      // never raised
inline constexpr std::uint32_t kNoMatchingTransfer = 11; // never raised: see CUSBMan
inline constexpr std::uint32_t kUndefinedProductType = 12;
inline constexpr std::uint32_t kNotSupported = 13; // never raised
inline constexpr std::uint32_t kPostFailed = 14;   // never raised: see CUSBMan
inline constexpr std::uint32_t kWaitFailed = 15;
inline constexpr std::uint32_t kEnumerationFailed = 16;
inline constexpr std::uint32_t kRegisterEventFailed = 17;
inline constexpr std::uint32_t kUnregisterEventFailed = 18;
inline constexpr std::uint32_t kAssociateFailed = 19;
// Two codes without a text of their own (never raised) that share one port code.
inline constexpr std::uint32_t kSharedFirst = 24;
inline constexpr std::uint32_t kSharedSecond = 25;
// The last code that has a port code of its own range.
inline constexpr std::uint32_t kLastMapped = 32;
inline constexpr std::uint32_t kUnknownError = 33;  // never raised
inline constexpr std::uint32_t kUnknownResult = 34; // the result of an event not yet filled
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
