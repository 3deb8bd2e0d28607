// Variable tables: chained buckets keyed by name hash, with a parent chain and an optional
// properties table.
#include "runtime/kinds/vartable.h"

#include "runtime/errors/diag.h"
#include "runtime/errors/error.h"
#include "runtime/values/memory.h"
#include "runtime/kinds/object_table.h"
#include "runtime/kinds/function.h"
#include "runtime/kinds/string.h"
#include "runtime/seams.h"

namespace tarvik {

VarTable* root_globals = nullptr;

namespace {

inline VarEntry* find_in(const VarTable* t, u64 hash) {
    for (VarEntry* e = t->buckets[hash & (t->bucket_count - 1)]; e; e = e->next)
        if (e->name_hash == hash) return e;
    return nullptr;
}

// Stores value into an existing entry, taking over the caller's reference.
inline void replace_value(VarEntry* e, Value value) {
    if (e->value == value) {
        // The table already owns a reference to this very value.
        release_value(value);
        return;
    }
    Value old = e->value;
    // A function or class that compiled code found under this name is no longer what the name
    // binds: that code stops being used before anything is released.
    if (is_jit_watched(old)) seams.jit.value_changed(old);
    e->value = value;
    release_value(old);
}

// Doubles the bucket array. On failure the table keeps its old array (and stays usable).
void grow(VarTable* t) {
    const u64 new_count = t->bucket_count * 2;
    const u64 bytes = new_count * sizeof(VarEntry*);
    if (bytes >= (u64(1) << 31) || new_count > 0x10000000) {
        raise_error(ERR_RUNTIME, RUNTIME_ERROR_MESSAGES[ERR_RUNTIME]);
        return;
    }
    auto* buckets = static_cast<VarEntry**>(counted_calloc(i64(bytes)));
    if (!buckets) return;  // code 8 raised by the allocator
    for (u64 i = 0; i < t->bucket_count; i++) {
        VarEntry* e = t->buckets[i];
        while (e) {
            VarEntry* next = e->next;
            VarEntry** head = &buckets[e->name_hash & (new_count - 1)];
            e->next = *head;
            *head = e;
            e = next;
        }
    }
    if (t->buckets != t->inline_buckets) counted_free(t->buckets);
    t->buckets = buckets;
    t->bucket_count = new_count;
}

void warn_undefined(u64 hash) {
    print_warning("Attempt to set undefined variable with hash %llX\n", (unsigned long long)hash);
}

}  // namespace

VarTable* var_table_new(VarTable* parent) {
    auto* t = static_cast<VarTable*>(counted_calloc(i64(sizeof(VarTable))));
    if (!t) return nullptr;
    t->buckets = t->inline_buckets;
    t->bucket_count = VAR_TABLE_INLINE_BUCKETS;
    t->parent = parent;
    return t;
}

void var_table_define(VarTable* t, u64 hash, Value value) {
    if (!t) {
        release_value(value);
        return;
    }
    if (VarEntry* e = find_in(t, hash)) {
        replace_value(e, value);
        return;
    }
    if (t->count >= VAR_TABLE_MAX_ENTRIES) {
        release_value(value);
        raise_error(ERR_SIZE_LIMIT, RUNTIME_ERROR_MESSAGES[ERR_SIZE_LIMIT]);
        return;
    }
    if (t->count * 4 > t->bucket_count * 3) grow(t);
    auto* e = static_cast<VarEntry*>(counted_calloc(i64(sizeof(VarEntry))));
    if (!e) {
        release_value(value);
        return;
    }
    e->name_hash = hash;
    e->value = value;
    VarEntry** head = &t->buckets[hash & (t->bucket_count - 1)];
    e->next = *head;
    *head = e;
    t->count++;
}

VarEntry* var_table_find_own(const VarTable* t, u64 hash) { return t ? find_in(t, hash) : nullptr; }

Value var_table_lookup(const VarTable* t, u64 hash) {
    if (!t) t = root_globals;
    for (; t; t = t->parent)
        if (VarEntry* e = find_in(t, hash)) return e->value;
    return nil_value();
}

int var_table_assign(VarTable* t, u64 hash, Value value) {
    if (!t) {
        warn_undefined(hash);
        return 0;
    }
    for (; t; t = t->parent) {
        if (VarEntry* e = find_in(t, hash)) {
            replace_value(e, value);
            return 1;
        }
    }
    warn_undefined(hash);
    return 0;
}

void var_table_set_property(VarTable* t, Value key, Value value) {
    if (!is_string(key)) {
        if (is_ptr(key)) release_value(key);
        raise_error(ERR_INVALID_ARGUMENTS, RUNTIME_ERROR_MESSAGES[ERR_INVALID_ARGUMENTS]);
        return;
    }
    if (!t) {
        release_value(key);
        return;
    }
    if (!t->properties) {
        t->properties = object_table_new();
        if (!t->properties) {
            release_value(key);
            return;
        }
    }
    const u64 hash = string_hash(key);
    if (!object_table_find(t->properties, hash) && t->properties->count >= OBJECT_TABLE_MAX_ITEMS) {
        // The table would refuse the entry and leave both references with us.
        release_value(key);
        raise_error(ERR_SIZE_LIMIT, RUNTIME_ERROR_MESSAGES[ERR_SIZE_LIMIT]);
        return;
    }
    retain_value(value);
    object_table_set(t->properties, key, hash, value, 1);
}

void var_table_free(VarTable* t) {
    if (!t) return;
    for (u64 i = 0; i < t->bucket_count; i++) {
        VarEntry* e = t->buckets[i];
        t->buckets[i] = nullptr;
        while (e) {
            VarEntry* next = e->next;
            Value v = e->value;
            counted_free(e);
            release_value(v);
            e = next;
        }
    }
    t->count = 0;
    // Keys and values of the properties are reclaimed by the heap's exit sweep.
    object_table_free(t->properties);
    t->properties = nullptr;
    if (t->buckets != t->inline_buckets) counted_free(t->buckets);
    counted_free(t);
}

}  // namespace tarvik
