#pragma once

#include <string>
#include <vector>

namespace Platform
{

// Starts program with the system's elevation (which may ask the user to authenticate) and waits
// without time limit until it ends. program is an absolute path; arguments are passed to it as
// they are, never through a shell; workingFolder (if not empty) is where it starts. Answers 0 and
// the program's exit code (128 + the signal number when a signal ended it; the elevation's own
// code, such as 126 when the user refused, where the elevation itself failed), or the error that
// kept it from starting. Blocks the calling thread. On Windows: ShellExecuteExW with the verb
// "runas", each argument quoted so that the program's runtime gives it back unchanged, and
// WaitForSingleObject on the process; a user who refuses the elevation gives ECANCELED.
int RunElevatedAndWait(const std::string& program, const std::vector<std::string>& arguments,
                       const std::string& workingFolder, int& exitCode);

} // namespace Platform
