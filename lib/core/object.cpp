// The Object module (module 0): object values: keys, values and entries, lookup, merging, freezing
// and the callback natives.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change. An entry
// whose native is not written yet points at native_unavailable, which raises error 6.
#include "runtime/native_api.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_OBJECT;

inline bool is_object(Value v) { return is_cell_of(v, TYPE_OBJECT); }
inline ObjectTable* table_of(Value v) { return is_object(v) ? object_table_of(v) : nullptr; }
inline bool frozen(Value v) { return is_ptr(v) && (as_cell(v)->flags & CELL_FROZEN); }
inline Value or_nil(Value v) { return v == 0 ? nil_value() : v; }
inline u32 count_or_zero(Value a) { return is_array(a) ? array_count(a) : 0; }

Value frozen_error() { return native_raise(ERR_CONST_ASSIGN, "Invalid assignment of const-object"); }

// A new object whose table already holds room for n entries without growing.
Value presized_object(u64 n) {
    Value obj = new_object();
    if (is_nil(obj)) return obj;
    u64 cap = 8;
    while (n > cap * 3 / 4 && cap < 0x1000000) cap *= 2;
    if (cap > 8) object_table_resize(object_table_of(obj), u32(cap));
    return obj;
}

// Stores value under a string key (both shared with their other owners).
void put(Value obj, Value key, Value value) {
    retain_value(key);
    retain_value(value);
    object_table_set(object_table_of(obj), key, name_key(key), value, 1);
}

// The field slots of a class or an instance's class; -1 for other values.
i64 field_count(Value v) {
    Value c = is_instance(v) ? instance_record(v)->class_value : v;
    if (is_class(c)) return linked_class_record(c)->field_count;
    if (is_instance(v)) return 0;
    return -1;
}

enum ListKind { KEYS, VALUES, ENTRIES };

Value list(Value* args, u32 argc, ListKind kind) {
    if (argc != 1) return nil_value();
    Value v = args[0];
    auto item = [&](Value out, Value k, Value val) -> bool {
        Value x;
        if (kind == KEYS) {
            x = retained(or_nil(k));
        } else if (kind == VALUES) {
            x = retained(or_nil(val));
        } else {
            x = new_array(2);
            array_push(x, or_nil(k), 1);
            array_push(x, or_nil(val), 1);
        }
        const u32 before = array_count(out);
        array_push(out, x, 0);
        if (array_count(out) == before) {
            release_value(x);
            return false;
        }
        return true;
    };
    if (is_object(v)) {
        ObjectTable* t = object_table_of(v);
        Value out = new_array(t ? i32(t->count) : 0);
        if (t == nullptr) return out;
        for (u32 i = 0; i < t->capacity; i++) {
            const ObjectSlot& slot = t->slots[i];
            if (slot.state != SLOT_USED) continue;
            if (!item(out, slot.key, slot.value)) {
                release_value(out);
                return NULL_VALUE;
            }
        }
        return out;
    }
    const i64 n = field_count(v);
    if (n < 0) return nil_value();
    Value out = new_array(i32(n));
    for (u32 slot = 0; slot < u32(n); slot++) {
        Value name = 0, val = 0;
        if (!class_field_at(v, slot, &name, &val)) continue;
        if (!item(out, name, val)) {
            release_value(out);
            return NULL_VALUE;
        }
    }
    return out;
}

Value object_keys(Value* args, u32 argc) { return list(args, argc, KEYS); }
Value object_values(Value* args, u32 argc) { return list(args, argc, VALUES); }
Value object_entries(Value* args, u32 argc) { return list(args, argc, ENTRIES); }

Value object_count(Value* args, u32 argc) {
    Value v = arg(args, argc, 0);
    if (is_object(v)) {
        ObjectTable* t = object_table_of(v);
        return new_int(t ? t->count : 0);
    }
    const i64 n = field_count(v);
    if (n < 0) return nil_value();
    // Slots left unused by fields that became methods or constants are not counted.
    const Value c = is_instance(v) ? instance_record(v)->class_value : v;
    return new_int(is_class(c) ? i64(class_declared_fields(c)) : n);
}

Value object_has_key(Value* args, u32 argc) {
    if (argc != 2 || !is_object(args[0]) || !is_string(args[1])) return nil_value();
    ObjectTable* t = object_table_of(args[0]);
    return make_bool(t != nullptr && object_table_get(t, name_key(args[1])) != 0);
}

Value object_try_get(Value* args, u32 argc) {
    Value obj = arg(args, argc, 0), key = arg(args, argc, 1);
    ObjectTable* t = table_of(obj);
    if (t != nullptr && is_string(key)) {
        Value v = object_table_get(t, name_key(key));
        if (v != 0) return retained(v);
    }
    return retained(arg(args, argc, 2));
}

Value object_delete(Value* args, u32 argc) {
    Value obj = arg(args, argc, 0), key = arg(args, argc, 1);
    if (!is_object(obj)) return make_bool(false);
    if (frozen(obj)) return frozen_error();
    ObjectTable* t = object_table_of(obj);
    if (t == nullptr || !is_string(key)) return make_bool(false);
    return make_bool(object_table_remove(t, name_key(key), 1) == 1);
}

Value object_clear(Value* args, u32 argc) {
    if (argc != 1 || !is_object(args[0])) return nil_value();
    if (frozen(args[0])) return frozen_error();
    ObjectTable* t = object_table_of(args[0]);
    if (t != nullptr) object_table_clear(t, 1);
    return make_bool(true);
}

Value object_merge(Value* args, u32 argc) {
    Value target = arg(args, argc, 0), source = arg(args, argc, 1);
    if (frozen(target)) return frozen_error();
    ObjectTable* src = table_of(source);
    if (src == nullptr) return make_bool(false);
    ObjectTable* dst = table_of(target);
    if (dst == nullptr || dst == src) return make_bool(true);
    for (u32 i = 0; i < src->capacity; i++) {
        const ObjectSlot& slot = src->slots[i];
        if (slot.state != SLOT_USED || slot.key == 0 || slot.value == 0) continue;
        // Both retained before the old entry is released, so a shared value survives.
        retain_value(slot.key);
        retain_value(slot.value);
        object_table_set(dst, slot.key, slot.hash, slot.value, 1);
        if (native_failed()) return NULL_VALUE;
    }
    return make_bool(true);
}

Value object_freeze(Value* args, u32 argc) {
    Value v = arg(args, argc, 0);
    if (!is_object(v)) return make_bool(false);
    as_cell(v)->flags |= CELL_FROZEN;
    return make_bool(true);
}

Value object_is_frozen(Value* args, u32 argc) {
    Value v = arg(args, argc, 0);
    return make_bool(is_object(v) && frozen(v));
}

Value object_clone(Value* args, u32 argc) {
    if (argc != 1) return nil_value();
    return clone_object(or_nil(args[0]));
}

Value object_is_nil(Value* args, u32 argc) {
    Value v = argc > 0 ? args[0] : 0;
    return make_bool(v == 0 || is_nil(v));
}

Value object_not_nil(Value* args, u32 argc) {
    Value v = argc > 0 ? args[0] : 0;
    return make_bool(!(v == 0 || is_nil(v)));
}

// The string keys of an array (Pick, FromKeys): every element must be a string.
bool string_keys(Value keys, bool* typed_nonempty) {
    *typed_nonempty = is_typed_array(keys) && array_count(keys) > 0;
    if (*typed_nonempty) return false;
    if (!is_array(keys) || is_typed_array(keys)) return true;
    for (u32 i = 0; i < array_count(keys); i++)
        if (!is_string(array_items(keys)[i])) return false;
    return true;
}

Value object_pick(Value* args, u32 argc) {
    Value obj = arg(args, argc, 0), keys = arg(args, argc, 1);
    ObjectTable* t = table_of(obj);
    if (t == nullptr) return new_object();
    bool typed_nonempty = false;
    if (!string_keys(keys, &typed_nonempty)) return nil_value();
    const u32 n = is_array(keys) && !is_typed_array(keys) ? array_count(keys) : 0;
    Value out = presized_object(n);
    if (is_nil(out)) return NULL_VALUE;
    for (u32 i = 0; i < n; i++) {
        Value key = array_items(keys)[i];
        Value v = object_table_get(t, name_key(key));
        if (v != 0) put(out, key, v);
    }
    return out;
}

Value object_from_keys(Value* args, u32 argc) {
    Value keys = arg(args, argc, 0), value = arg(args, argc, 1);
    bool typed_nonempty = false;
    if (!string_keys(keys, &typed_nonempty)) return nil_value();
    const u32 n = is_array(keys) && !is_typed_array(keys) ? array_count(keys) : 0;
    Value out = presized_object(n);
    if (is_nil(out)) return NULL_VALUE;
    for (u32 i = 0; i < n; i++) put(out, array_items(keys)[i], value);
    return out;
}

Value object_from_entries(Value* args, u32 argc) {
    Value pairs = arg(args, argc, 0);
    if (is_typed_array(pairs)) return array_count(pairs) > 0 ? nil_value() : new_object();
    const u32 n = count_or_zero(pairs);
    Value out = presized_object(n);
    if (is_nil(out)) return NULL_VALUE;
    for (u32 i = 0; i < n; i++) {
        Value p = array_items(pairs)[i];
        if (!is_array(p) || is_typed_array(p) || array_count(p) < 2 || !is_string(array_items(p)[0])) {
            release_value(out);
            return nil_value();
        }
        put(out, array_items(p)[0], or_nil(array_items(p)[1]));
    }
    return out;
}

Value object_invert(Value* args, u32 argc) {
    ObjectTable* t = table_of(arg(args, argc, 0));
    Value out = presized_object(t ? t->count : 0);
    if (is_nil(out) || t == nullptr) return out;
    for (u32 i = 0; i < t->capacity; i++) {
        const ObjectSlot& slot = t->slots[i];
        if (slot.state != SLOT_USED) continue;
        char buffer[64];
        Value key = new_string(value_to_cstring(or_nil(slot.value), buffer, sizeof buffer));
        retain_value(or_nil(slot.key));
        object_table_set(object_table_of(out), key, name_key(key), or_nil(slot.key), 1);
    }
    return out;
}

// ---- Callback natives ---------------------------------------------------------------------

enum WalkKind { SELECT, WHERE, MAP_KEYS, REDUCE, ANY, ALL };

// Calls f with the entry; NULL_VALUE when the call failed or gave no value.
Value call_entry(Value f, Value* call_args, u32 n) {
    Value r = call_callback(f, call_args, n);
    if (r == NULL_VALUE) return NULL_VALUE;
    return r;
}

Value walk(Value* args, u32 argc, WalkKind kind) {
    Value obj = arg(args, argc, 0), f = arg(args, argc, 1);
    Value result = 0;
    switch (kind) {
    case SELECT:
    case WHERE:
    case MAP_KEYS:
        result = presized_object(table_of(obj) ? table_of(obj)->count : 0);
        if (is_nil(result)) return NULL_VALUE;
        break;
    case REDUCE: result = retained(arg(args, argc, 2)); break;
    case ANY: result = make_bool(false); break;
    case ALL: result = make_bool(true); break;
    }
    // MapKeys calls a one-argument native directly.
    NativeFn direct = nullptr;
    std::optional<DirectCallbacks> direct_run;
    if (kind == MAP_KEYS && is_cell_of(f, TYPE_BUILTIN)) {
        const NativeEntry* e = as_cell(f);
        const u32 req = native_required_args(e), opt = native_optional_args(e);
        if (!(native_method_flags(e) & NATIVE_SIG_RECEIVER) && req <= 1 && (req + opt >= 1 || opt == NATIVE_VARIADIC)) {
            direct = native_function(e);
            direct_run.emplace();
        }
    }
    for (u32 i = 0;; i++) {
        ObjectTable* t = table_of(obj);
        if (t == nullptr || t->slots == nullptr || i >= t->capacity) break;
        const ObjectSlot& slot = t->slots[i];
        if (slot.state != SLOT_USED) continue;
        Value key = retained(or_nil(slot.key)), value = retained(or_nil(slot.value));
        Value r;
        if (kind == REDUCE) {
            Value call_args[3] = {result, key, value};
            r = call_entry(f, call_args, 3);
        } else if (kind == MAP_KEYS) {
            Value call_args[1] = {key};
            if (direct) {
                r = direct(call_args, 1);
                if (native_failed()) {
                    if (r != NULL_VALUE) release_value(r);
                    r = NULL_VALUE;
                } else if (r == NULL_VALUE) {
                    r = new_string("");
                }
            } else {
                r = call_entry(f, call_args, 1);
            }
        } else {
            Value call_args[2] = {key, value};
            r = call_entry(f, call_args, 2);
        }
        if (r == NULL_VALUE) {
            release_value(key);
            release_value(value);
            release_value(result);
            return NULL_VALUE;
        }
        bool stop = false;
        switch (kind) {
        case SELECT:
            retain_value(key);
            object_table_set(object_table_of(result), key, name_key(key), r, 1);
            break;
        case WHERE:
            if (value_truthy(r)) put(result, key, value);
            release_value(r);
            break;
        case MAP_KEYS: {
            char buffer[64];
            Value k = new_string(value_to_cstring(r, buffer, sizeof buffer));
            release_value(r);
            retain_value(value);
            object_table_set(object_table_of(result), k, name_key(k), value, 1);
            break;
        }
        case REDUCE:
            release_value(result);
            result = r;
            break;
        case ANY:
            if (value_truthy(r)) result = make_bool(true), stop = true;
            release_value(r);
            break;
        case ALL:
            if (!value_truthy(r)) result = make_bool(false), stop = true;
            release_value(r);
            break;
        }
        release_value(key);
        release_value(value);
        if (stop) break;
    }
    return result;
}

Value object_select(Value* args, u32 argc) { return walk(args, argc, SELECT); }
Value object_where(Value* args, u32 argc) { return walk(args, argc, WHERE); }
Value object_map_keys(Value* args, u32 argc) { return walk(args, argc, MAP_KEYS); }
Value object_reduce(Value* args, u32 argc) { return walk(args, argc, REDUCE); }
Value object_any(Value* args, u32 argc) { return walk(args, argc, ANY); }
Value object_all(Value* args, u32 argc) { return walk(args, argc, ALL); }

constexpr NativeRow rows[] = {
    /*  0 */ native("Clone", 0, 1, 0, object_clone,
        sig<TYPE_ANY, TYPE_ANY>),
    /*  1 */ native("Merge", 0, 2, 0, object_merge,
        sig<TYPE_BOOL, TYPE_OBJECT, TYPE_OBJECT>),
    /*  2 */ native("Delete", 0, 2, 0, object_delete,
        sig<TYPE_BOOL, TYPE_OBJECT, TYPE_STRING>),
    /*  3 */ native("Keys", 0, 1, 0, object_keys,
        sig<TYPE_ARRAY, TYPE_OBJECT | TYPE_CLASS | TYPE_INSTANCE>),
    /*  4 */ native("Values", 0, 1, 0, object_values,
        sig<TYPE_ARRAY, TYPE_OBJECT | TYPE_CLASS | TYPE_INSTANCE>),
    /*  5 */ native("HasKey", NATIVE_JIT_CALLABLE, 2, 0, object_has_key,
        sig<TYPE_BOOL, TYPE_OBJECT, TYPE_STRING>),
    /*  6 */ native("Count", NATIVE_JIT_CALLABLE, 1, 0, object_count,
        sig<TYPE_INT, TYPE_OBJECT | TYPE_CLASS | TYPE_INSTANCE>),
    /*  7 */ native("Entries", 0, 1, 0, object_entries,
        sig<TYPE_ARRAY, TYPE_OBJECT | TYPE_CLASS | TYPE_INSTANCE>),
    /*  8 */ native("Clear", 0, 1, 0, object_clear,
        sig<TYPE_BOOL, TYPE_OBJECT>),
    /*  9 */ native("TryGet", 0, 3, 0, object_try_get,
        sig<TYPE_ANY, TYPE_OBJECT, TYPE_STRING, TYPE_ANY>),
    /* 10 */ native("Select", 0, 2, 0, object_select,
        sig<TYPE_OBJECT, TYPE_OBJECT, MASK_CALLABLE>),
    /* 11 */ native("Where", 0, 2, 0, object_where,
        sig<TYPE_OBJECT, TYPE_OBJECT, MASK_CALLABLE>),
    /* 12 */ native("Pick", 0, 2, 0, object_pick,
        sig<TYPE_OBJECT, TYPE_OBJECT, TYPE_ARRAY>),
    /* 13 */ native("FromKeys", 0, 2, 0, object_from_keys,
        sig<TYPE_OBJECT, TYPE_ARRAY, TYPE_ANY>),
    /* 14 */ native("Freeze", 0, 1, 0, object_freeze,
        sig<TYPE_BOOL, TYPE_OBJECT>),
    /* 15 */ native("IsNil", NATIVE_PURE, 1, 0, object_is_nil,
        sig<TYPE_BOOL, TYPE_ANY>),
    /* 16 */ native("NotNil", NATIVE_PURE, 1, 0, object_not_nil,
        sig<TYPE_BOOL, TYPE_ANY>),
    /* 17 */ native("Reduce", 0, 3, 0, object_reduce,
        sig<TYPE_ANY, TYPE_OBJECT, MASK_CALLABLE, TYPE_ANY>),
    /* 18 */ native("Any", 0, 2, 0, object_any,
        sig<TYPE_BOOL, TYPE_OBJECT, MASK_CALLABLE>),
    /* 19 */ native("All", 0, 2, 0, object_all,
        sig<TYPE_BOOL, TYPE_OBJECT, MASK_CALLABLE>),
    /* 20 */ native("MapKeys", 0, 2, 0, object_map_keys,
        sig<TYPE_OBJECT, TYPE_OBJECT, MASK_CALLABLE>),
    /* 21 */ native("Invert", 0, 1, 0, object_invert,
        sig<TYPE_OBJECT, TYPE_OBJECT>),
    /* 22 */ native("FromEntries", 0, 1, 0, object_from_entries,
        sig<TYPE_OBJECT, TYPE_ARRAY>),
    /* 23 */ native("IsFrozen", NATIVE_JIT_CALLABLE, 1, 0, object_is_frozen,
        sig<TYPE_BOOL, TYPE_OBJECT>),
};

}  // namespace

NativeModule MODULE_OBJECT = native_module<MODULE_NUMBER_OBJECT, rows>("Object");

}  // namespace tarvik
