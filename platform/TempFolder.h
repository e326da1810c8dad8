#pragma once

#include <string>

namespace Platform
{

// The user's own temp folder, which only the user can read and write, ending with the folder
// separator so that a file name can be appended. Answers 0 and the folder, EACCES when the
// folder exists but is not private to the user, or the system's error. Any thread. On Windows
// (GetTempPathW) private means that no one but the user and the system's own accounts (SYSTEM,
// the Administrators) may change it; others may read it.
int GetTempFolder(std::string& folder);

} // namespace Platform
