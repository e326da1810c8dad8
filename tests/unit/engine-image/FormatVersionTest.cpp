/*
 * Checks how a version and a build become text: the version counts hundredths, so 105 reads as
 * v1.05, and the build follows for odd versions alone.
 */
#include "engine/FormatVersion.h"

#include <gtest/gtest.h>

namespace
{

struct VersionCase
{
    std::uint16_t version;
    std::uint16_t build;
    const char* text;
};

TEST(FormatVersion, EvenVersionsOmitTheBuild)
{
    // The rows include both ends of the 16-bit range.
    const VersionCase cases[] = {
        {98, 6, "v0.98"},          {99, 6, "v0.99, build 6"},
        {97, 5, "v0.97, build 5"}, {0, 0, "v0.00"},
        {1, 0, "v0.01, build 0"},  {100, 7, "v1.00"},
        {250, 1, "v2.50"},         {105, 12, "v1.05, build 12"},
        {65534, 65535, "v655.34"}, {65535, 65535, "v655.35, build 65535"},
    };
    for (const VersionCase& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(FormatVersion(c.version, c.build), c.text);
    }
}

} // namespace
