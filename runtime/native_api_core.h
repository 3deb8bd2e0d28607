// The records and inline accessors the native API shares with the runtime: the error codes,
// element access on arrays, typed arrays and blocks, the bytes of strings, the object table
// and the class and instance records. Library modules see them through runtime/native_api.h;
// the runtime's own headers (kinds/array.h, kinds/string.h, kinds/object_table.h,
// kinds/class.h, errors/error.h) include this one, so each is defined once. Only what must be
// inline for speed (element access on the hot library paths) or what a module reads field by
// field lives here; functions are declared by the header that owns them and by the API.
// Over the Value word alone: nothing here reaches the heap, the fibers or the interpreter.
#pragma once

#include "runtime/values/value.h"

namespace tarvik {

// ---- Runtime error codes --------------------------------------------------------------------

enum RuntimeErrorCode : u32 {
    ERR_NULL_PTR = 0,
    ERR_DIV_BY_ZERO = 1,
    ERR_MOD_BY_ZERO = 2,
    ERR_INVALID_ARGUMENTS = 3,
    ERR_OUT_OF_BOUNDS = 4,
    ERR_IO = 5,
    ERR_RUNTIME = 6,
    ERR_INVALID_STATE = 7,
    ERR_OUT_OF_MEMORY = 8,
    ERR_INVALID_MEMORY_ACCESS = 9,
    ERR_SIZE_LIMIT = 10,
    ERR_GUARD_CHECK = 11,
    ERR_STACK = 12,
    ERR_DESCRIPTOR = 13,
    ERR_UNSAFE_OPERATION = 14,
    ERR_NESTING = 15,
    ERR_ILLEGAL_INSTRUCTION = 16,
    ERR_EXEC_OUT_OF_MEMORY = 17,
    ERR_OUT_OF_FIBERS = 18,
    ERR_CONST_ASSIGN = 19,
    ERR_CHECKSUM = 20,
    ERR_CLASS_NON_STATIC_CALL = 21,
    ERR_TYPE_MISMATCH = 22,
    ERR_ASSERTION_FAILED = 23,
    ERR_FIELD_UNDECLARED = 24,
    RUNTIME_ERROR_CODE_COUNT = 25,
};

// ---- Arrays and typed arrays ----------------------------------------------------------------

inline u32 array_count(Value a) { return as_cell(a)->count; }
inline u32 array_capacity(const HeapCell* c) { return u32(c->word); }
inline u32 array_capacity(Value a) { return array_capacity(as_cell(a)); }
inline Value* array_items(Value a) { return reinterpret_cast<Value*>(as_cell(a)->payload); }
inline f64* typed_array_items(Value a) { return reinterpret_cast<f64*>(as_cell(a)->payload); }

// ---- Blocks -----------------------------------------------------------------------------------

constexpr u64 BLOCK_ELEMENT_SIZE_MAX = 255;

// A block's payload holds its element size in its low 8 bits and, above them, the bytes its
// storage holds when a block grown by appends keeps room beyond its count (0: the storage holds
// its count's bytes exactly, or 1 byte when it is empty). Only the count's bytes are ever seen:
// the registered region, every reader and every report stop there.
constexpr u32 BLOCK_STORAGE_SHIFT = 8;

inline u8* block_data(Value b) { return reinterpret_cast<u8*>(as_cell(b)->word); }
inline u32 block_count(Value b) { return as_cell(b)->count; }
inline u32 block_element_size(Value b) { return u32(as_cell(b)->payload & BLOCK_ELEMENT_SIZE_MAX); }
// The bytes a block's storage holds: its count's bytes (1 when empty) or more after growth.
inline u64 block_storage_bytes(const HeapCell* c) {
    const u64 used = u64(c->count) * (c->payload & BLOCK_ELEMENT_SIZE_MAX);
    const u64 kept = c->payload >> BLOCK_STORAGE_SHIFT;
    const u64 exact = used ? used : 1;
    return kept > exact ? kept : exact;
}
// Records that the storage holds `bytes` bytes (keeping the element size).
inline void set_block_storage_bytes(HeapCell* c, u64 bytes) {
    c->payload = (c->payload & BLOCK_ELEMENT_SIZE_MAX) | (bytes << BLOCK_STORAGE_SHIFT);
}

// ---- Strings ----------------------------------------------------------------------------------

constexpr u32 INLINE_STRING_MAX = 7;

// The bytes of a string cell (NUL-terminated).
inline const char* string_chars(const HeapCell* c) {
    return (c->flags & CELL_INLINE) ? reinterpret_cast<const char*>(&c->payload)
                                    : reinterpret_cast<const char*>(c->payload);
}
inline char* string_chars_mut(HeapCell* c) {
    return (c->flags & CELL_INLINE) ? reinterpret_cast<char*>(&c->payload)
                                    : reinterpret_cast<char*>(c->payload);
}
inline const char* string_chars(Value v) { return string_chars(as_cell(v)); }
inline u32 string_length(Value v) { return as_cell(v)->count; }
// True with the hash in *hash when the string's hash is already computed; false (nothing
// computed) otherwise. For tests that only gain from a hash at hand, such as equality.
[[gnu::always_inline]] inline bool string_known_hash(const HeapCell* c, u64* hash) {
    if (c->flags & CELL_HASH_STALE) return false;
    *hash = c->word;
    return true;
}
// The hash of a string (recomputed when stale); declared with the string constructors in
// runtime/kinds/string.h.
u64 string_hash(Value v);
// The name key of a name (a string Value): its hash, the cached one unless it is stale.
// string_hash with the common case inline.
[[gnu::always_inline]] inline u64 name_key(Value name) {
    if (is_string(name) && !(as_cell(name)->flags & CELL_HASH_STALE)) return as_cell(name)->word;
    return string_hash(name);
}

// ---- Object tables ----------------------------------------------------------------------------

enum : u8 {
    SLOT_EMPTY = 0,
    SLOT_USED = 1,
    SLOT_DELETED = 2,
};

struct ObjectSlot {
    Value key;
    Value value;
    u64 hash;
    u8 state;
};

constexpr u32 OBJECT_TABLE_INLINE_SLOTS = 8;
constexpr u32 OBJECT_TABLE_MAX_ITEMS = 10000000;        // MAX_COLLECTION_ITEMS
constexpr u32 OBJECT_TABLE_MAX_GROWTH = 0x1000000;      // growth stops doubling here
constexpr u32 OBJECT_TABLE_MAX_RESIZE = 0x4000000;      // a resize to this or more is refused

struct ObjectTable {
    u32 capacity;        // slots, a power of two
    u32 count;           // used slots
    u32 tombstones;      // deleted slots
    u32 grow_threshold;  // capacity * 0.75, truncated
    ObjectSlot* slots;   // points at inline_slots until the first resize
    ObjectSlot inline_slots[OBJECT_TABLE_INLINE_SLOTS];
};

struct ObjectTableIterator {
    ObjectTable* table;
    u32 index;  // all ones before the first call
    Value key;
    Value value;
    u64 hash;
    ObjectSlot* slot;  // null once the end is reached
};

// The table of an object value.
inline ObjectTable* object_table_of(Value v) { return reinterpret_cast<ObjectTable*>(as_cell(v)->payload); }
// Iteration in slot order: start with object_table_iterator(table); each
// object_table_next that returns 1 leaves key, value, hash and slot set.
inline ObjectTableIterator object_table_iterator(ObjectTable* table) {
    return ObjectTableIterator{table, 0xFFFFFFFFu, 0, 0, 0, nullptr};
}
// Steps to the next used slot: 1 with the iterator set, 0 at the end (runtime/kinds/object_table.h).
int object_table_next(ObjectTableIterator* it);

// ---- Classes and instances ----------------------------------------------------------------------

enum : u8 {
    MEMBER_FIELD = 0,
    MEMBER_METHOD = 1,
    MEMBER_CONSTANT = 2,
};

struct ClassMember {
    u64 name_hash;
    Value value;  // a field's default, a method or a constant (owned, in own and linked lists)
    Value name;   // string or null (owned, in own and linked lists)
    u16 slot;      // for a field: its index among the instance's fields (in a class's own list:
                   // its index among the class's own slots, once has_slot is set)
    u8 kind;       // MEMBER_*
    u8 has_slot;   // own list only: 1 once the member was given its own slot, which it keeps
                   // when it stops being a field, so that the other fields never move
};

// One counted allocation, zeroed at creation.
struct ClassRecord {
    Value name;                   // class name string; owned
    u64 base_name_hash;           // name hash of the base class; 0 = no base
    Value base;                   // the base class once resolved; owned; null before
    ClassMember* members;         // own members; owned
    u16 member_count;
    ClassMember* linked_members;  // built by link_class; each entry holds its own references
    u16 linked_count;
    u8 linked;                    // 1 once link_class ran
    Value cached_constructor;     // the linked "Constructor" method; borrowed from its linked entry; null when none
    u16 field_count;              // fields of an instance, base fields included
    u32 link_epoch;               // class_link_epoch when the linked list was built
    u8 linking;                   // 1 while link_class builds the list (guards re-entry)
    u8 linked_as_base;            // 1 once some class copied this one's members into its list
    u8 jit_watched;               // 1 once compiled code relies on this class's members or layout
    u8 ever_linked;               // 1 once link_class ran (never reset: instances may exist)
    u16 own_slots;                // slots given to own fields, kept when a field becomes a method or constant
};

// Bumped whenever a member changes in a class whose members another class has copied. A linked list built under an older
// epoch may hold members a base class has since replaced, so the next access links again.
// Linked entries hold counted references, so a stale list is never dangling, only old.
extern u32 class_link_epoch;

// Whether the linked member list of a class is built and current.
inline bool class_link_current(const ClassRecord* rec) {
    return rec->linked && rec->link_epoch == class_link_epoch;
}

// One counted allocation: the record, then field_count Values.
struct InstanceRecord {
    Value class_name;     // the class's name; not a counted reference
    u64 base_name_hash;   // the class's
    Value class_value;    // the class; not a counted reference
    Value* fields;        // the array behind the record; null when there are no fields
    u16 field_count;
};

inline ClassRecord* class_record(Value c) { return reinterpret_cast<ClassRecord*>(as_cell(c)->payload); }
inline InstanceRecord* instance_record(Value i) {
    return reinterpret_cast<InstanceRecord*>(as_cell(i)->payload);
}
inline bool is_class(Value v) { return is_cell_of(v, TYPE_CLASS) && as_cell(v)->payload != 0; }
inline bool is_instance(Value v) { return is_cell_of(v, TYPE_INSTANCE) && as_cell(v)->payload != 0; }

// Builds a class's linked member list (runtime/kinds/class.h).
void link_class(Value c);
// The record of a class whose linked list is current (linking it when needed).
inline ClassRecord* linked_class_record(Value c) {
    ClassRecord* rec = class_record(c);
    if (!class_link_current(rec)) link_class(c);
    return rec;
}

}  // namespace tarvik
