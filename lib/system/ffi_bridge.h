// The plugin bridge: the loaded libraries, the script callbacks registered for them, the
// dispatcher through which plugins call those callbacks, and synchronous plugin calls, which
// are abandoned (the plugin's frames discarded) when a callback they made raised.
#pragma once

#include "lib/system/ffi_values.h"

namespace tarvik {

// ---- Libraries ----
// Whether the library table exists (after the first load that got past the search and pin).
bool ffi_library_table_exists();
void ffi_library_table_create();
// The handle stored under a path's hash, or null.
void* ffi_library_lookup(u64 path_hash);
void ffi_library_insert(u64 path_hash, void* handle);
void ffi_library_remove(u64 path_hash);
// Whether handle is one of the loaded libraries.
bool ffi_library_known(void* handle);

// ---- Callbacks ----
bool ffi_callback_table_exists();
// Registers (or replaces) the script function called under name for library.
bool ffi_callback_set(void* library, const char* name, u32 length, Value function);
// Removes a registration; false when there was none.
bool ffi_callback_remove(void* library, const char* name, u32 length);
// The dispatcher plugins receive through tarvik_set_callback.
FfiValue ffi_dispatch_callback(const char* name, FfiValue* args, uint64_t argc);

// ---- Calls ----
// Calls entry(args, argc) on this thread with a recovery point armed; *result receives the
// plugin's record. False when a script callback raised during the call: the plugin's frames
// were abandoned, *result holds nothing and the error is pending.
bool ffi_invoke(void* library, void* entry, FfiValue* args, u64 argc, FfiValue* result);
// The call path of plugin function values (argument check against the signature, borrowed
// arguments, block mapping, return-type check).
Value ffi_call_function_value(Value fn, Value* args, u32 argc);

// Installs the plugin services with the runtime (idempotent).
void ffi_install_services();

}  // namespace tarvik
