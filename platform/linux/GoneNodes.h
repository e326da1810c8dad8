#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <sys/stat.h>

// Nodes whose device has died without removing them (a killed process): the host has seen the
// device end a granted connection, or the node refuse connections. Such a node is left out of
// enumeration until it is unlinked or replaced by another of the same name, and every running
// device-change watch hears of it as a removal. Process-wide; any thread.
namespace Platform::Linux::GoneNodes
{

// Marks the node at path, identified by what stat told of it before the connection was made (so
// that a node put in its place since is never the one marked), and tells the listeners. A node is
// told apart by its device, inode and change time: a new node often gets the inode number of the
// one it replaces.
void Mark(const std::string& path, const struct stat& node);

// Whether the node at path that stat describes so is marked. A mark of another node at that path
// (the device was replaced) is forgotten.
bool IsMarked(const std::string& path, const struct stat& node);

// Forgets the mark at path: a node has been put there (which the device-change watch sees even when
// the new node cannot be told from the old one by stat).
void Unmark(const std::string& path);

// Forgets the marks of nodes in folder (reached through the descriptor dir) that have been
// unlinked or replaced.
void Forget(const std::string& folder, int dir);

// Listener of marks: called on the marking thread, with the registry locked, so it must only hand
// the path on. Once RemoveListener returns, the listener is not running and is not called again.
using Listener = std::function<void(const std::string& path)>;
std::uint64_t AddListener(Listener listener);
void RemoveListener(std::uint64_t id);

} // namespace Platform::Linux::GoneNodes
