#pragma once

namespace Platform::Linux::Usb
{

// The errno value of the device handle's contract for a libusb error code (negative) or
// transfer status (libusb_transfer_status).
int ErrorFromLibusb(int error);
int ErrorFromTransferStatus(int status);

} // namespace Platform::Linux::Usb
