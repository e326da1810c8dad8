#include "platform/Resources.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <vector>

namespace
{

using Platform::FindResource;

std::string Text(const Platform::Resource& resource)
{
    return std::string(reinterpret_cast<const char*>(resource.data), resource.size);
}

TEST(Resources, AResourceIsFoundByItsTypeAndNumber)
{
    const auto image = FindResource("BIN", 101);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ("the OS image container stand-in\n", Text(*image));
    const auto installer = FindResource("BIN", 105);
    ASSERT_TRUE(installer.has_value());
    EXPECT_EQ("MZ the installer stand-in\n", Text(*installer));
}

TEST(Resources, AResourceIsFoundByItsTypeAndName)
{
    const auto named = FindResource("BIN", "TESTBLOB");
    ASSERT_TRUE(named.has_value());
    EXPECT_EQ("a resource known by a name\n", Text(*named));
}

// The bytes are the executable's own, mapped for the whole run: every lookup gives them again,
// at the same address.
TEST(Resources, TheBytesStayWhereTheyAre)
{
    const auto first = FindResource("BIN", 101);
    const auto second = FindResource("BIN", 101);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->data, second->data);
    EXPECT_EQ(first->size, second->size);
}

// windres splits an icon file into a group and its images; the lookup gives the file back, as the
// Linux table carries it, at one address for the whole run.
TEST(Resources, AnIconGroupIsFoundAsTheIconFileItWasMadeFrom)
{
    std::ifstream file(CENDRA_TEST_ICON, std::ios::binary);
    const std::vector<char> expected{std::istreambuf_iterator<char>(file), {}};
    ASSERT_FALSE(expected.empty());
    const auto group = FindResource("ICON", "APPICON");
    ASSERT_TRUE(group.has_value());
    EXPECT_EQ(expected, std::vector<char>(group->data, group->data + group->size));
    const auto again = FindResource("ICON", "APPICON");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(group->data, again->data);
    EXPECT_FALSE(FindResource("ICON", "MISSING").has_value());
}

TEST(Resources, WhatTheProgramDoesNotCarryIsNotFound)
{
    EXPECT_FALSE(FindResource("BIN", 102).has_value());
    EXPECT_FALSE(FindResource("DATA", 101).has_value());
    EXPECT_FALSE(FindResource("BIN", "MISSING").has_value());
    EXPECT_FALSE(FindResource("BIN", 0).has_value());
    EXPECT_FALSE(FindResource("BIN", 101 + 0x10000).has_value());
    EXPECT_FALSE(FindResource("BIN", "").has_value());
    EXPECT_FALSE(FindResource("", 101).has_value());
}

} // namespace
