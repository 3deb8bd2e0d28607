// Watching a directory tree for changes with inotify: one non-blocking, close-on-exec
// inotify descriptor per watch, a watch on every directory of the tree (new sub-directories
// are added as they appear), and changes reported with their path relative to the root.
#pragma once

#include <functional>
#include <map>
#include <string>

namespace tarvik {

enum class WatchAction { Create = 1, Delete = 2, Modify = 3, RenameOld = 4, RenameNew = 5 };

struct TreeWatch {
    int fd = -1;
    std::string root;
    std::map<int, std::string> prefixes;  // watch descriptor -> path below the root ("" or "sub/")
};

// Starts watching root and every directory below it. False when root cannot be watched.
bool tree_watch_open(TreeWatch* w, const std::string& root);
// Closes the watch and all its descriptors.
void tree_watch_close(TreeWatch* w);
// Reads the changes that are ready, without waiting; each(action, name, is_directory,
// attributes_only).
// False when the callback asked to stop.
bool tree_watch_drain(TreeWatch* w, const std::function<bool(WatchAction, const std::string&, bool, bool)>& each);

}  // namespace tarvik
