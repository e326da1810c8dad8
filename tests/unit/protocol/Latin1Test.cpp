#include "protocol/Latin1.h"

#include <gtest/gtest.h>
#include <string_view>

namespace
{

TEST(FromLatin1, EveryByteIsTheCharacterOfItsValue)
{
    using namespace std::string_view_literals;
    const std::pair<std::string_view, std::wstring_view> cases[] = {
        {""sv, L""sv},
        {"Cendra"sv, L"Cendra"sv},
        {"Cendr\xE0"sv, L"Cendr\u00E0"sv},
        {"\x7F\x80\xA0\xFF"sv, L"\u007F\u0080\u00A0\u00FF"sv},
        // A zero byte within the count is a character, not the end.
        {"a\0b"sv, L"a\0b"sv},
    };
    for (const auto& [bytes, text] : cases)
    {
        SCOPED_TRACE(testing::Message() << bytes.size() << " bytes");
        const wxString read = Tarn::FromLatin1(bytes);
        EXPECT_EQ(std::wstring(text), read.ToStdWstring());
    }
}

} // namespace
