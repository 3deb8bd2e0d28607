// Watching directory trees for changes with inotify. All watches share one non-blocking,
// close-on-exec inotify instance (the system allows only a few instances per user); each
// watch covers its root and every directory below it, new sub-directories are added as they
// appear, and changes are reported with their path relative to the watch's root.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tarvik {

enum class WatchAction { Create = 1, Delete = 2, Modify = 3, RenameOld = 4, RenameNew = 5 };

struct TreeWatch {
    std::string root;
    std::vector<int> wds;  // the inotify watch descriptors this tree holds
    int owner = -1;        // the caller's own number for the watch
};

struct WatchChange {
    TreeWatch* watch;
    WatchAction action;
    std::string name;  // relative to the watch's root, "/" separated
    bool is_directory;
    bool attributes_only;
};

// Starts watching root and every directory below it. False when root cannot be watched.
bool tree_watch_open(TreeWatch* w, const std::string& root);
// Stops the watch; its pending changes are not reported any more.
void tree_watch_close(TreeWatch* w);
// Appends the changes that are ready, without waiting, for every open watch.
void tree_watch_collect(std::vector<WatchChange>* changes);

}  // namespace tarvik
