/*
 * Checks the names for image kinds 0 to 5 and that 6, the first value past them, and 0xFFFF both
 * give "Unknown".
 */
#include "engine/UpdateEngine.h"

#include <gtest/gtest.h>

namespace
{

TEST(ImageKindNameTest, NamesEveryImageKind)
{
    const std::pair<std::uint32_t, const char*> names[] = {
        {0, "OS"},     {1, "TP"},   {2, "Reserved1"}, {3, "Reserved2"},
        {4, "Update"}, {5, "Boot"}, {6, "Unknown"},   {0xFFFF, "Unknown"}};
    for (const auto& [kind, name] : names)
    {
        SCOPED_TRACE(kind);
        EXPECT_EQ(name, CUpdateEngine::ImageKindName(kind));
    }
}

} // namespace
