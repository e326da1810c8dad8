#include "platform/linux/UsbErrors.h"

#include <cerrno>
#include <libusb.h>

namespace Platform::Linux::Usb
{

int ErrorFromLibusb(int error)
{
    switch (error)
    {
    case LIBUSB_SUCCESS:
        return 0;
    case LIBUSB_ERROR_IO:
        return EIO;
    case LIBUSB_ERROR_INVALID_PARAM:
        return EINVAL;
    case LIBUSB_ERROR_ACCESS:
        // No permission to open the node (no udev rule): not "held by another application".
        return EPERM;
    case LIBUSB_ERROR_NO_DEVICE:
        return ENODEV;
    case LIBUSB_ERROR_NOT_FOUND:
        return ENOENT;
    case LIBUSB_ERROR_BUSY:
        // The interface is claimed by another process or bound to a kernel driver.
        return EACCES;
    case LIBUSB_ERROR_TIMEOUT:
        return ETIMEDOUT;
    case LIBUSB_ERROR_OVERFLOW:
        return EMSGSIZE;
    case LIBUSB_ERROR_PIPE:
        return EPIPE;
    case LIBUSB_ERROR_INTERRUPTED:
        return EINTR;
    case LIBUSB_ERROR_NO_MEM:
        return ENOMEM;
    case LIBUSB_ERROR_NOT_SUPPORTED:
        return ENOTSUP;
    default:
        return EIO;
    }
}

int ErrorFromTransferStatus(int status)
{
    switch (status)
    {
    case LIBUSB_TRANSFER_COMPLETED:
        return 0;
    case LIBUSB_TRANSFER_TIMED_OUT:
        return ETIMEDOUT;
    case LIBUSB_TRANSFER_CANCELLED:
        return ECANCELED;
    case LIBUSB_TRANSFER_STALL:
        return EPIPE;
    case LIBUSB_TRANSFER_NO_DEVICE:
        return ENODEV;
    case LIBUSB_TRANSFER_OVERFLOW:
        return EMSGSIZE;
    default:
        return EIO;
    }
}

} // namespace Platform::Linux::Usb
