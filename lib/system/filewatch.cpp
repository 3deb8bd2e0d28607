// The FileWatch module (module 33): watches on directories and files.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change.
#include <strings.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/fs_watch.h"
#include "runtime/native_api.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_FILEWATCH;

constexpr u32 WATCH_SLOTS = 64;
constexpr u32 NAME_CHANGE_FILE = 0x01, NAME_CHANGE_DIR = 0x02, ATTRIBUTES = 0x04, SIZE = 0x08, LAST_WRITE = 0x10,
              CREATION = 0x40;

struct WatchSlot {
    TreeWatch watch;
    Value callback = 0;
    Value path = 0;
    bool in_use = false;
    u32 mask = 0;
    std::string file_name;  // a single-file watch: the file's name in its directory
    u32 generation = 0;     // bumped on every close, so a walk notices a reused slot
};

WatchSlot slots[WATCH_SLOTS];
u32 active_watch_count = 0;

u32 filter_mask(const Value* args, u32 argc, bool has_filter) {
    const auto text = has_filter ? arg_string(args, argc, 1) : std::nullopt;
    if (!text) return 0x5B;
    if (*text == "all") return 0x5F;
    u32 mask = 0;
    if (text->find("write") != std::string_view::npos) mask |= 0x19;
    if (text->find("create") != std::string_view::npos) mask |= 0x43;
    if (text->find("delete") != std::string_view::npos) mask |= 0x03;
    if (text->find("attrib") != std::string_view::npos) mask |= 0x04;
    return mask == 0 ? 0x5B : mask;
}

void close_watch_slot(u32 id) {
    if (id >= WATCH_SLOTS || !slots[id].in_use) return;
    WatchSlot& s = slots[id];
    tree_watch_close(&s.watch);
    release_value(s.callback);
    release_value(s.path);
    s.callback = s.path = 0;
    s.in_use = false;
    s.generation++;
    active_watch_count--;
}

// At exit: the watches still open let go of their callbacks and paths (the program may end
// from inside one of the callbacks).
void close_open_watches() {
    for (u32 id = 0; id < WATCH_SLOTS; id++) close_watch_slot(id);
}

// Whether a change passes the watch's notification mask.
bool wanted(u32 mask, WatchAction action, bool is_dir, bool attrib_only) {
    switch (action) {
    case WatchAction::Modify: return attrib_only ? (mask & ATTRIBUTES) != 0 : (mask & (SIZE | LAST_WRITE)) != 0;
    case WatchAction::Create:
        if (mask & CREATION) return true;
        [[fallthrough]];
    default: return (mask & (is_dir ? NAME_CHANGE_DIR : NAME_CHANGE_FILE)) != 0;
    }
}

const char* action_word(WatchAction a) {
    switch (a) {
    case WatchAction::Create: return "create";
    case WatchAction::Delete: return "delete";
    case WatchAction::Modify: return "modify";
    case WatchAction::RenameOld:
    case WatchAction::RenameNew: return "rename";
    }
    return "unknown";
}

void filewatch_poll() {
    if (active_watch_count == 0) return;
    std::vector<WatchChange> changes;
    tree_watch_collect(&changes);
    if (changes.empty()) return;
    // Each change remembers its slot's generation: a callback that closes a watch (or closes
    // it and opens another in the same slot) stops the delivery of the old watch's changes.
    std::vector<u32> generations(changes.size());
    for (size_t i = 0; i < changes.size(); i++) generations[i] = slots[changes[i].watch->owner].generation;
    for (size_t i = 0; i < changes.size(); i++) {
        const WatchChange& c = changes[i];
        const u32 id = u32(c.watch->owner);
        WatchSlot& s = slots[id];
        if (!s.in_use || s.generation != generations[i]) continue;
        if (!wanted(s.mask, c.action, c.is_directory, c.attributes_only)) continue;
        if (!s.file_name.empty() && strcasecmp(c.name.c_str(), s.file_name.c_str()) != 0) continue;
        Value event = new_object();
        set_named_member(event, "event", new_string(action_word(c.action)));
        set_named_member(event, "name", new_string_from(c.name));
        Value callback = retained(s.callback);
        Value call_args[2] = {event, new_int(id)};
        const Value r = call_callback_between_slices(callback, call_args, 2, "file_watch");
        if (r != NULL_VALUE) release_value(r);
        release_value(event);
        release_value(callback);
    }
}

Value filewatch_open(Value* args, u32 argc) {
    const auto path = arg_string(args, argc, 0);
    const bool three = argc >= 3;
    const Value callback = arg(args, argc, three ? 2 : 1);
    if (!path || !is_callable(callback)) return new_int(-1);
    u32 id = 0;
    while (id < WATCH_SLOTS && slots[id].in_use) id++;
    if (id == WATCH_SLOTS) return new_int(-1);
    WatchSlot& s = slots[id];
    s.mask = filter_mask(args, argc, three);
    s.file_name.clear();
    std::string dir(*path);
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) return new_int(-1);
    if (!S_ISDIR(st.st_mode)) {
        // A single file: watch its directory and report only changes of that name.
        const size_t cut = dir.find_last_of("/\\");
        s.file_name = cut == std::string::npos ? dir : dir.substr(cut + 1);
        dir = cut == std::string::npos ? std::string(".") : cut == 0 ? std::string("/") : dir.substr(0, cut);
    }
    s.watch.owner = int(id);
    if (!tree_watch_open(&s.watch, dir)) return new_int(-1);
    s.in_use = true;
    active_watch_count++;
    s.callback = retained(callback);
    s.path = new_string_from(*path);
    set_filewatch_poll(filewatch_poll);
    native_at_exit(close_open_watches);
    return new_int(id);
}

Value filewatch_close(Value* args, u32 argc) {
    const i64 id = arg_int(args, argc, 0);
    if (id < 0 || id >= i64(WATCH_SLOTS) || !slots[id].in_use) return make_bool(false);
    close_watch_slot(u32(id));
    return make_bool(true);
}

constexpr NativeRow rows[] = {
    /* 0 */ native("Open", 0, 2, 1, filewatch_open,
        sig<TYPE_INT, TYPE_STRING, TYPE_ANY, TYPE_ANY>),
    /* 1 */ native("Close", 0, 1, 0, filewatch_close,
        sig<TYPE_BOOL, TYPE_INT>),
};

}  // namespace

NativeModule MODULE_FILEWATCH = native_module<MODULE_NUMBER_FILEWATCH, rows>("FileWatch");

}  // namespace tarvik
