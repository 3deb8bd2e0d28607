// The module loader: the module table, version requests, library directories and their
// index, candidate files, downloads, pins and the instantiation of modules.
#include "modules/module_loader.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bytecode_file/tvx_reader.h"
#include "lib/system/http_get.h"
#include "runtime/bytecode/chunk.h"
#include "runtime/bytecode/opcodes.h"
#include "runtime/errors/diag.h"
#include "runtime/exec/exception.h"
#include "runtime/errors/exit_status.h"
#include "runtime/exec/boundary.h"
#include "runtime/exec/call.h"
#include "runtime/exec/data_ops.h"
#include "runtime/exec/interp.h"
#include "runtime/kinds/class.h"
#include "runtime/kinds/fiber.h"
#include "runtime/kinds/frame.h"
#include "runtime/kinds/function.h"
#include "runtime/kinds/object_table.h"
#include "runtime/kinds/string.h"
#include "runtime/kinds/vartable.h"
#include "runtime/seams.h"
#include "runtime/sched/scheduler.h"
#include "runtime/sched/tracked_files.h"
#include "runtime/values/memory.h"
#include "runtime/sched/vm.h"
#include "runtime/semantics/convert.h"
#include "runtime/text/sha256.h"
#include "runtime/kinds/destroy.h"
#include "runtime/kinds/heap.h"
#include "runtime/values/memory.h"
#include "runtime/values/settings.h"

namespace tarvik {

namespace {

bool library_index_done = false;

// The status a failed load must end the program with; 0 while none is noted.
u32 load_end_status = 0;

// Copies text into a fresh malloc'd string (the record's owned texts).
char* copy_text(const char* text) { return text ? strdup(text) : nullptr; }

// The text after the last "/" (at most MODULE_NAME_MAX characters), without a final ".tvx".
std::string base_name_of(const char* text) {
    const char* slash = strrchr(text, '/');
    std::string name(slash ? slash + 1 : text);
    if (name.size() > MODULE_NAME_MAX) name.resize(MODULE_NAME_MAX);
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".tvx") == 0) name.resize(name.size() - 4);
    return name;
}

bool ends_with_tvx(const char* text) {
    const size_t n = strlen(text);
    return n >= 4 && strcmp(text + n - 4, ".tvx") == 0;
}

// The pin's digits: a leading "sha256:" (any case) removed.
const char* pin_digits(const char* pin) { return strncasecmp(pin, "sha256:", 7) == 0 ? pin + 7 : pin; }

// Compares a non-empty pin with a record's fingerprint: false after the message on a
// mismatch, which the program cannot go on from (status 7).
bool check_pin(const char* name, const char* pin, const char* actual) {
    if (pin == nullptr || pin[0] == '\0') return true;
    const char* expected = pin_digits(pin);
    if (strcasecmp(expected, actual) == 0) return true;
    flush_stdout();
    fprintf(stderr, "Library hash mismatch for '%s'\n  expected: %s\n  actual:   %s\n", name, pin, actual);
    note_load_end(EXIT_STATUS_FINGERPRINT_MISMATCH);
    return false;
}

// The first module of the table, in slot order, with this name and a version the request
// accepts (borrowed), or 0.
Value find_in_table(const char* name, const VersionRequest& request) {
    ObjectTable* t = module_table;
    if (t == nullptr) return 0;
    for (u32 i = 0; i < t->capacity; i++) {
        const ObjectSlot& slot = t->slots[i];
        if (slot.state != SLOT_USED) continue;
        ModuleRecord* rec = module_record_of(slot.value);
        if (rec && rec->name && strcmp(rec->name, name) == 0 && version_satisfies(request, rec->version))
            return slot.value;
    }
    return 0;
}

// A table hit: a deferred record is instantiated from its file first; then the pin is
// checked. The module with a new reference, or nil after a message.
Value take_table_hit(Value module, const char* pin) {
    ModuleRecord* rec = module_record_of(module);
    if (!rec->loaded) {
        ModuleRecord* fresh = load_module_file(rec->path, pin);
        if (fresh == nullptr) {
            if (!load_must_end() && (current_fiber == nullptr || !(current_fiber->flags & FIBER_RAISED)))
                print_error("Failed to load module '%s'\n", rec->name);
            return nil_value();
        }
        rec->scope = fresh->scope;
        rec->exports = fresh->exports;
        memcpy(rec->sha256_hex, fresh->sha256_hex, sizeof rec->sha256_hex);
        rec->loaded = 1;
        fresh->scope = nullptr;
        fresh->exports = nullptr;
        free_module_record(fresh);
    }
    if (!check_pin(rec->name, pin, rec->sha256_hex)) return nil_value();
    retain_value(module);
    return module;
}

// The candidate files of a local module text, in order (at most MODULE_MAX_CANDIDATES).
std::vector<std::string> candidate_paths(const char* module, const std::string& base, bool report) {
    std::vector<std::string> out;
    auto add = [&](std::string path) {
        if (out.size() >= MODULE_MAX_CANDIDATES) return;
        if (path.size() >= MODULE_PATH_MAX) {
            if (report) print_error("Module path too long, skipping candidate\n");
            return;
        }
        out.push_back(std::move(path));
    };
    if (strlen(module) >= 5 && ends_with_tvx(module)) add(module);
    else add(std::string(module) + ".tvx");
    if (const char* paths = settings.library_paths) {
        const char* p = paths;
        while (*p) {
            const char* end = strchr(p, ';');
            const size_t n = end ? size_t(end - p) : strlen(p);
            if (n > 0) add(std::string(p, n) + "/" + base + ".tvx");
            if (!end) break;
            p = end + 1;
        }
    }
    char dir[MODULE_PATH_MAX];
    if (library_directory(dir)) add(std::string(dir) + "/" + base + ".tvx");
    return out;
}

// The 192 header bytes of a file; false when it does not open as a regular file or is shorter.
bool read_file_header(const char* path, TvxHeader* header) {
    FILE* f = tracked_fopen(path, "rb");
    if (!f) return false;
    struct stat st;
    u8 bytes[TVX_HEADER_SIZE];
    const bool ok = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) &&
                    fread(bytes, 1, TVX_HEADER_SIZE, f) == TVX_HEADER_SIZE;
    tracked_fclose(f);
    if (!ok) return false;
    decode_tvx_header(bytes, header);
    return true;
}

// A whole regular file in a counted buffer, or null.
u8* read_whole_file(const char* path, u64* size) {
    FILE* f = tracked_fopen(path, "rb");
    if (!f) return nullptr;
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
        tracked_fclose(f);
        return nullptr;
    }
    const u64 n = file_size(f);
    u8* bytes = n > 0 && n <= u64(MAX_COUNTED_ALLOC) ? static_cast<u8*>(counted_calloc(i64(n))) : nullptr;
    const bool ok = bytes && fread(bytes, 1, size_t(n), f) == n;
    tracked_fclose(f);
    if (!ok) {
        counted_free(bytes);
        return nullptr;
    }
    *size = n;
    return bytes;
}

// Sets aside the process-wide pending-dependency list while a module image loads, so that a
// module's own packed dependencies are its own and the program's list is left as it was.
struct PendingListGuard {
    PendingDependencyList saved;
    PendingListGuard() : saved(pending_dependencies) { pending_dependencies = {nullptr, 0}; }
    // The list the load produced, handed to the caller (the global list is empty afterwards).
    PendingDependencyList take() {
        PendingDependencyList mine = pending_dependencies;
        pending_dependencies = {nullptr, 0};
        return mine;
    }
    ~PendingListGuard() {
        free_pending_dependencies();
        pending_dependencies = saved;
    }
};

void free_dependency_list(PendingDependencyList* list) {
    for (i32 i = 0; i < list->count; i++) counted_free(list->items[i].bytes);
    counted_free(list->items);
    *list = {nullptr, 0};
}

// ---- The module seam: what the runtime and the analyzer call --------------------------------

const char* module_fingerprint(Value module) {
    ModuleRecord* rec = module_record_of(module);
    return rec ? rec->sha256_hex : nullptr;
}

ObjectTable* module_export_table(Value module) {
    ModuleRecord* rec = module_record_of(module);
    return rec && rec->loaded ? rec->exports : nullptr;
}

const char* module_name(const HeapCell* cell) {
    const auto* rec = reinterpret_cast<const ModuleRecord*>(cell->payload);
    return rec && rec->name ? rec->name : "";
}

void destroy_module_contents(HeapCell* c) {
    auto* rec = reinterpret_cast<ModuleRecord*>(c->payload);
    c->payload = 0;
    free_module_record(rec);
}

}  // namespace

void free_module_record(ModuleRecord* rec) {
    if (rec == nullptr) return;
    if (rec->scope) {
        // The export table is the scope's property table: its entries are released here,
        // its storage goes with the scope.
        if (rec->exports) object_table_clear(rec->exports, 1);
        var_table_free(rec->scope);
    } else if (rec->exports) {
        object_table_free(rec->exports);
    }
    free(rec->name);
    free(rec->path);
    free(rec);
}

ModuleRecord* module_record_of(Value module) {
    if (!is_cell_of(module, TYPE_MODULE)) return nullptr;
    return reinterpret_cast<ModuleRecord*>(as_cell(module)->payload);
}

Value new_module_value(ModuleRecord* rec) { return new_record_cell(TYPE_MODULE, rec); }

void install_module_loader() {
    seams.modules = {true,
                     index_library_path,
                     resolve_import,
                     module_fingerprint,
                     load_bundled_deps,
                     module_export_table,
                     module_name,
                     destroy_module_contents,
                     resolve_import_for_compiler};
}

u64 module_table_key(const char* name, u32 version) {
    u64 h = 0xCBF29CE484222325ULL;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; p++) {
        h ^= *p;
        h *= 0x100000001B3ULL;
    }
    return h ^ (2654435761ULL * u64(version));
}

bool version_satisfies(const VersionRequest& r, u32 h) {
    switch (r.op) {
    case VERSION_BARE:
    case VERSION_EQUAL: {
        const u32 parts = r.parts == 0 ? 4 : r.parts;
        const u32 mask = parts >= 4 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> (8 * parts));
        return (h & mask) == (r.version & mask);
    }
    case VERSION_AT_LEAST: return h >= r.version;
    case VERSION_BELOW: return h < r.version;
    case VERSION_AT_LEAST_BELOW: return h >= r.version && h < r.upper;
    default: return false;
    }
}

const char* version_text(u32 v, char* out) {
    snprintf(out, 16, "%u.%u.%u.%u", v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
    return out;
}

bool library_directory(char* out) {
    const char* libs = getenv("TARVIK_LIBS");
    int n = -1;
    if (libs && libs[0]) {
        n = snprintf(out, MODULE_PATH_MAX, "%s", libs);
    } else {
        const char* home = getenv("USERPROFILE");
        if (!home || !home[0]) home = getenv("HOME");
        if (!home || !home[0]) return false;
        n = snprintf(out, MODULE_PATH_MAX, "%s/.tarvik/%s", home, "libs");
    }
    return n >= 1 && n < int(MODULE_PATH_MAX);
}

void reset_library_index_for_testing() { library_index_done = false; }

void insert_module(const char* name, u32 version, Value module) {
    if (module_table == nullptr) module_table = object_table_new();
    object_table_set(module_table, 0, module_table_key(name, version), module, 1);
}

void index_library_path(const char* paths) {
    if (paths == nullptr || library_index_done) return;
    library_index_done = true;
    const char* p = paths;
    for (;;) {
        const char* end = strchr(p, ';');
        const size_t n = end ? size_t(end - p) : strlen(p);
        if (n >= MODULE_PATH_MAX) {
            if (!end) {
                print_error("Library path segment too long\n");
                return;
            }
            p = end + 1;
            continue;
        }
        const std::string dir(p, n);
        if (!dir.empty()) {
            DIR* d = opendir(dir.c_str());
            if (!d) {
                print_error("Failed to open library path: %s (%s)\n", dir.c_str(), strerror(errno));
            } else {
                // Entries in name order, so that the index does not depend on the file system.
                std::vector<std::string> names;
                while (dirent* e = readdir(d)) {
                    const size_t len = strlen(e->d_name);
                    if (e->d_name[0] == '.' || len < 5 || len > 67 || !ends_with_tvx(e->d_name)) continue;
                    names.emplace_back(e->d_name);
                }
                closedir(d);
                std::sort(names.begin(), names.end());
                for (const std::string& entry : names) {
                    const std::string full = dir + "/" + entry;
                    if (full.size() >= MODULE_PATH_MAX) continue;
                    TvxHeader header;
                    if (!read_file_header(full.c_str(), &header)) continue;
                    const std::string name = entry.substr(0, entry.size() - 4);
                    const u64 key = module_table_key(name.c_str(), header.version);
                    if (module_table && object_table_find(module_table, key)) continue;
                    auto* rec = static_cast<ModuleRecord*>(calloc(1, sizeof(ModuleRecord)));
                    if (!rec) continue;
                    rec->name = copy_text(name.c_str());
                    rec->version = header.version;
                    rec->path = copy_text(full.c_str());
                    insert_module(name.c_str(), header.version, new_module_value(rec));
                    char v[16];
                    print_trace_info("Indexed library module '%s' v%s (deferred)\n", name.c_str(),
                                     version_text(header.version, v));
                }
            }
        }
        if (!end) return;
        p = end + 1;
    }
}

namespace {

// Runs the frames above frames_before (a module's top level and what it called) until the top
// level has returned: everything that imports the module depends on all of it. A yield goes
// on at once and a sleep is waited out here; a top level that waits for I/O, events or other
// fibers cannot be finished without the scheduler, which runs only after the program's own
// top level, so that ends the program with a message. The fiber never switches away, so the
// same holds where the import runs inside a callback a native waits for (VM.Import in an
// Array.Select callback, in a destructor): the callback's refusal of suspensions does not reach
// into the top level, which sleeps there as it would in Main.
void run_top_level_to_completion(FiberRecord* fiber, i32 frames_before, const char* name) {
    OwnTermsRun own_terms;
    const u32 saved_slice = fiber->time_slice;
    fiber->time_slice = LIFTED_TIME_SLICE;
    while (fiber->frame_count > frames_before && !(fiber->flags & FIBER_RAISED)) {
        if (fiber->flags & FIBER_SWITCH) {
            if (fiber->state == FIBER_STATE_SUSPENDED && fiber->wake_time > 0) {
                // Its whole time, also when an I/O job of the program completing wakes the thread.
                scheduler_sleep_until(fiber->wake_time);
                fiber->wake_time = 0;
            } else if (fiber->state != FIBER_STATE_YIELD && fiber->state != FIBER_STATE_SUSPENDED &&
                       fiber->state != FIBER_STATE_RUNNING) {
                print_error("Module '%s' waits for I/O, events or fibers while loading\n", name);
                note_load_end(EXIT_STATUS_LOAD_FAILED);
                return;
            } else if (fiber->wait_mask != 0) {
                print_error("Module '%s' waits for I/O, events or fibers while loading\n", name);
                note_load_end(EXIT_STATUS_LOAD_FAILED);
                return;
            }
            fiber->flags &= u8(~FIBER_SWITCH);
            fiber->state = FIBER_STATE_RUNNING;
            if (fiber->resume_value != 0) {
                Value r = fiber->resume_value;
                fiber->resume_value = 0;
                push_owned(r);
            }
        }
        run_interpreter(true);
    }
    fiber->time_slice = saved_slice;
}

// The scope of a top level that did not finish: functions it made may still be referenced (a
// timer, a handler, the frames of a program that is ending), so it stays alive until the
// process ends. The table keeps it in a nameless record that no import can find.
void keep_unfinished_scope(VarTable* scope) {
    auto* orphan = static_cast<ModuleRecord*>(calloc(1, sizeof(ModuleRecord)));
    if (orphan == nullptr) return;
    orphan->scope = scope;
    orphan->exports = scope->properties;
    if (module_table == nullptr) module_table = object_table_new();
    object_table_set(module_table, 0, u64(reinterpret_cast<uintptr_t>(scope)), new_module_value(orphan), 1);
}

}  // namespace

ModuleRecord* instantiate_module_chunk(Chunk* chunk, const char* name) {
    VarTable* saved_globals = current_globals;
    VarTable* scope = var_table_new(root_globals);
    if (scope == nullptr) {
        free_chunk(chunk);
        return nullptr;
    }
    // The top level runs as a function of no parameters whose scope is the module scope; the
    // function owns the chunk, so releasing it frees the chunk (functions and classes made
    // from its constants keep what they need).
    Value function = new_function(name, 0, chunk);
    if (!is_function(function)) {
        free_chunk(chunk);
        var_table_free(scope);
        return nullptr;
    }
    function_record(function)->scope = scope;
    if (settings.jit_enabled) seams.jit.warm_chunk(chunk);
    FiberRecord* fiber = current_fiber;
    bool finished = false;
    if (fiber != nullptr) {
        // A module body ends with RETURN_NONE, which leaves no result: whatever the run left
        // above the depth at entry is dropped.
        const u32 depth = operand_stack.depth;
        const i32 frames_before = fiber->frame_count;
        retain_value(function);
        push_owned(function);
        call_value(0);
        run_top_level_to_completion(fiber, frames_before, name);
        // A top level that cannot finish ends the program: its frames stay on the fiber for the
        // exit sequence, which lets go of them, and its scope is let go with the table.
        if (load_must_end()) {
            release_value(function);
            keep_unfinished_scope(scope);
            return nullptr;
        }
        finished = !(fiber->flags & (FIBER_RAISED | FIBER_SWITCH));
        if (finished) {
            while (operand_stack.depth > depth) release_value(pop_value());
        }
    }
    current_globals = saved_globals;
    if (!finished) {
        // A top level that raised or suspended registers nothing.
        release_value(function);
        keep_unfinished_scope(scope);
        return nullptr;
    }
    // Classes: bases named by the module are resolved in its scope, and methods run there.
    current_globals = scope;
    for (u32 i = 0; i < chunk->constant_count; i++) {
        Value c = chunk->constants[i];
        if (!is_class(c)) continue;
        ClassRecord* cr = class_record(c);
        if (cr->base == 0 && cr->base_name_hash != 0) resolve_base_class(c);
        for (u16 m = 0; m < cr->member_count; m++) {
            Value v = cr->members[m].value;
            if (is_function(v) && !(function_record(v)->flags & FN_OWNS_SCOPE)) function_record(v)->scope = scope;
        }
    }
    current_globals = saved_globals;
    release_value(function);  // frees the chunk
    auto* rec = static_cast<ModuleRecord*>(calloc(1, sizeof(ModuleRecord)));
    if (rec == nullptr) return nullptr;
    if (scope->properties == nullptr) scope->properties = object_table_new();
    rec->scope = scope;
    rec->exports = scope->properties;
    rec->name = copy_text(name);
    rec->loaded = 1;
    return rec;
}

ModuleRecord* load_module_from_memory(const char* name, const u8* bytes, u64 size, const char* pin) {
    TvxHeader header;
    Chunk* chunk = nullptr;
    PendingDependencyList own_deps = {nullptr, 0};
    {
        PendingListGuard guard;
        chunk = load_tvx_buffer(bytes, size, &header);
        if (chunk == nullptr) {
            note_load_end(EXIT_STATUS_LOAD_FAILED);
            return nullptr;
        }
        own_deps = guard.take();
    }
    chunk_set_file_name(chunk, name);
    Sha256Context ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, bytes, size);
    u8 digest[32];
    sha256_final(&ctx, digest);
    char hex[65];
    memcpy(hex, sha256_hex(digest), 65);
    if (pin && pin[0] && strcasecmp(pin_digits(pin), hex) != 0) {
        free_chunk(chunk);
        free_dependency_list(&own_deps);
        check_pin(name, pin, hex);
        return nullptr;
    }
    FiberRecord* fiber = current_fiber;
    if (fiber != nullptr && fiber->frame_count >= i32(settings.max_frames)) {
        flush_stdout();
        fprintf(stderr, "Exceeded maximum call frames (%d) loading module\n", int(settings.max_frames));
        free_chunk(chunk);
        free_dependency_list(&own_deps);
        note_load_end(EXIT_STATUS_NO_ROOM_FOR_FRAMES);
        return nullptr;
    }
    // A module that is itself a bundle brings its dependencies: they run and register first.
    if (own_deps.count > 0) run_bundled_dependencies(&own_deps);
    if (load_must_end() || (fiber != nullptr && (fiber->flags & (FIBER_RAISED | FIBER_SWITCH)))) {
        free_chunk(chunk);
        return nullptr;
    }
    ModuleRecord* rec = instantiate_module_chunk(chunk, name);
    if (rec == nullptr) return nullptr;
    memcpy(rec->sha256_hex, hex, sizeof rec->sha256_hex);
    rec->version = header.version;
    return rec;
}

ModuleRecord* load_module_file(const char* path, const char* pin) {
    std::string file(path);
    if (!ends_with_tvx(path)) file += ".tvx";
    if (file.size() >= MODULE_PATH_MAX) {
        print_error("Module path too long: %s\n", path);
        return nullptr;
    }
    print_trace_info("Loading module: %s\n", file.c_str());
    FILE* f = tracked_fopen(file.c_str(), "rb");
    struct stat st;
    if (f && (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode))) {
        tracked_fclose(f);
        f = nullptr;
    }
    flush_stdout();
    if (!f) {
        fprintf(stderr, "Failed to open module file: %s\n", file.c_str());
        return nullptr;
    }
    if (fseeko(f, 0, SEEK_END) != 0) {
        tracked_fclose(f);
        fprintf(stderr, "Failed to seek module file: %s\n", file.c_str());
        return nullptr;
    }
    const off_t size = ftello(f);
    if (size < off_t(TVX_HEADER_SIZE) || fseeko(f, 0, SEEK_SET) != 0) {
        tracked_fclose(f);
        fprintf(stderr, "Module file too small or unreadable: %s\n", file.c_str());
        return nullptr;
    }
    u8* bytes = u64(size) <= u64(MAX_COUNTED_ALLOC) ? static_cast<u8*>(counted_calloc(i64(size))) : nullptr;
    const bool ok = bytes && fread(bytes, 1, size_t(size), f) == size_t(size);
    tracked_fclose(f);
    if (!ok) {
        counted_free(bytes);
        fprintf(stderr, "Failed to read module file: %s\n", file.c_str());
        return nullptr;
    }
    const std::string name = base_name_of(file.c_str());
    ModuleRecord* rec = load_module_from_memory(name.c_str(), bytes, u64(size), pin);
    counted_free(bytes);
    return rec;
}

namespace {

Value resolve_url(const char* url, const VersionRequest& request, const char* pin) {
    const std::string name = base_name_of(url);
    if (Value hit = find_in_table(name.c_str(), request)) {
        Value module = take_table_hit(hit, pin);
        if (module_record_of(module)) print_info("HTTP module cache hit '%s'\n", name.c_str());
        return module;
    }
    print_info("HTTP import: %s\n", url);
    char reason[256] = "";
    u64 size = 0;
    u8* body = http_get(url, &size, reason, sizeof reason);
    if (body == nullptr) {
        print_error("Failed to download module '%s': %s\n", url, reason);
        return nil_value();
    }
    if (size < TVX_HEADER_SIZE) {
        snprintf(reason, sizeof reason, "response too small to be a module (%zu bytes)", size_t(size));
        free(body);
        print_error("Failed to download module '%s': %s\n", url, reason);
        return nil_value();
    }
    TvxHeader header;
    decode_tvx_header(body, &header);
    if (!version_satisfies(request, header.version)) {
        char have[16], need[16];
        print_error("HTTP module '%s': version %s does not satisfy '%s'\n", name.c_str(),
                    version_text(header.version, have), version_text(request.version, need));
        free(body);
        return nil_value();
    }
    ModuleRecord* rec = load_module_from_memory(name.c_str(), body, size, pin);
    free(body);
    if (rec == nullptr) return nil_value();
    Value module = new_module_value(rec);
    insert_module(name.c_str(), rec->version, module);
    retain_value(module);
    char v[16];
    print_info("Loaded HTTP module '%s' v%s (%zu bytes)\n", name.c_str(), version_text(rec->version, v),
               size_t(size));
    return module;
}

}  // namespace

namespace {

Value find_and_load(const char* module, const char* request_text, const char* pin) {
    VersionRequest request;
    if (!parse_version_request(request_text, &request)) {
        print_error("Invalid version request '%s' for '%s'\n", request_text ? request_text : "", module);
        return nil_value();
    }
    if (strncmp(module, "http://", 7) == 0 && !settings.unsafe_enabled) {
        print_error("Refusing insecure http:// module import '%s' (use https:// or -u)\n", module);
        return nil_value();
    }
    if (strncmp(module, "https://", 8) == 0 || strncmp(module, "http://", 7) == 0)
        return resolve_url(module, request, pin);

    const std::string base = base_name_of(module);
    char have[16], need[16];
    if (Value hit = find_in_table(base.c_str(), request)) {
        Value found = take_table_hit(hit, pin);
        if (ModuleRecord* rec = module_record_of(found))
            print_info("Module cache hit '%s' v%s\n", base.c_str(), version_text(rec->version, have));
        return found;
    }
    for (const std::string& candidate : candidate_paths(module, base, true)) {
        TvxHeader header;
        if (!read_file_header(candidate.c_str(), &header)) continue;
        if (!version_satisfies(request, header.version)) {
            print_info("Version mismatch '%s': have %s need %s\n", base.c_str(), version_text(header.version, have),
                       version_text(request.version, need));
            continue;
        }
        ModuleRecord* rec = load_module_file(candidate.c_str(), pin);
        if (rec == nullptr) {
            // A top level that raised ends the search: the error is the importer's now.
            if (load_must_end() || (current_fiber != nullptr && (current_fiber->flags & (FIBER_RAISED | FIBER_SWITCH))))
                return nil_value();
            continue;
        }
        free(rec->name);
        rec->name = copy_text(base.c_str());
        rec->version = header.version;
        Value value = new_module_value(rec);
        insert_module(base.c_str(), header.version, value);
        retain_value(value);
        print_info("Loaded module '%s' v%s from disk\n", base.c_str(), version_text(header.version, have));
        return value;
    }
    print_error("Cannot find module '%s' satisfying '%s'\n", base.c_str(), request_text);
    return nil_value();
}

}  // namespace

void note_load_end(u32 status) {
    if (load_end_status == 0) load_end_status = status;
}

bool load_must_end() { return load_end_status != 0; }

u32 take_load_end() {
    const u32 status = load_end_status;
    load_end_status = 0;
    return status;
}

Value resolve_import(const char* module, const char* request_text, const char* pin, u32* end_status) {
    Value module_value = find_and_load(module, request_text, pin);
    *end_status = take_load_end();
    return module_value;
}

namespace {

// The module texts VM.Import refuses (they would leave the library folders): empty, a drive,
// an absolute path, a leading "." that is not "./", or a ".." segment.
bool leaves_library_folders(const char* m) {
    const size_t n = strlen(m);
    if (n == 0) return true;
    if (n >= 2 && ((m[0] | 0x20) >= 'a' && (m[0] | 0x20) <= 'z') && m[1] == ':') return true;
    if (m[0] == '/' || m[0] == '\\') return true;
    if (m[0] == '.' && m[1] != '/' && m[1] != '\\') return true;
    for (const char* p = m;;) {
        const size_t len = strcspn(p, "/\\");
        if (len == 2 && p[0] == '.' && p[1] == '.') return true;
        if (p[len] == '\0') return false;
        p += len + 1;
    }
}

}  // namespace

u32 resolve_import_for_compiler(const char* module, ImportedExport** out) {
    *out = nullptr;
    // What the program could not import at run time is not read while compiling either.
    if (leaves_library_folders(module)) return 0;
    const std::string base = base_name_of(module);
    for (const std::string& candidate : candidate_paths(module, base, false)) {
        TvxHeader header;
        if (!read_file_header(candidate.c_str(), &header)) continue;
        u64 size = 0;
        u8* bytes = read_whole_file(candidate.c_str(), &size);
        if (bytes == nullptr) continue;
        Chunk* chunk = nullptr;
        {
            // What the module bundles is of no concern here: its list is dropped.
            PendingListGuard guard;
            chunk = load_tvx_buffer(bytes, size, &header);
        }
        counted_free(bytes);
        // The reader has said what is wrong with the file. A defective module ends the process
        // here with status 4 while the analyzer has no way to hand a failure status back to
        // the command line (ARCHITECTURE.md lists every end of the process below driver/).
        if (chunk == nullptr) exit_runtime(EXIT_STATUS_LOAD_FAILED);
        std::vector<ImportedExport> found;
        const u8* code = chunk->code;
        const u32 length = chunk->code_length;
        for (u32 ip = 0; ip < length;) {
            const u32 n = instruction_length(code, length, ip);
            if (n == 0) break;
            if (code[ip] == OP_EXPORT && u64(ip) + 8 < length) {
                // The exported name is the alias operand: the name the value is stored under.
                const u16 alias = load_u16_le(code + ip + 3);
                if (alias < chunk->constant_count && is_string(chunk->constants[alias])) {
                    found.push_back({strdup(string_chars(chunk->constants[alias])), load_u32_le(code + ip + 5)});
                }
            }
            ip += n;
        }
        free_chunk(chunk);
        if (found.empty()) return 0;
        auto* list = static_cast<ImportedExport*>(malloc(sizeof(ImportedExport) * found.size()));
        if (list == nullptr) {
            for (auto& e : found) free(e.name);
            return 0;
        }
        std::copy(found.begin(), found.end(), list);
        *out = list;
        return u32(found.size());
    }
    return 0;
}

}  // namespace tarvik
