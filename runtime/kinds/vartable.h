// Variable tables: the global variables of one scope (the root table of the program, or one
// table per loaded module whose parent is the root table). Variables are addressed by their
// 64-bit name hash alone; a lookup that misses continues in the parent. A table may also
// carry a string-keyed properties table, which records what a module exports.
#pragma once

#include "runtime/values/value.h"

namespace tarvik {

struct ObjectTable;

struct VarEntry {
    u64 name_hash;
    Value value;  // owned
    VarEntry* next;
};

constexpr u64 VAR_TABLE_INLINE_BUCKETS = 8;
constexpr u64 VAR_TABLE_MAX_ENTRIES = 10000000;  // MAX_COLLECTION_ITEMS

struct VarTable {
    VarEntry** buckets;  // points at inline_buckets until the first growth
    u64 bucket_count;    // a power of two
    u64 count;
    VarTable* parent;         // null for the root table
    ObjectTable* properties;  // created on first use
    VarEntry* inline_buckets[VAR_TABLE_INLINE_BUCKETS];
};

// The root table of the program (created at VM start-up, freed at VM exit).
extern VarTable* root_globals;

// A new empty table with 8 inline buckets and the given parent. Out of memory raises
// error 8 and gives null.
VarTable* var_table_new(VarTable* parent);

// Defines or replaces a variable in this very table; takes over the reference to value in
// every outcome.
void var_table_define(VarTable* table, u64 name_hash, Value value);
// Looks the hash up along the parent chain (a null table means the root table). Returns the
// value borrowed, or nil when no table holds it.
Value var_table_lookup(const VarTable* table, u64 name_hash);
// The entry holding the hash in this very table (no parents), or null.
VarEntry* var_table_find_own(const VarTable* table, u64 name_hash);
// Replaces an existing variable found along the parent chain: 1 (the table took over the
// reference), or 0 after the warning "Attempt to set undefined variable with hash %llX"
// (the reference stays with the caller). Never creates a variable.
int var_table_assign(VarTable* table, u64 name_hash, Value value);
// Stores value (borrowed; the table retains it) under the string key in the properties
// table; takes over the key. A key that is not a string raises error 3.
void var_table_set_property(VarTable* table, Value key, Value value);
// Releases every variable, frees the properties table's storage (not its keys and values)
// and the table. A null table does nothing.
void var_table_free(VarTable* table);

}  // namespace tarvik
