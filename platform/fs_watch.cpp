#include "platform/fs_watch.h"

#include <dirent.h>
#include <errno.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

namespace tarvik {

namespace {

constexpr uint32_t WATCH_MASK = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_ONLYDIR | IN_DONT_FOLLOW;
constexpr int MAX_TREE_DEPTH = 64;

struct Holder {
    TreeWatch* watch;
    std::string prefix;  // "" for the root, "sub/" below it
};

int shared_fd = -1;
// One inotify descriptor per directory, shared by every tree that contains the directory.
std::map<int, std::vector<Holder>> holders;

void add_tree(TreeWatch* w, const std::string& dir, const std::string& prefix, int depth) {
    const int wd = inotify_add_watch(shared_fd, dir.c_str(), WATCH_MASK);
    if (wd < 0) return;
    std::vector<Holder>& list = holders[wd];
    if (std::none_of(list.begin(), list.end(), [&](const Holder& h) { return h.watch == w; })) {
        list.push_back({w, prefix});
        w->wds.push_back(wd);
    }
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
    if (shared_fd < 0) shared_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (shared_fd < 0) return false;
    w->root = root;
    w->wds.clear();
    add_tree(w, root, "", 0);
    return !w->wds.empty();
}

void tree_watch_close(TreeWatch* w) {
    for (int wd : w->wds) {
        auto it = holders.find(wd);
        if (it == holders.end()) continue;
        std::vector<Holder>& list = it->second;
        list.erase(std::remove_if(list.begin(), list.end(), [&](const Holder& h) { return h.watch == w; }), list.end());
        if (list.empty()) {
            inotify_rm_watch(shared_fd, wd);
            holders.erase(it);
        }
    }
    w->wds.clear();
}

void tree_watch_collect(std::vector<WatchChange>* changes) {
    if (shared_fd < 0 || holders.empty()) return;
    alignas(inotify_event) char buffer[16384];
    for (;;) {
        const ssize_t n = read(shared_fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        for (ssize_t off = 0; off < n;) {
            const inotify_event* e = reinterpret_cast<const inotify_event*>(buffer + off);
            off += ssize_t(sizeof(inotify_event) + e->len);
            auto it = holders.find(e->wd);
            if (it == holders.end()) continue;
            if (e->mask & IN_IGNORED) {
                // The directory is gone: its descriptor no longer belongs to any tree.
                for (const Holder& h : it->second) {
                    auto& wds = h.watch->wds;
                    wds.erase(std::remove(wds.begin(), wds.end(), e->wd), wds.end());
                }
                holders.erase(it);
                continue;
            }
            if (e->len == 0) continue;
            const bool is_dir = (e->mask & IN_ISDIR) != 0;
            WatchAction action = WatchAction::Modify;
            if (e->mask & IN_CREATE) {
                action = WatchAction::Create;
            } else if (e->mask & IN_DELETE) {
                action = WatchAction::Delete;
            } else if (e->mask & IN_MOVED_FROM) {
                action = WatchAction::RenameOld;
            } else if (e->mask & IN_MOVED_TO) {
                action = WatchAction::RenameNew;
            }
            const bool attributes_only = (e->mask & (IN_ATTRIB | IN_MODIFY)) == IN_ATTRIB;
            const std::vector<Holder> list = it->second;  // add_tree below may change the map
            for (const Holder& h : list) {
                const std::string name = h.prefix + e->name;
                if (is_dir && (e->mask & (IN_CREATE | IN_MOVED_TO))) {
                    add_tree(h.watch, h.watch->root + "/" + name, name + "/", 1);
                }
                changes->push_back({h.watch, action, name, is_dir, attributes_only});
            }
        }
    }
}

}  // namespace tarvik
