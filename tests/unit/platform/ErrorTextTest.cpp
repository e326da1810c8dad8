/*
 * Checks that SystemErrorText returns exactly what strerror says for common errno values, for 0
 * and for a number that names no error.
 */
#include "platform/ErrorText.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>

namespace
{

TEST(SystemErrorText, IsTheSystemsWordingWithoutLineBreak)
{
    for (int error : {EACCES, ENODEV, ECANCELED, ETIMEDOUT, ENOENT, 0, 123456})
    {
        SCOPED_TRACE(error);
        const std::string text = Platform::SystemErrorText(error);
        EXPECT_EQ(std::string(std::strerror(error)), text);
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(std::string::npos, text.find('\n'));
    }
}

} // namespace
