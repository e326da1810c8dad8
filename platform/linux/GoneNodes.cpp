/*
 * Remembers by path the stat identity of nodes whose device has gone, and passes newly marked
 * paths to listeners. One process-wide registry keeps marks and listeners under a single mutex,
 * which stays held while listeners run. Stale marks go when a lookup meets a different node, or
 * when a folder sweep finds the node missing or changed.
 */
#include "platform/linux/GoneNodes.h"

#include "platform/Locking.h"

#include <fcntl.h>
#include <map>

namespace Platform::Linux::GoneNodes
{

namespace
{

struct Identity
{
    dev_t device;
    ino_t inode;
    timespec changed;

    explicit Identity(const struct stat& node)
        : device(node.st_dev), inode(node.st_ino), changed(node.st_ctim)
    {
    }
    bool operator==(const Identity& other) const
    {
        return device == other.device && inode == other.inode &&
               changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
    }
};

struct Registry
{
    CMutex mutex;
    std::map<std::string, Identity> marks GUARDED_BY(mutex);
    std::map<std::uint64_t, Listener> listeners GUARDED_BY(mutex);
    std::uint64_t nextListener GUARDED_BY(mutex) = 1;
};

Registry& TheRegistry()
{
    static Registry registry;
    return registry;
}

} // namespace

void Mark(const std::string& path, const struct stat& node)
{
    const Identity identity(node);
    Registry& registry = TheRegistry();
    CLock lock(registry.mutex);
    const auto found = registry.marks.find(path);
    // Marking the same node twice tells the listeners once; a different node at the path replaces
    // the old mark and is reported again.
    if (found != registry.marks.end() && found->second == identity)
    {
        return;
    }
    registry.marks.insert_or_assign(path, identity);
    for (const auto& [id, listener] : registry.listeners)
    {
        listener(path);
    }
}

bool IsMarked(const std::string& path, const struct stat& node)
{
    Registry& registry = TheRegistry();
    CLock lock(registry.mutex);
    const auto found = registry.marks.find(path);
    if (found == registry.marks.end())
    {
        return false;
    }
    if (found->second == Identity(node))
    {
        return true;
    }
    registry.marks.erase(found);
    return false;
}

void Unmark(const std::string& path)
{
    Registry& registry = TheRegistry();
    CLock lock(registry.mutex);
    registry.marks.erase(path);
}

void Forget(const std::string& folder, int dir)
{
    // The separator keeps sibling folders out: "/run/a" becomes "/run/a/", which "/run/ab/x" does
    // not start with.
    const std::string prefix = folder + '/';
    Registry& registry = TheRegistry();
    CLock lock(registry.mutex);
    std::erase_if(registry.marks,
                  [&](const auto& mark)
                  {
                      if (!mark.first.starts_with(prefix))
                      {
                          return false;
                      }
                      struct stat info;
                      const std::string name = mark.first.substr(prefix.size());
                      // The name is relative ("/run/a/x" leaves "x"), so it is looked up from dir,
                      // not through the folder's path. Any failure drops the mark, not just a
                      // missing node.
                      return ::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
                             !(Identity(info) == mark.second);
                  });
}

std::uint64_t AddListener(Listener listener)
{
    Registry& registry = TheRegistry();
    CLock lock(registry.mutex);
    // Ids count up from 1 and are not reused, so a stale id cannot remove a later listener.
    const std::uint64_t id = registry.nextListener++;
    registry.listeners.emplace(id, std::move(listener));
    return id;
}

void RemoveListener(std::uint64_t id)
{
    Registry& registry = TheRegistry();
    // Mark calls listeners with this mutex held, so acquiring it means that no call is still
    // running.
    CLock lock(registry.mutex);
    registry.listeners.erase(id);
}

} // namespace Platform::Linux::GoneNodes
