#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace Platform
{

// Writes bytes as the file name in folder, for a program that is then run with more rights than
// the user's: no one but the user may be able to change it between the write and the start. So
// folder, an absolute path, must be private to the user (a directory and not a link to one, owned
// by the user, no rights for group or others; on Windows, owned by the user or the system's own
// accounts, and no one else may change it), and the file is made afresh with mode 0700 (on
// Windows with the private folder's access list) and then put in place of whatever stands at that
// name: a file or a link there is replaced, never written through or followed. name is a plain file
// name. Answers 0 and the path of the file written (folder, a separator, name); EACCES for a folder
// that is not private; EINVAL for a relative folder or a name that is not a plain file name; or the
// system's error, such as EISDIR for a directory at that name. On failure nothing at that name has
// changed and nothing is left behind. Any thread.
int WritePrivateFile(const std::string& folder, const std::string& name,
                     std::span<const std::uint8_t> bytes, std::string& path);

} // namespace Platform
