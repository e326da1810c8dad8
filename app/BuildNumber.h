#pragma once

// This program's build number, given to the application base and shown in the main window as
// "b212".
inline constexpr int kBuildNumber = 212;
