#include "platform/ErrorText.h"
#include "platform/windows/Text.h"
#include "platform/windows/Win32Errors.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <windows.h>

namespace
{

using namespace Platform::Windows;

// The system's own text for a Win32 error, asked for here without the layer.
std::string FormatMessageText(DWORD code)
{
    wchar_t buffer[1024];
    DWORD length =
        ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                         MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buffer, 1024, nullptr);
    while (length > 0 && (buffer[length - 1] == L'\n' || buffer[length - 1] == L'\r' ||
                          buffer[length - 1] == L' '))
    {
        --length;
    }
    return Narrow(std::wstring_view(buffer, length));
}

constexpr int kErrnoValues[] = {
    EACCES, ENOENT, ENODEV, ECANCELED, ETIMEDOUT, EINVAL, EBADF,    EMSGSIZE, EBUSY, EINPROGRESS,
    EPROTO, ENOMEM, EEXIST, ENOTDIR,   ENOSPC,    EFBIG,  EALREADY, EISDIR,   EPIPE, ECHILD};

TEST(ErrorMapping, TheErrorsThatCallersCompareComeFromTheirWin32Errors)
{
    struct Case
    {
        DWORD win32;
        int portable;
    };
    const Case cases[] = {
        {ERROR_SUCCESS, 0},
        {ERROR_ACCESS_DENIED, EACCES},        // the maker's driver: held by another application
        {ERROR_SHARING_VIOLATION, EACCES},    // any other device opened without sharing
        {ERROR_FILE_NOT_FOUND, ENOENT},       // no such device
        {ERROR_PATH_NOT_FOUND, ENOENT},       //
        {ERROR_DEVICE_NOT_CONNECTED, ENODEV}, // unplugged, also under pending transfers
        {ERROR_GEN_FAILURE, ENODEV},          //
        {ERROR_OPERATION_ABORTED, ECANCELED}, // 995: what CancelIoEx ends a transfer with
        {ERROR_SEM_TIMEOUT, ETIMEDOUT},       // the driver's time limit passed
        {ERROR_INVALID_FUNCTION, EINVAL},     // an I/O control the device does not know
        {ERROR_NOT_SUPPORTED, EINVAL},        //
        {ERROR_MORE_DATA, EMSGSIZE},          // a transfer larger than the read's buffer
        {ERROR_IO_PENDING, EINPROGRESS},      //
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.win32);
        EXPECT_EQ(test.portable, PortableError(test.win32));
    }
}

TEST(ErrorMapping, EveryRowOfTheTableIsAnswered)
{
    for (const ErrorMapping& row : ErrorMappings())
    {
        SCOPED_TRACE(row.win32);
        EXPECT_EQ(row.portable, PortableError(row.win32));
        EXPECT_GT(row.portable, 0);
        EXPECT_LT(row.portable, kLifted);
    }
}

TEST(ErrorMapping, EachErrnoValueIsSpokenForByTheFirstWin32ErrorMappedToIt)
{
    for (const ErrorMapping& row : ErrorMappings())
    {
        SCOPED_TRACE(row.win32);
        const auto code = SystemCodeOf(row.portable);
        ASSERT_TRUE(code.has_value());
        EXPECT_EQ(row.portable, PortableError(*code));
        for (const ErrorMapping& earlier : ErrorMappings())
        {
            if (earlier.win32 == *code)
            {
                break;
            }
            EXPECT_NE(row.portable, earlier.portable) << "an earlier row maps to it";
        }
    }
    EXPECT_EQ(ERROR_ACCESS_DENIED, SystemCodeOf(EACCES));
    EXPECT_EQ(ERROR_OPERATION_ABORTED, SystemCodeOf(ECANCELED));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, SystemCodeOf(ENOENT));
    EXPECT_EQ(ERROR_SUCCESS, SystemCodeOf(0));
}

TEST(ErrorMapping, AnErrorTheTableDoesNotNameIsCarriedWholeAndEqualsNoErrnoValue)
{
    // ERROR_BAD_EXE_FORMAT, ERROR_NO_SYSTEM_RESOURCES, SetupAPI's ERROR_NO_SUCH_DEVINST.
    for (const DWORD code : {DWORD{193}, DWORD{1450}, DWORD{0xE000020B}})
    {
        SCOPED_TRACE(code);
        const int error = PortableError(code);
        for (const int value : kErrnoValues)
        {
            EXPECT_NE(value, error);
        }
        EXPECT_NE(0, error);
        EXPECT_EQ(code, SystemCodeOf(error));
    }
    EXPECT_EQ(kLifted + 193, PortableError(193));
}

TEST(ErrorMapping, LastErrorIsTheCallingThreadsLastWin32Error)
{
    ::SetLastError(ERROR_OPERATION_ABORTED);
    EXPECT_EQ(ECANCELED, LastError());
    ::SetLastError(193);
    EXPECT_EQ(kLifted + 193, LastError());
}

TEST(SystemErrorText, IsTheSystemsTextOfTheWin32ErrorWithoutLineBreak)
{
    struct Case
    {
        int error;
        DWORD win32;
    };
    const Case cases[] = {
        {0, ERROR_SUCCESS},
        {ENOENT, ERROR_FILE_NOT_FOUND},
        {EACCES, ERROR_ACCESS_DENIED},
        {ECANCELED, ERROR_OPERATION_ABORTED},
        {ETIMEDOUT, ERROR_SEM_TIMEOUT},
        {ENODEV, ERROR_DEVICE_NOT_CONNECTED},
        {PortableError(193), 193},
        {PortableError(ERROR_GEN_FAILURE), ERROR_DEVICE_NOT_CONNECTED},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.error);
        const std::string text = Platform::SystemErrorText(test.error);
        EXPECT_EQ(FormatMessageText(test.win32), text);
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(std::string::npos, text.find_first_of("\r\n"));
    }
}

TEST(SystemErrorText, AnErrnoValueWithoutWin32ErrorHasTheRuntimesText)
{
    EXPECT_EQ(std::string(std::strerror(EDOM)), Platform::SystemErrorText(EDOM));
}

TEST(SystemErrorText, ACodeTheSystemHasNoTextForStillGivesOne)
{
    const std::string text = Platform::SystemErrorText(kLifted + 0xFFFF);
    EXPECT_EQ("Unknown error 65535", text);
}

} // namespace
