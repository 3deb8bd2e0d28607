// The hash table behind objects, exceptions, a VarTable's properties and the fiber table.
// Open addressing with linear probing, keyed by a 64-bit hash alone: two keys with the same
// hash are the same entry, and no key is ever compared by content. The probe start is
// scrambled with a per-process random seed, so slot order (the iteration order) differs
// from run to run.
#pragma once

#include "runtime/native_api_core.h"
#include "runtime/values/value.h"

namespace tarvik {

// The table records (ObjectTable, ObjectSlot, ObjectTableIterator), their limits and
// inline accessors (object_table_of, object_table_iterator) are in
// runtime/native_api_core.h, shared with the native API.

// A new empty table with 8 inline slots (counted allocation). Allocation failure raises
// code 8 and gives null. The first call of the process fixes the probe seed.
ObjectTable* object_table_new();
// Insert or replace; takes over key and value. With release_old, a replaced entry's old
// value and key are released. A null table does nothing. The 10,000,001st entry raises
// code 10 and stores nothing (the caller keeps key and value).
void object_table_set(ObjectTable* table, Value key, u64 hash, Value value, u8 release_old);
// The value stored under hash (borrowed), or 0 when absent or when table is null.
Value object_table_get(const ObjectTable* table, u64 hash);
// The used slot holding hash, or null.
ObjectSlot* object_table_find(const ObjectTable* table, u64 hash);
// 1 when an entry was removed (its value and key released when release is set), 0 when absent.
int object_table_remove(ObjectTable* table, u64 hash, u8 release);
// Empties every slot (releasing used keys and values when release is set); capacity stays.
void object_table_clear(ObjectTable* table, u8 release);
// Frees the slot array (unless inline) and the record; keys and values are not released.
void object_table_free(ObjectTable* table);
// Rehash into n slots (16 at least). n of 0x4000000 or more raises code 6 and changes
// nothing; allocation failure raises code 8 and changes nothing.
void object_table_resize(ObjectTable* table, u32 n);

// A new object value: a TYPE_OBJECT cell over a new empty table. The NilCell when the table
// cannot be allocated (code 8 raised).
Value new_object();

int object_table_next(ObjectTableIterator* it);

// The table's probe seed. Tests fix it with object_table_set_seed_for_testing so that
// layouts are reproducible; nothing else may call that.
u64 object_table_seed();
void object_table_set_seed_for_testing(u64 seed);
// The slot index where probing for hash starts in a table of the given capacity.
u32 object_table_probe_start(u64 hash, u32 capacity);

}  // namespace tarvik
