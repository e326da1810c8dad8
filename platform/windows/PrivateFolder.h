#pragma once

#include "platform/windows/Owned.h"

#include <string>
#include <vector>

namespace Platform::Windows
{

// The account that a process runs as: its token's TOKEN_USER, whose User.Sid points into user. 0 or
// the system's error.
int ProcessUser(HANDLE process, std::vector<BYTE>& user);

// Opens the folder at path for the check below, without following a link that stands there:
// 0 and the folder, or the system's error (ENOENT when nothing is there).
int OpenFolder(const std::wstring& path, CUniqueHandle& folder);

// Whether a program started with more rights than the user's can trust what the folder holds:
// 0 when it is a directory and not a link (a reparse point), owned by the user or by the system's
// own accounts (SYSTEM, the Administrators), and no one else may change it (write, add or delete
// entries, change its owner or its access list); EACCES when it is not; or the system's error.
// Others may read it: what is written there is no secret, only its integrity counts.
int CheckPrivateFolder(HANDLE folder);

} // namespace Platform::Windows
