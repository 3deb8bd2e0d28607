// The runtime helpers compiled code calls: the error exits' raises, script calls made by name
// through the interpreter (an overridable method's slow path, the generic copy's calls), the
// generic copy's field access and NEW, and the boxed store of an int into a Value slot.
#include "jit/codegen_internal.h"
#include "runtime/native_api.h"

namespace tarvik::jit_codegen {

void JIT_ABI jit_raise_not_instance() noexcept {
    raise_type_error(ERR_NULL_PTR, "Cannot get property of non-object", nil_value());
}

void JIT_ABI jit_raise_index(i64 index, i64 count) noexcept { raise_index_error(index, count); }

void JIT_ABI jit_raise_frozen() noexcept { raise_code(ERR_CONST_ASSIGN); }

namespace {

// A member's callable after a patched function's forward target.
Value resolve_forward_target(Value v) {
    if (is_function(v) && function_record(v)->forward != 0) return function_record(v)->forward;
    return v;
}

Value boxed_argument(u64 w, u8 kind) {
    switch (kind) {
    case RAW_INT: return new_int(i64(w));
    case RAW_FLOAT: return new_float(std::bit_cast<f64>(w));
    case RAW_BOOL: return (w << 2) | TAG_BOOL;
    case RAW_CHAR: return (w << 2) | TAG_CHAR;
    default: return Value(w);
    }
}

// `callee` called with the arguments, the receiver bound to it when `with_receiver`. Every call
// of script code from compiled code goes through call_from_compiled: it may suspend the fiber,
// as it may interpreted.
Value call_with(Value callee, Value receiver, bool with_receiver, Value* args, u32 argc) {
    if (!with_receiver) return call_from_compiled(callee, args, i32(argc));
    Value bound = new_bound_method(receiver, callee);
    Value result;
    {
        HeldByCaller held(&bound, 1);
        result = call_from_compiled(bound, args, i32(argc));
    }
    release_value(bound);
    return result;
}

// The call of a member found by name, as `x.m(...)` makes it: nothing found gives nil; a method
// gets the receiver, and so does a plain function held by a method of an instance's class; any
// other plain function not; what cannot be called is reported and gives nil.
Value call_member(Value target, const JitSlowCall* call, Value* args) {
    Value m = 0;
    if (is_ptr(target) && target != nil_value()) {
        const u32 type = as_cell(target)->type;
        if (type == TYPE_INSTANCE || type == TYPE_CLASS || type == TYPE_OBJECT || type == TYPE_EXCEPTION)
            m = get_member_by_hash(target, call->name_hash);
    }
    if (m == 0) return nil_value();
    m = resolve_forward_target(m);
    if (is_function(m)) {
        const bool method = (function_record(m)->flags & FN_METHOD) != 0 || is_instance_method(target, call->name_hash);
        return call_with(m, target, method, args, call->argc);
    }
    const u32 type = is_ptr(m) ? as_cell(m)->type : 0;
    if (type == TYPE_BOUND_METHOD || type == TYPE_BUILTIN || type == TYPE_FFI_FUNCTION)
        return call_from_compiled(m, args, i32(call->argc));
    print_error("Attempt to call non-function property '%s' of type %s\n", call->name, type_name_of(m));
    return nil_value();
}

Value call_by_name(const JitSlowCall* call, Value receiver, Value* args) {
    const u32 n = call->argc;
    // (A name the function's scope no longer binds reads as nil, as in the interpreter.)
    auto named = [call](u64 hash) {
        const Value v = lookup_name(call->caller, hash);
        return v != 0 ? v : nil_value();
    };
    switch (call->op) {
    case IR_CALL: return call_from_compiled(named(call->name_hash), args, i32(n));
    case IR_SCALL: return call_member(named(call->class_hash), call, args);
    case IR_OBJCALL: return call_member(receiver, call, args);
    case IR_SUPERCALL: {
        // The method of the base of the calling method's class, on the same receiver.
        const Value own = call->caller->defining_class;
        if (is_class(own)) resolve_base_class(own);
        const Value base = is_class(own) ? class_record(own)->base : 0;
        ClassMember* member = is_class(base) ? class_find_member(base, call->name_hash) : nullptr;
        const Value m = member && member->kind == MEMBER_METHOD ? resolve_forward_target(member->value) : 0;
        if (is_function(m) || is_cell_of(m, TYPE_BUILTIN)) return call_with(m, receiver, true, args, n);
        raise_error(ERR_RUNTIME, "super: method not found on base class");
        return nil_value();
    }
    default: {  // IR_THISCALL: a method of the receiver's class gets the receiver, whatever it is
        if (receiver == 0 || receiver == nil_value()) {
            raise_code(ERR_NULL_PTR);
            return nil_value();
        }
        if (is_instance(receiver)) {
            ClassMember* member = class_find_member(instance_record(receiver)->class_value, call->name_hash);
            const Value m = member && member->kind == MEMBER_METHOD ? resolve_forward_target(member->value) : 0;
            if (is_function(m)) return call_with(m, receiver, true, args, n);
        }
        return call_member(receiver, call, args);
    }
    }
}

}  // namespace

u64 JIT_ABI jit_call_method_raw(const JitSlowCall* call, const u64* raw, Value receiver) noexcept {
    jit_generic_operations++;
    Value args[MAX_FUNCTION_PARAMS];
    Value boxes[MAX_FUNCTION_PARAMS];
    Value result = 0;
    u32 made = 0, boxed = 0;
    try {
        for (; made < call->argc; made++) {
            args[made] = boxed_argument(raw[made], call->kinds[made]);
            if (call->kinds[made] == RAW_INT || call->kinds[made] == RAW_FLOAT) boxes[boxed++] = args[made];
        }
        HeldByCaller held(boxes, boxed);
        result = call_by_name(call, receiver, args);
    } catch (...) {
        raise_code(ERR_OUT_OF_MEMORY);
    }
    for (u32 i = 0; i < made; i++)
        if (call->kinds[i] == RAW_INT || call->kinds[i] == RAW_FLOAT) release_value(args[i]);
    if (result == 0) result = nil_value();
    // A result of another kind than declared (an interpreted override returns what it computed
    // unconverted) raises, as at a call through the boundary.
    switch (call->result) {
    case RAW_VALUE: return result;
    case RAW_FLOAT: return std::bit_cast<u64>(jit_unbox_float(result));
    default: break;
    }
    if ((result & 3) != 0) return u64(i64(result) >> 2);
    const u64 type = call->result == RAW_INT ? TYPE_INT : call->result == RAW_BOOL ? TYPE_BOOL : TYPE_CHAR;
    return u64(jit_unbox_scalar(result, type));
}

u64 jit_generic_operations = 0;

Value JIT_ABI jit_generic_field_get(Value target, u64 hash) noexcept {
    jit_generic_operations++;
    if (!is_instance(target)) {
        jit_raise_not_instance();
        return nil_value();
    }
    const InstanceRecord* rec = instance_record(target);
    ClassMember* m = class_find_member_quiet(rec->class_value, hash);
    if (m == nullptr) return nil_value();
    if (m->kind != MEMBER_FIELD) return m->value != 0 ? m->value : nil_value();
    if (rec->fields == nullptr || m->slot >= rec->field_count || rec->fields[m->slot] == 0) return nil_value();
    return rec->fields[m->slot];
}

void JIT_ABI jit_generic_field_set(Value target, u64 hash, u64 raw, u64 kind) noexcept {
    jit_generic_operations++;
    if (!is_instance(target)) {
        raise_type_error(ERR_NULL_PTR, "Cannot set property on non-object", target);
        return;
    }
    if (as_cell(target)->flags & CELL_FROZEN) {
        raise_code(ERR_CONST_ASSIGN);
        return;
    }
    InstanceRecord* rec = instance_record(target);
    ClassMember* m = class_find_member_quiet(rec->class_value, hash);
    if (m == nullptr || m->kind != MEMBER_FIELD || rec->fields == nullptr || m->slot >= rec->field_count) {
        raise_code(ERR_FIELD_UNDECLARED);
        return;
    }
    // The box is made quietly; a Value is shared as an assignment shares it.
    Value v;
    switch (kind) {
    case TAG_INT: v = new_int_quiet(i64(raw)); break;
    case TAG_BOOL: case TAG_CHAR: v = (raw << 2) | kind; break;
    case JIT_STORE_FLOAT: v = new_float_quiet(std::bit_cast<f64>(raw)); break;
    default:
        v = Value(raw);
        v = is_boxed_scalar(v) ? copy_boxed_scalar_quiet(v) : (retain_value(v), v);
        break;
    }
    Value* field = &rec->fields[m->slot];
    const Value old = *field;
    *field = v;
    release_value(old);  // after the store: a destructor run by it sees the new field
}

Value JIT_ABI jit_generic_new(const FunctionRecord* rec, u64 hash) noexcept {
    jit_generic_operations++;
    const Value cls = lookup_name(rec, hash);
    return jit_new_instance(cls != 0 ? cls : nil_value());
}

Value JIT_ABI jit_run_interpreted(Value function, Value* args, i64 argc) noexcept {
    // Calls of the function go to its body while this one runs (the interpreter would enter
    // the code again otherwise); the code is given back after, unless it was invalidated.
    FunctionRecord* rec = function_record(function);
    const JitEntryFn code = rec->jit_code;
    rec->jit_code = nullptr;
    Value result = 0;
    try {
        result = call_with(function, args[argc], true, args, u32(argc));
    } catch (...) {
        raise_code(ERR_OUT_OF_MEMORY);
    }
    if (rec->jit_code == nullptr && !jit_code_invalidated(rec)) rec->jit_code = code;
    return result != 0 ? result : nil_value();
}

void JIT_ABI jit_store_int_slot(Value* slot, i64 v) noexcept {
    // The box is made without running script code, which could free what holds the slot; the
    // old value is released once the slot holds the new one.
    const Value boxed = new_int_quiet(v);
    const Value old = *slot;
    *slot = boxed;
    release_value(old);
}

void JIT_ABI jit_store_immediate_slot(Value* slot, Value v) noexcept {
    const Value old = *slot;
    *slot = v;
    release_value(old);
}

void JIT_ABI jit_raise_receiver() noexcept { raise_code(ERR_RUNTIME); }

void JIT_ABI jit_raise_item_type() noexcept { raise_code(ERR_INVALID_ARGUMENTS); }

void JIT_ABI jit_raise_no_generic_copy() noexcept { raise_code(ERR_OUT_OF_MEMORY); }

namespace {

const u64 RUNTIME_ADDRESSES[JIT_CALL_COUNT] = {
#define JIT_HELPER(slot, name, function, ...) u64(&function),
#include "jit/helpers.def"
#define JIT_RUNTIME(name, address, ...) u64(address),
#include "jit/runtime_calls.def"
};

#ifndef NDEBUG
[[noreturn]] void undeclared_call_fault(const char* row, const char* call) {
    print_error("JIT: the code of %s calls %s, which its row does not declare\n", row, call);
    abort();
}
#endif

}  // namespace

u64 runtime_call(JitCompileContext& c, JitRuntimeCall call, u64 address) {
    const JitRuntimeRow& row = JIT_RUNTIME_ROWS[call];
    const bool in_row = c.row != JIT_NO_ROW;
    if (row.category == JIT_CALLS_ROW) {
        if (in_row) c.calls_made.push_back({c.row, u8(call)});
        else c.undeclared_call = true;
    } else if (row.category == JIT_CALLS_EXIT && in_row) {
        c.undeclared_call = true;
    }
    return RUNTIME_ADDRESSES[call] != 0 ? RUNTIME_ADDRESSES[call] : address;
}

bool calls_declared(const JitCompileContext& c) {
    bool ok = !c.undeclared_call;
    [[maybe_unused]] const char* row_name = "an entry or an exit";
    [[maybe_unused]] const char* call_name = "a row's function";
    const std::vector<JitIrRow>& rows = c.decoded.rows;
    for (const auto& [row, call] : c.calls_made) {
        if (row >= rows.size()) {
            ok = false;
            break;
        }
        // The row and those its translation took over.
        const u32 last = row < c.row_last.size() ? std::max(c.row_last[row], row) : row;
        u64 declared = 0;
        for (u32 k = row; k <= last && k < rows.size(); k++) {
            JitRowEffects e;
            if (jit_row_effects(rows[k], JitRowContext{}, nullptr, &e)) declared |= e.calls;
        }
        if (!(declared >> call & 1)) {
            ok = false;
            row_name = JIT_OP_NAMES[rows[row].code];
            call_name = JIT_RUNTIME_ROWS[call].name;
            break;
        }
    }
#ifndef NDEBUG
    // A fault of the code generator: a debug build stops here, so that tests find it.
    if (!ok) undeclared_call_fault(row_name, call_name);
#endif
    return ok;
}

void (JIT_ABI* const EXIT_THUNKS[EXIT_KINDS])() noexcept = {
    jit_raise_nesting_too_deep, jit_raise_modulo_by_zero, jit_raise_division_by_zero,
    reinterpret_cast<void(JIT_ABI*)() noexcept>(&jit_raise_index), jit_raise_frozen, jit_raise_not_instance,
    jit_raise_foreign_value, jit_raise_item_type, jit_raise_no_generic_copy};

}  // namespace tarvik::jit_codegen
