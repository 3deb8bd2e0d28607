// The Directory module (module 16): directories and wildcard searches.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change.
#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/system/directory_match.h"
#include "lib/system/file_io.h"
#include "lib/system/path_rules.h"
#include "runtime/native_api.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_DIRECTORY;

constexpr u32 GLOB_MAX_DEPTH = 64;
constexpr u32 TREE_MAX_DEPTH = 256;

std::string str_arg(const Value* args, u32 argc, u32 i) {
    const auto p = arg_string(args, argc, i);
    return p ? std::string(*p) : std::string();
}

// "%s/%s", or "%s%s" when the directory is empty or already ends with a separator.
std::string join(const std::string& dir, const char* name) {
    if (dir.empty() || dir.back() == '/' || dir.back() == '\\') return dir + name;
    return dir + "/" + name;
}

bool is_dot_entry(const char* n) { return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')); }

bool stat_is_dir(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The directories a walk that follows links is inside, by device and inode, from its start
// down to where it is now. A link back to one of them would lead the walk round the same
// directories without end (a link to "." grows the path forever, two of them double the work
// at every level); the walk does not enter a directory that is already on its path.
class WalkPath {
public:
    bool contains(const struct stat& st) const {
        for (const Place& p : places_) {
            if (p.device == st.st_dev && p.inode == st.st_ino) return true;
        }
        return false;
    }
    // Enters the directory: false, and nothing entered, when the walk is already inside it.
    bool enter(const struct stat& st) {
        if (contains(st)) return false;
        places_.push_back({st.st_dev, st.st_ino});
        return true;
    }
    // Enters the directory at path (it need not be one); false when it is not a directory or,
    // unless `again` allows it, when the walk is already inside it.
    bool enter(const std::string& path, bool again = false) {
        struct stat st;
        if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
        if (again) {
            places_.push_back({st.st_dev, st.st_ino});
            return true;
        }
        return enter(st);
    }
    void leave() { places_.pop_back(); }

private:
    struct Place {
        dev_t device;
        ino_t inode;
    };
    std::vector<Place> places_;
};

// Calls each(name) for every entry but "." and ".."; false when the directory cannot be read.
template <typename Each>
bool for_each_entry(const std::string& dir, Each each) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return false;
    while (const dirent* e = readdir(d)) {
        if (!is_dot_entry(e->d_name)) each(e->d_name);
    }
    closedir(d);
    return true;
}

Value push_text(Value array, std::string_view text) {
    Value s = new_string_from(text);
    if (native_failed()) return NULL_VALUE;
    array_push(array, s, 0);
    return native_failed() ? NULL_VALUE : array;
}

// ---- Listings -----------------------------------------------------------------------------

Value dir_list(Value* args, u32 argc) {
    Value out = new_array(8);
    if (native_failed()) return NULL_VALUE;
    bool failed = false;
    for_each_entry(str_arg(args, argc, 0), [&](const char* n) {
        if (!failed && push_text(out, n) == NULL_VALUE) failed = true;
    });
    if (failed) {
        release_value(out);
        return NULL_VALUE;
    }
    return out;
}

Value dir_listfiles(Value* args, u32 argc) {
    std::vector<std::string> patterns;
    if (const auto text = arg_string(args, argc, 1)) {
        std::string_view rest = *text;
        while (!rest.empty()) {
            const size_t comma = rest.find(',');
            std::string_view piece = rest.substr(0, comma);
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            while (!piece.empty() && (piece[0] == ' ' || piece[0] == '\t')) piece.remove_prefix(1);
            if (piece.size() >= 2) {
                while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
            }
            if (!piece.empty()) patterns.emplace_back(piece);
        }
    }
    Value out = new_array(8);
    if (native_failed()) return NULL_VALUE;
    bool failed = false;
    for_each_entry(str_arg(args, argc, 0), [&](const char* n) {
        bool take = patterns.empty();
        for (const std::string& p : patterns) {
            if (!take && wildcard_match(p.c_str(), n, true)) take = true;
        }
        if (take && !failed && push_text(out, n) == NULL_VALUE) failed = true;
    });
    if (failed) {
        release_value(out);
        return NULL_VALUE;
    }
    return out;
}

Value dir_listdirs(Value* args, u32 argc) {
    const std::string dir = str_arg(args, argc, 0);
    Value out = new_array(8);
    if (native_failed()) return NULL_VALUE;
    bool failed = false;
    for_each_entry(dir, [&](const char* n) {
        if (!failed && stat_is_dir(join(dir, n)) && push_text(out, n) == NULL_VALUE) failed = true;
    });
    if (failed) {
        release_value(out);
        return NULL_VALUE;
    }
    return out;
}

// ---- Single directories ------------------------------------------------------------------

Value dir_exists(Value* args, u32 argc) { return make_bool(stat_is_dir(str_arg(args, argc, 0))); }

Value dir_create(Value* args, u32 argc) {
    return make_bool(mkdir(str_arg(args, argc, 0).c_str(), 0777) == 0);
}

Value dir_delete(Value* args, u32 argc) { return make_bool(rmdir(str_arg(args, argc, 0).c_str()) == 0); }

Value dir_ensure(Value* args, u32 argc) {
    const std::string path = path_slashes(str_arg(args, argc, 0));
    for (size_t i = 1; i < path.size(); i++) {
        if (path[i] == '/') mkdir(path.substr(0, i).c_str(), 0777);
    }
    mkdir(path.c_str(), 0777);
    // Success means the folder is there now (made or already present); a path blocked by a
    // file or a folder that could not be made is a failure the caller must be able to see.
    struct stat st;
    return make_bool(stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

Value dir_getmodifiedtime(Value* args, u32 argc) {
    struct stat st;
    if (stat(str_arg(args, argc, 0).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nil_value();
    return new_int(i64(st.st_mtime));
}

Value dir_move(Value* args, u32 argc) {
    return make_bool(move_path(str_arg(args, argc, 0).c_str(), str_arg(args, argc, 1).c_str()));
}

Value dir_createtemp(Value* args, u32 argc) {
    std::string prefix = "tarvik";
    if (argc >= 1 && args[0] != 0) {
        const auto given = arg_string(args, argc, 0);
        if (!given || given->find_first_of("/\\") != std::string_view::npos) return nil_value();
        if (!given->empty()) prefix.assign(*given);
    }
    std::string name = temp_directory() + "/" + prefix + "-XXXXXX";
    if (name.size() >= 4096 || mkdtemp(name.data()) == nullptr) return nil_value();
    return new_string_from(name);
}

// ---- Trees --------------------------------------------------------------------------------

// Removes a tree without ever following a link: a link is removed itself, never its target.
bool delete_tree(const std::string& path, u32 depth) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) return unlink(path.c_str()) == 0;
    if (depth > TREE_MAX_DEPTH) return false;
    bool ok = true;
    if (!for_each_entry(path, [&](const char* n) {
            if (!delete_tree(join(path, n), depth + 1)) ok = false;
        })) {
        return false;
    }
    return rmdir(path.c_str()) == 0 && ok;
}

// Whether a path names the root of the file system, however it is written.
bool is_root_path(const std::string& path) {
    std::string resolved;
    if (path_resolve(path, &resolved) && resolved == "/") return true;
    char real[PATH_MAX];
    if (realpath(path.c_str(), real) != nullptr && std::string_view(real) == "/") return true;
    return false;
}

Value dir_deleteall(Value* args, u32 argc) {
    const std::string path = str_arg(args, argc, 0);
    if (path.empty() || is_root_path(path)) return make_bool(false);
    return make_bool(delete_tree(path, 0));
}

// The copy follows links. Besides the source directories it is inside, it never enters a
// destination directory it is still filling (a link in the source may lead into the
// destination): that directory grows while it is read. Such an entry fails, and the copy goes
// on with the next one. So does an entry that is neither a directory nor a regular file (a
// FIFO, whose open would wait for a writer, a socket, or a device such as /dev/zero, which
// never ends), also when a link leads to it or it takes a file's place while the copy runs:
// it is never read, and never written as a destination (copy_file_path).
struct CopyWalk {
    WalkPath source;
    WalkPath filling;
};

bool copy_tree(const std::string& from, const std::string& to, u32 depth, CopyWalk& walk) {
    struct stat st;
    if (stat(from.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) return copy_file_path(from.c_str(), to.c_str());
    if (depth > TREE_MAX_DEPTH || walk.source.contains(st) || walk.filling.contains(st)) return false;
    if (mkdir(to.c_str(), 0777) != 0 && errno != EEXIST) return false;
    walk.source.enter(st);
    if (!walk.filling.enter(to)) {
        walk.source.leave();
        return false;
    }
    bool ok = true;
    const bool listed = for_each_entry(from, [&](const char* n) {
        if (!copy_tree(join(from, n), join(to, n), depth + 1, walk)) ok = false;
    });
    walk.filling.leave();
    walk.source.leave();
    return listed && ok;
}

Value dir_copy(Value* args, u32 argc) {
    const std::string from = str_arg(args, argc, 0), to = str_arg(args, argc, 1);
    if (!stat_is_dir(from)) return make_bool(false);
    // A destination inside the source would be copied into itself without end.
    char real_from[PATH_MAX];
    std::string to_abs;
    if (realpath(from.c_str(), real_from) != nullptr && path_resolve(to, &to_abs)) {
        char real_parent[PATH_MAX];
        const std::string parent = to_abs.substr(0, to_abs.rfind('/'));
        const std::string base = to_abs.substr(to_abs.rfind('/') + 1);
        std::string real_to = realpath(parent.empty() ? "/" : parent.c_str(), real_parent) != nullptr
                                  ? join(real_parent, base.c_str())
                                  : to_abs;
        const std::string src = real_from;
        if (real_to == src || (real_to.size() > src.size() && real_to.compare(0, src.size(), src) == 0 &&
                               (src == "/" || real_to[src.size()] == '/'))) {
            return make_bool(false);
        }
    }
    CopyWalk walk;
    return make_bool(copy_tree(from, to, 0, walk));
}

// ---- Glob ---------------------------------------------------------------------------------

struct GlobState {
    Value results = 0;
    bool failed = false;
    WalkPath path;  // the directories the walk is inside, its start included
    void add(const std::string& path) {
        if (!failed && push_text(results, path) == NULL_VALUE) failed = true;
    }
};

void glob_walk(const std::string& dir, const std::string& prefix, std::string_view pattern, GlobState& g, u32 depth);

// Walks into a sub-directory. A "**" walk does not enter a directory it is already inside (a
// link back up the tree); a named segment may (the pattern itself bounds how often).
void glob_descend(const std::string& dir, const std::string& prefix, const char* name, std::string_view pattern,
                  GlobState& g, u32 depth, bool recursive) {
    const std::string sub = join(dir, name);
    if (!g.path.enter(sub, !recursive)) return;
    glob_walk(sub, prefix + name + "/", pattern, g, depth + 1);
    g.path.leave();
}

void glob_walk(const std::string& dir, const std::string& prefix, std::string_view pattern, GlobState& g, u32 depth) {
    if (depth > GLOB_MAX_DEPTH || g.failed) return;
    const size_t slash = pattern.find('/');
    const std::string segment(pattern.substr(0, slash));
    std::string_view rest;
    if (slash != std::string_view::npos) {
        rest = pattern.substr(slash);
        while (!rest.empty() && rest[0] == '/') rest.remove_prefix(1);
    }
    if (segment.empty() || segment.size() > 511) return;
    if (segment == "**") {
        while (rest.substr(0, 2) == "**" && (rest.size() == 2 || rest[2] == '/')) {
            rest.remove_prefix(2);
            while (!rest.empty() && rest[0] == '/') rest.remove_prefix(1);
        }
        if (!rest.empty()) glob_walk(dir, prefix, rest, g, depth + 1);
        std::vector<std::string> names;
        for_each_entry(dir, [&](const char* n) {
            if (n[0] != '.') names.emplace_back(n);
        });
        for (const std::string& n : names) {
            if (rest.empty()) g.add(prefix + n);
            glob_descend(dir, prefix, n.c_str(), pattern, g, depth, true);  // directories only
        }
        return;
    }
    std::vector<std::string> names;
    for_each_entry(dir, [&](const char* n) {
        if (n[0] == '.' && segment[0] != '.') return;
        if (wildcard_match(segment.c_str(), n, false)) names.emplace_back(n);
    });
    for (const std::string& n : names) {
        if (rest.empty()) {
            g.add(prefix + n);
        } else {
            glob_descend(dir, prefix, n.c_str(), rest, g, depth, false);
        }
    }
}

Value dir_glob(Value* args, u32 argc) {
    const std::string pattern = path_slashes(str_arg(args, argc, 0));
    GlobState g;
    g.results = new_array(8);
    if (native_failed()) return NULL_VALUE;
    std::string_view p = pattern;
    if (!p.empty() && p[0] == '/') {
        while (!p.empty() && p[0] == '/') p.remove_prefix(1);
        if (!p.empty() && g.path.enter("/")) glob_walk("/", "/", p, g, 0);
    } else if (!p.empty() && g.path.enter(".")) {
        glob_walk(".", "", p, g, 0);
    }
    if (g.failed) {
        release_value(g.results);
        return NULL_VALUE;
    }
    return g.results;
}

constexpr NativeRow rows[] = {
    /*  0 */ native("Exists", 0, 1, 0, dir_exists,
        sig<TYPE_BOOL, TYPE_STRING>),
    /*  1 */ native("Create", 0, 1, 0, dir_create,
        sig<TYPE_BOOL, TYPE_STRING>),
    /*  2 */ native("Delete", 0, 1, 0, dir_delete,
        sig<TYPE_BOOL, TYPE_STRING>),
    /*  3 */ native("List", 0, 1, 0, dir_list,
        sig<TYPE_ARRAY, TYPE_STRING>),
    /*  4 */ native("ListFiles", 0, 1, 1, dir_listfiles,
        sig<TYPE_ARRAY, TYPE_STRING, TYPE_STRING>),
    /*  5 */ native("ListDirs", 0, 1, 0, dir_listdirs,
        sig<TYPE_ARRAY, TYPE_STRING>),
    /*  6 */ native("Ensure", 0, 1, 0, dir_ensure,
        sig<TYPE_BOOL, TYPE_STRING>),
    /*  7 */ native("GetModifiedTime", 0, 1, 0, dir_getmodifiedtime,
        sig<TYPE_INT, TYPE_STRING>),
    /*  8 */ native("Glob", 0, 1, 1, dir_glob,
        sig<TYPE_ARRAY, TYPE_STRING, TYPE_BOOL>),
    /*  9 */ native("DeleteAll", 0, 1, 0, dir_deleteall,
        sig<TYPE_BOOL, TYPE_STRING>),
    /* 10 */ native("Copy", 0, 2, 0, dir_copy,
        sig<TYPE_BOOL, TYPE_STRING, TYPE_STRING>),
    /* 11 */ native("Move", 0, 2, 0, dir_move,
        sig<TYPE_BOOL, TYPE_STRING, TYPE_STRING>),
    /* 12 */ native("CreateTemp", 0, 0, 1, dir_createtemp,
        sig<TYPE_STRING, TYPE_STRING>),
};

}  // namespace

NativeModule MODULE_DIRECTORY = native_module<MODULE_NUMBER_DIRECTORY, rows>("Directory");

}  // namespace tarvik
