// The Class module (module 30): reflection on classes and instances.
//
// Type tests, the class and base of a value, member names, fields read and written by name,
// methods found and invoked by name, and instances made from a class or a global class name.
// Names are matched by their 64-bit name hash. Method calls and constructors run through
// call_callback, which runs the script code to its end on the current fiber; an error it
// raises stays pending and the native returns at once.
//
// The table at the end is the module's row of the built-in registry. Calls of natives carry
// the module and entry numbers in the bytecode, so the entry order must never change.
#include "runtime/native_api.h"

namespace tarvik {

namespace {

// How far up the ancestor walk looks: a class's base and seven more.
constexpr u32 MAX_ANCESTORS = 8;

// Method flags: an instance method takes the receiver; a static one does not.
constexpr u32 METHOD_INSTANCE = 0x2;
constexpr u32 METHOD_STATIC = 0x4;

// The class of a class or an instance value; 0 for anything else or an instance without one.
Value class_of(Value v) {
    if (is_class(v)) return v;
    if (is_instance(v)) {
        const Value c = instance_record(v)->class_value;
        return is_class(c) ? c : NULL_VALUE;
    }
    return NULL_VALUE;
}

// Whether `target` is among the ancestors of class c (its base and up to seven above).
bool derives_from(Value c, Value target) {
    resolve_base_class(c);
    Value base = class_record(c)->base;
    for (u32 i = 0; i < MAX_ANCESTORS && is_class(base); i++) {
        if (base == target) return true;
        resolve_base_class(base);
        base = class_record(base)->base;
    }
    return false;
}

bool is_method_value(Value v) { return script_function_info(v, nullptr) || is_cell_of(v, TYPE_BUILTIN); }

// The method flags of a function or native value.
u32 method_flags(Value v) {
    ScriptFunctionInfo f;
    if (script_function_info(v, &f)) return f.flags;
    if (is_cell_of(v, TYPE_BUILTIN)) {
        return native_method_flags(as_cell(v)) >> 8;
    }
    return 0;
}

bool is_instance_method(Value v) { return (method_flags(v) & (METHOD_INSTANCE | METHOD_STATIC)) == METHOD_INSTANCE; }
bool is_static_method(Value v) { return (method_flags(v) & METHOD_STATIC) != 0; }

// The name hash of a string argument; false when it is not a string.
bool name_arg(const Value* args, u32 argc, u32 i, u64* hash) {
    const Value v = arg(args, argc, i);
    if (!is_string(v)) return false;
    *hash = name_key(v);
    return true;
}

// ---- Type tests and navigation ------------------------------------------------------------

Value class_instance_of(Value* args, u32 argc) {
    const Value v = arg(args, argc, 0), target = arg(args, argc, 1);
    if (!is_instance(v)) return FALSE_VALUE;
    const Value c = instance_record(v)->class_value;
    if (!is_class(c)) return FALSE_VALUE;
    if (c == target) return TRUE_VALUE;
    return make_bool(is_class(target) && derives_from(c, target));
}

Value class_subclass_of(Value* args, u32 argc) {
    if (argc != 2 || !is_class(args[0]) || !is_class(args[1])) return FALSE_VALUE;
    if (args[0] == args[1]) return TRUE_VALUE;
    return make_bool(derives_from(args[0], args[1]));
}

Value class_is_instance(Value* args, u32 argc) { return make_bool(is_instance(arg(args, argc, 0))); }
Value class_is_class(Value* args, u32 argc) { return make_bool(is_class(arg(args, argc, 0))); }

Value class_of_native(Value* args, u32 argc) {
    const Value c = class_of(arg(args, argc, 0));
    return c == NULL_VALUE ? nil_value() : retained(c);
}

Value class_get_base(Value* args, u32 argc) {
    const Value v = arg(args, argc, 0);
    if (is_instance(v)) return class_of_native(args, argc);
    if (!is_class(v)) return nil_value();
    resolve_base_class(v);
    const Value base = class_record(v)->base;
    return is_class(base) ? retained(base) : nil_value();
}

Value class_get_name(Value* args, u32 argc) {
    const Value v = arg(args, argc, 0);
    Value name = NULL_VALUE;
    const Value c = class_of(v);
    if (c != NULL_VALUE)
        name = class_record(c)->name;
    else if (is_instance(v))
        name = instance_record(v)->class_name;
    return is_string(name) ? retained(name) : nil_value();
}

// ---- Member names -------------------------------------------------------------------------

// A new array of the names of the members that pass `keep`.
template <class Keep>
Value member_names(const ClassMember* members, u32 count, Keep keep) {
    const Value out = new_array(i32(count));
    if (!is_array(out)) return NULL_VALUE;
    for (u32 i = 0; i < count; i++)
        if (is_string(members[i].name) && keep(members[i])) array_push(out, members[i].name, 1);
    return out;
}

Value class_fields(Value* args, u32 argc) {
    const Value v = arg(args, argc, 0);
    if (!is_instance(v)) return nil_value();
    const Value c = class_of(v);
    if (c == NULL_VALUE) return new_array(0);
    const ClassRecord* rec = linked_class_record(c);
    return member_names(rec->linked_members, rec->linked_count,
                        [](const ClassMember& m) { return m.kind == MEMBER_FIELD; });
}

Value class_instance_methods(Value* args, u32 argc) {
    const Value c = arg(args, argc, 0);
    if (!is_class(c)) return nil_value();
    const ClassRecord* rec = class_record(c);
    return member_names(rec->members, rec->member_count, [](const ClassMember& m) {
        return m.kind == MEMBER_METHOD && is_method_value(m.value) && is_instance_method(m.value);
    });
}

Value class_static_methods(Value* args, u32 argc) {
    const Value c = arg(args, argc, 0);
    if (!is_class(c)) return nil_value();
    const ClassRecord* rec = class_record(c);
    return member_names(rec->members, rec->member_count, [](const ClassMember& m) {
        return m.kind == MEMBER_METHOD && is_method_value(m.value) && is_static_method(m.value);
    });
}

Value class_all_methods(Value* args, u32 argc) {
    const Value c = class_of(arg(args, argc, 0));
    if (c == NULL_VALUE) return nil_value();
    const ClassRecord* rec = linked_class_record(c);
    return member_names(rec->linked_members, rec->linked_count,
                        [](const ClassMember& m) { return m.kind == MEMBER_METHOD; });
}

// ---- Fields by name -----------------------------------------------------------------------

// The slot of an instance's declared field with that hash, checked against the instance's
// own field count (a class may have gained fields since the instance was made); false when
// there is none.
bool field_slot(Value inst, u64 hash, u32* slot) {
    const Value c = class_of(inst);
    if (c == NULL_VALUE) return false;
    const ClassRecord* rec = linked_class_record(c);
    for (u32 i = 0; i < rec->linked_count; i++) {
        const ClassMember& m = rec->linked_members[i];
        if (m.name_hash != hash) continue;
        if (m.kind != MEMBER_FIELD || m.slot >= instance_record(inst)->field_count) return false;
        *slot = m.slot;
        return true;
    }
    return false;
}

Value class_get_field(Value* args, u32 argc) {
    const Value inst = arg(args, argc, 0);
    u64 hash;
    u32 slot;
    if (!is_instance(inst) || !name_arg(args, argc, 1, &hash) || !field_slot(inst, hash, &slot)) return nil_value();
    const Value v = instance_record(inst)->fields[slot];
    return v == NULL_VALUE ? nil_value() : retained(v);
}

Value class_set_field(Value* args, u32 argc) {
    const Value inst = arg(args, argc, 0);
    u64 hash;
    u32 slot;
    if (!is_instance(inst) || (as_cell(inst)->flags & CELL_FROZEN) || !name_arg(args, argc, 1, &hash) ||
        !field_slot(inst, hash, &slot))
        return FALSE_VALUE;
    Value* fields = instance_record(inst)->fields;
    const Value old = fields[slot];
    fields[slot] = copy_for_assign(retained(arg(args, argc, 2)));
    release_value(old);
    return TRUE_VALUE;
}

// ---- Methods by name ----------------------------------------------------------------------

Value class_has_method(Value* args, u32 argc) {
    const Value c = class_of(arg(args, argc, 0));
    u64 hash;
    if (c == NULL_VALUE || !name_arg(args, argc, 1, &hash)) return FALSE_VALUE;
    const ClassMember* m = class_find_member(c, hash);
    return make_bool(m != nullptr && m->kind == MEMBER_METHOD);
}

// The method of target under the name, after the pairing rule (on an instance no static
// method, on a class no instance method); 0 when there is none.
Value find_method(const Value* args, u32 argc) {
    const Value target = arg(args, argc, 0);
    const Value c = class_of(target);
    u64 hash;
    if (c == NULL_VALUE || !name_arg(args, argc, 1, &hash)) return NULL_VALUE;
    resolve_base_class(c);
    const Value m = get_member_by_hash(target, hash);
    if (!is_method_value(m)) return NULL_VALUE;
    if (is_instance(target) ? is_static_method(m) : is_instance_method(m)) return NULL_VALUE;
    return m;
}

Value class_get_method(Value* args, u32 argc) {
    const Value m = find_method(args, argc);
    if (m == NULL_VALUE) return nil_value();
    if (is_instance(args[0]) && is_instance_method(m)) return new_bound_method(args[0], m);
    return retained(m);
}

Value class_invoke(Value* args, u32 argc) {
    if (argc < 2) return nil_value();
    const Value m = find_method(args, argc);
    if (m == NULL_VALUE) return nil_value();
    // The method's result is this native's: the method may suspend the fiber.
    Value result;
    if (is_instance_method(m)) {
        const Value bound = new_bound_method(args[0], m);
        result = call_callback_as_result(bound, args + 2, argc - 2);
        release_value(bound);
    } else {
        result = call_callback_as_result(m, args + 2, argc - 2);
    }
    return result;
}

// ---- Creating instances -------------------------------------------------------------------

// A class named by a global variable; 0 when the global is missing or no class.
Value global_class(Value name) {
    const Value c = global_lookup(name_key(name));
    return is_class(c) ? c : NULL_VALUE;
}

Value class_instantiate(Value* args, u32 argc) {
    if (argc != 1 || !is_string(args[0])) return nil_value();
    const Value c = global_class(args[0]);
    if (c == NULL_VALUE) return nil_value();
    return new_instance(c);
}

Value class_new(Value* args, u32 argc) {
    if (argc < 1) return nil_value();
    const Value c = is_string(args[0]) ? global_class(args[0]) : args[0];
    if (!is_class(c)) return nil_value();
    resolve_base_class(c);
    const Value inst = new_instance(c);
    if (!is_instance(inst)) return native_failed() ? NULL_VALUE : nil_value();
    const Value ctor = class_record(c)->cached_constructor;
    if (!is_method_value(ctor)) return inst;
    const u32 n = argc - 1;
    ScriptFunctionInfo f;
    if (script_function_info(ctor, &f)) {
        if (n < f.required || n > f.arity) {
            release_value(inst);
            return native_raise_code(ERR_INVALID_ARGUMENTS);
        }
    }
    const Value bound = new_bound_method(inst, ctor);
    const Value result = call_callback(bound, args + 1, n);
    release_value(bound);
    if (result == NULL_VALUE) {
        release_value(inst);
        return NULL_VALUE;
    }
    release_value(result);
    return inst;
}

constexpr NativeRow rows[] = {
    /*  0 */ native("InstanceOf", NATIVE_JIT_CALLABLE, 2, 0, class_instance_of,
        sig<TYPE_BOOL, TYPE_INSTANCE, TYPE_CLASS>),
    /*  1 */ native("SubclassOf", NATIVE_JIT_CALLABLE, 2, 0, class_subclass_of,
        sig<TYPE_BOOL, TYPE_CLASS, TYPE_CLASS>),
    /*  2 */ native("GetBase", 0, 1, 0, class_get_base,
        sig<TYPE_CLASS, TYPE_CLASS | TYPE_INSTANCE>),
    /*  3 */ native("GetName", 0, 1, 0, class_get_name,
        sig<TYPE_STRING, TYPE_CLASS | TYPE_INSTANCE>),
    /*  4 */ native("IsInstance", NATIVE_PURE, 1, 0, class_is_instance,
        sig<TYPE_BOOL, TYPE_ANY>),
    /*  5 */ native("IsClass", NATIVE_PURE, 1, 0, class_is_class,
        sig<TYPE_BOOL, TYPE_ANY>),
    /*  6 */ native("InstanceMethods", 0, 1, 0, class_instance_methods,
        sig<TYPE_ARRAY, TYPE_CLASS>),
    /*  7 */ native("StaticMethods", 0, 1, 0, class_static_methods,
        sig<TYPE_ARRAY, TYPE_CLASS>),
    /*  8 */ native("Invoke", 0, 2, NATIVE_VARIADIC, class_invoke,
        sig<TYPE_ANY, TYPE_CLASS | TYPE_INSTANCE, TYPE_STRING>),
    /*  9 */ native("Instantiate", 0, 1, 0, class_instantiate,
        sig<TYPE_INSTANCE, TYPE_STRING>),
    /* 10 */ native("Fields", 0, 1, 0, class_fields,
        sig<TYPE_ARRAY, TYPE_INSTANCE>),
    /* 11 */ native("Name", 0, 1, 0, class_get_name,
        sig<TYPE_STRING, TYPE_CLASS | TYPE_INSTANCE>),
    /* 12 */ native("Of", 0, 1, 0, class_of_native,
        sig<TYPE_CLASS, TYPE_CLASS | TYPE_INSTANCE>),
    /* 13 */ native("AllMethods", 0, 1, 0, class_all_methods,
        sig<TYPE_ARRAY, TYPE_CLASS | TYPE_INSTANCE>),
    /* 14 */ native("GetField", 0, 2, 0, class_get_field,
        sig<TYPE_ANY, TYPE_INSTANCE, TYPE_STRING>),
    /* 15 */ native("SetField", 0, 3, 0, class_set_field,
        sig<TYPE_BOOL, TYPE_INSTANCE, TYPE_STRING, TYPE_ANY>),
    /* 16 */ native("HasMethod", 0, 2, 0, class_has_method,
        sig<TYPE_BOOL, TYPE_CLASS | TYPE_INSTANCE, TYPE_STRING>),
    /* 17 */ native("GetMethod", 0, 2, 0, class_get_method,
        sig<TYPE_ANY, TYPE_CLASS | TYPE_INSTANCE, TYPE_STRING>),
    /* 18 */ native("New", 0, 1, NATIVE_VARIADIC, class_new,
        sig<TYPE_INSTANCE, TYPE_STRING | TYPE_CLASS>),
};

}  // namespace

NativeModule MODULE_CLASS = native_module<MODULE_NUMBER_CLASS, rows>("Class");

}  // namespace tarvik
