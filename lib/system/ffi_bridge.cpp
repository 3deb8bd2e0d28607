#include "lib/system/ffi_bridge.h"

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "platform/dynlib.h"

namespace tarvik {

namespace {

// ---- State (VM thread only) ----

// The resume point of the innermost synchronous plugin call and that call's library.
jmp_buf* active_call = nullptr;
void* current_library = nullptr;

struct LibrarySlot {
    u64 path_hash;
    void* handle;
};
bool library_table_made = false;
std::vector<LibrarySlot> libraries;

struct CallbackEntry {
    char* name;      // counted copy (null when it could not be made)
    Value function;  // one reference
};
bool callback_table_made = false;
std::unordered_map<u64, CallbackEntry*> callbacks;

u64 callback_key(void* library, const char* name, u32 length) {
    const u64 seed = xxhash64(name, length, 0);
    return xxhash64(&library, sizeof library, seed);
}

void free_callback_entry(CallbackEntry* e) {
    release_value(e->function);
    counted_free(e->name);
    counted_free(e);
}

u32 measured_name(const char* name) {
    if (name == nullptr) return 0;
    const size_t n = strnlen(name, size_t(MAX_STRING_BYTES) + 1);
    if (n > MAX_STRING_BYTES) {
        raise_code(ERR_RUNTIME);
        return MAX_STRING_BYTES;
    }
    return u32(n);
}

void ffi_unload_all() {
    for (auto& [key, entry] : callbacks) free_callback_entry(entry);
    callbacks.clear();
    callback_table_made = false;
    for (const LibrarySlot& s : libraries) dynlib_close(s.handle);
    libraries.clear();
    library_table_made = false;
}

// The type a signature mask is checked against: the value's own type bit.
u32 checked_type(Value v) { return value_type(v); }

bool check_signature(const FfiFunctionRecord* rec, const Value* args, u32 argc) {
    if (rec->param_count == FFI_UNCHECKED_PARAMS) return true;
    const u32 n = rec->param_count;
    if (argc < n) {
        print_error("Function expects at least %d arguments, got %d\n", int(n), int(argc));
        raise_code(ERR_INVALID_ARGUMENTS);
        return false;
    }
    if (argc > n) {
        print_info("Function expects at most %d arguments, got %d\n", int(n), int(argc));
        raise_code(ERR_INVALID_ARGUMENTS);
        return false;
    }
    for (u32 i = 0; i < n; i++) {
        const u32 mask = rec->param_masks[i];
        if (mask == 0 || is_nil(args[i])) continue;
        const u32 type = checked_type(args[i]);
        if ((type & mask) == 0) {
            print_info("Argument %d: expected %s, got %s\n", int(i + 1), signature_mask_text(mask),
                       signature_mask_text(type));
            raise_code(ERR_INVALID_ARGUMENTS);
            return false;
        }
    }
    return true;
}

}  // namespace

// ---- Libraries ----

bool ffi_library_table_exists() { return library_table_made; }
void ffi_library_table_create() { library_table_made = true; }

void* ffi_library_lookup(u64 path_hash) {
    for (const LibrarySlot& s : libraries)
        if (s.path_hash == path_hash && s.handle != nullptr) return s.handle;
    return nullptr;
}

void ffi_library_insert(u64 path_hash, void* handle) {
    for (LibrarySlot& s : libraries) {
        if (s.path_hash == path_hash) {
            s.handle = handle;
            return;
        }
    }
    libraries.push_back({path_hash, handle});
}

void ffi_library_remove(u64 path_hash) {
    for (size_t i = 0; i < libraries.size(); i++) {
        if (libraries[i].path_hash == path_hash) {
            libraries.erase(libraries.begin() + i);
            return;
        }
    }
}

bool ffi_library_known(void* handle) {
    if (!library_table_made || handle == nullptr) return false;
    for (const LibrarySlot& s : libraries)
        if (s.handle == handle) return true;
    return false;
}

// ---- Callbacks ----

bool ffi_callback_table_exists() { return callback_table_made; }

bool ffi_callback_set(void* library, const char* name, u32 length, Value function) {
    callback_table_made = true;
    const u64 key = callback_key(library, name ? name : "", length);
    auto it = callbacks.find(key);
    if (it != callbacks.end()) {
        free_callback_entry(it->second);
        callbacks.erase(it);
    }
    auto* e = static_cast<CallbackEntry*>(counted_calloc(sizeof(CallbackEntry)));
    if (e == nullptr) return false;
    e->name = counted_strndup(name ? name : "", length);
    retain_value(function);
    e->function = function;
    callbacks[key] = e;
    return true;
}

bool ffi_callback_remove(void* library, const char* name, u32 length) {
    auto it = callbacks.find(callback_key(library, name ? name : "", length));
    if (it == callbacks.end() || it->second == nullptr) return false;
    free_callback_entry(it->second);
    callbacks.erase(it);
    return true;
}

namespace {

// The argument records a dispatch takes (the first 16), as a count.
i32 dispatched_count(uint64_t argc) {
    i32 n = i32(u32(argc));
    if (n < 0) n = 0;
    if (n > 16) n = 16;
    return n;
}

// A dispatch that calls nothing still consumes the plugin's argument records, as one that
// calls a callback does: the plugin hands them over either way.
FfiValue dispatch_nothing(FfiValue* args, uint64_t argc) {
    const i32 n = args != nullptr ? dispatched_count(argc) : 0;
    for (i32 i = 0; i < n; i++) {
        ffi_value_free(&args[i]);
        args[i].kind = FFI_NONE;
        args[i].flags = 0;
    }
    return ffi_none();
}

}  // namespace

FfiValue ffi_dispatch_callback(const char* name, FfiValue* args, uint64_t argc) {
    // No C++ object with a destructor may live in this frame: a raising callback leaves it
    // by a long jump.
    print_info("[FFI] Dispatching callback: %s\n", name ? name : "(null)");
    FfiValue out = ffi_none();
    if (name == nullptr || !callback_table_made) return dispatch_nothing(args, argc);
    const u32 length = measured_name(name);
    CallbackEntry* entry = nullptr;
    if (current_library != nullptr) {
        auto it = callbacks.find(callback_key(current_library, name, length));
        if (it != callbacks.end()) entry = it->second;
    }
    if (entry == nullptr) {
        // By name alone: exactly one registration of that name is called; two or more are
        // ambiguous and call nothing.
        u32 matches = 0;
        for (auto& [key, e] : callbacks) {
            if (e != nullptr && e->name != nullptr && strlen(e->name) == length && memcmp(e->name, name, length) == 0) {
                matches++;
                entry = e;
            }
        }
        if (matches != 1) return dispatch_nothing(args, argc);
    }
    if (entry == nullptr || !is_cell_of(entry->function, TYPE_FUNCTION)) return dispatch_nothing(args, argc);
    const i32 n = args != nullptr ? dispatched_count(argc) : 0;
    Value values[16];
    for (i32 i = 0; i < n; i++) values[i] = ffi_value_to_value(&args[i]);
    const Value function = entry->function;
    retain_value(function);  // the callback may replace or remove its own registration
    const bool in_call = active_call != nullptr;
    const Value result = in_call ? call_callback(function, values, u32(n))
                                 : call_callback_contained(function, values, u32(n), name);
    release_value(function);
    for (i32 i = 0; i < n; i++) release_value(values[i]);
    if (result == NULL_VALUE) {
        // The callback raised: a plugin call in progress is abandoned, its caller sees the
        // error; otherwise the error was reported and dropped.
        if (in_call) longjmp(*active_call, 1);
        return out;
    }
    value_to_ffi_value(result, &out, false);
    release_value(result);
    return out;
}

// ---- Calls ----

__attribute__((noinline)) bool ffi_invoke(void* library, void* entry, FfiValue* args, u64 argc, FfiValue* result) {
    jmp_buf resume;
    jmp_buf* volatile saved_call = active_call;
    void* volatile saved_library = current_library;
    if (setjmp(resume) != 0) {
        active_call = saved_call;
        current_library = saved_library;
        return false;
    }
    active_call = &resume;
    current_library = library;
    FfiValue none = ffi_none();
    const FfiValue r = reinterpret_cast<TarvikPluginFn>(entry)(argc ? args : &none, argc);
    active_call = saved_call;
    current_library = saved_library;
    *result = r;
    return true;
}

Value ffi_call_function_value(Value fn, Value* args, u32 argc) {
    auto* rec = static_cast<FfiFunctionRecord*>(plugin_function_record(fn));
    if (rec == nullptr || rec->entry == nullptr) return native_raise_code(ERR_RUNTIME);
    if (argc > FFI_MAX_PARAMS) return native_raise_code(ERR_INVALID_ARGUMENTS);
    if (!check_signature(rec, args, argc)) return NULL_VALUE;
    FfiValue records[FFI_MAX_PARAMS];
    for (u32 i = argc; i-- > 0;) value_to_ffi_value(args[i], &records[i], true);
    FfiValue result = ffi_none();
    const bool returned = ffi_invoke(rec->library, rec->entry, records, argc, &result);
    Value value = NULL_VALUE;
    if (returned) {
        ffi_block_map_clear();
        for (u32 i = 0; i < argc; i++)
            if (is_block(args[i]) && block_data(args[i]) != nullptr) ffi_block_map_add(block_data(args[i]), args[i]);
        value = ffi_value_to_value(&result);
        ffi_block_map_clear();
    }
    for (u32 i = argc; i-- > 0;) ffi_value_free(&records[i]);
    if (!returned) return NULL_VALUE;
    const u32 mask = rec->return_mask;
    if (mask != 0 && mask != FFI_ANY_MASK && value != 0 && !is_nil(value)) {
        const u32 type = checked_type(value);
        if ((type & mask) == 0) {
            char text[192];
            snprintf(text, sizeof text, "FFI '%s': signature declares return type %s, plugin returned %s",
                     rec->name ? rec->name : "?", signature_mask_text(mask), signature_mask_text(type));
            release_value(value);
            return native_raise(ERR_TYPE_MISMATCH, "%s", text);
        }
    }
    return value;
}

void ffi_install_services() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    install_plugin_services({ffi_call_function_value, free_ffi_function_record, ffi_unload_all});
}

}  // namespace tarvik
