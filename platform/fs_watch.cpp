#include "platform/fs_watch.h"

#include <dirent.h>
#include <errno.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace tarvik {

namespace {

constexpr uint32_t WATCH_MASK = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_ONLYDIR | IN_DONT_FOLLOW;
constexpr int MAX_TREE_DEPTH = 64;

void add_tree(TreeWatch* w, const std::string& dir, const std::string& prefix, int depth) {
    const int wd = inotify_add_watch(w->fd, dir.c_str(), WATCH_MASK);
    if (wd < 0) return;
    w->prefixes[wd] = prefix;
    if (depth >= MAX_TREE_DEPTH) return;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    while (const dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        const std::string child = dir + "/" + e->d_name;
        struct stat st;
        if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            add_tree(w, child, prefix + e->d_name + "/", depth + 1);
        }
    }
    closedir(d);
}

}  // namespace

bool tree_watch_open(TreeWatch* w, const std::string& root) {
    w->fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (w->fd < 0) return false;
    w->root = root;
    add_tree(w, root, "", 0);
    if (w->prefixes.empty()) {
        tree_watch_close(w);
        return false;
    }
    return true;
}

void tree_watch_close(TreeWatch* w) {
    if (w->fd >= 0) close(w->fd);
    w->fd = -1;
    w->prefixes.clear();
}

bool tree_watch_drain(TreeWatch* w, const std::function<bool(WatchAction, const std::string&, bool, bool)>& each) {
    alignas(inotify_event) char buffer[16384];
    for (;;) {
        const ssize_t n = read(w->fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return true;
        for (ssize_t off = 0; off < n;) {
            const inotify_event* e = reinterpret_cast<const inotify_event*>(buffer + off);
            off += ssize_t(sizeof(inotify_event) + e->len);
            if (e->mask & IN_IGNORED) {
                w->prefixes.erase(e->wd);
                continue;
            }
            auto it = w->prefixes.find(e->wd);
            if (it == w->prefixes.end() || e->len == 0) continue;
            const std::string name = it->second + e->name;
            const bool is_dir = (e->mask & IN_ISDIR) != 0;
            if (is_dir && (e->mask & (IN_CREATE | IN_MOVED_TO))) {
                add_tree(w, w->root + "/" + name, name + "/", 1);
            }
            WatchAction action;
            if (e->mask & IN_CREATE) {
                action = WatchAction::Create;
            } else if (e->mask & IN_DELETE) {
                action = WatchAction::Delete;
            } else if (e->mask & IN_MOVED_FROM) {
                action = WatchAction::RenameOld;
            } else if (e->mask & IN_MOVED_TO) {
                action = WatchAction::RenameNew;
            } else {
                action = WatchAction::Modify;
            }
            const bool attrib_only = (e->mask & (IN_ATTRIB | IN_MODIFY)) == IN_ATTRIB;
            if (!each(action, name, is_dir, attrib_only)) return false;
        }
    }
}

}  // namespace tarvik
