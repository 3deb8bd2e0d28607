// Values across the plugin boundary: the converters between script Values and the 32-byte
// FfiValue records of the plugin header, the record behind plugin function values, and the
// block map through which a block pointer a plugin hands back finds the block it came from.
//
// Ownership: records made by value_to_ffi_value belong to the caller, who releases them with
// ffi_value_free (with borrowing, strings, keys and blocks point at the Values' own bytes and
// only the containers are the caller's). ffi_value_to_value consumes a plugin's record: its
// container arrays are freed, unborrowed strings, keys and blocks are adopted or freed.
#pragma once

#include "ffi_object.h"
#include "runtime/native_api.h"

namespace tarvik {

// Parameter count of a plugin function without a signature: any arguments pass.
constexpr u8 FFI_UNCHECKED_PARAMS = 255;
constexpr u32 FFI_MAX_PARAMS = 16;
constexpr u32 FFI_ANY_MASK = 0xFFFFFFFFu;

// The payload of a plugin function value (96 bytes).
struct FfiFunctionRecord {
    void* library;        // null for a function a plugin handed back as a kind-9 record
    char* name;           // counted copy of the export's name, or null
    u8 param_count;       // 0..16 with a signature; FFI_UNCHECKED_PARAMS without
    u32 return_mask;      // all ones: any
    u32 param_masks[FFI_MAX_PARAMS];  // all ones: any; 0: unchecked
    void* entry;          // the function's address
};
static_assert(sizeof(FfiFunctionRecord) == 96, "FfiFunctionRecord is 96 bytes");

// A new plugin function value over a fresh record (no library, no name, no signature) for
// entry. Nil (error 8 raised) when the record cannot be allocated.
Value new_ffi_function_value(void* entry, FfiFunctionRecord** record_out = nullptr);
// Frees a record and its name (installed as the plugin function values' release).
void free_ffi_function_record(void* record);

// Fills *out from v. borrow: strings and blocks lend their bytes; without: strings, keys and
// block bytes are copied (malloc'ed: the receiver may free them).
void value_to_ffi_value(Value v, FfiValue* out, bool borrow);
// The Value of a plugin's record (owned; nil when nothing converts). Consumes *v and leaves
// its kind and flags 0.
Value ffi_value_to_value(FfiValue* v);
// Releases what *v owns without making a Value.
void ffi_value_free(FfiValue* v);

// The block map: blocks passed to the call that just returned, so that a borrowed block
// pointer in its result converts back to the same block. Holds no references.
void ffi_block_map_add(const void* data, Value block);
void ffi_block_map_clear();

// A record of kind 0 (all 32 bytes zero).
inline FfiValue ffi_none() {
    FfiValue v;
    __builtin_memset(&v, 0, sizeof v);
    return v;
}

}  // namespace tarvik
