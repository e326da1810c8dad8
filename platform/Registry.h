#pragma once

#include <string>
#include <string_view>

namespace Platform
{

enum class RegistryRoot
{
    ClassesRoot,
    CurrentUser,
    LocalMachine
};

// Reads the text value valueName of the key subKey under root. subKey names its segments
// separated by backslashes; a leading backslash is allowed ("\SOFTWARE\Maker\Product"). Names
// compare exactly, letter case included (on Windows as the registry compares them: without regard
// to letter case). Answers 0 and the text, ENOENT when the key or the value
// does not exist, EINVAL for a name that cannot be a key segment or value ("", ".", "..", or one
// holding '/'), EFBIG for a value larger than 64 KiB, or the system's error. Any thread.
int ReadRegistryText(RegistryRoot root, std::string_view subKey, std::string_view valueName,
                     std::string& text);

} // namespace Platform
