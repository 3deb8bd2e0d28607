// The runtime helpers compiled code calls: the error exits' raises, the slow path of a method
// call that may be overridden, and the boxed store of an int into a Value slot.
#include "jit/codegen_internal.h"
#include "runtime/native_api.h"

namespace tarvik::jit_codegen {

void JIT_ABI jit_raise_not_instance() noexcept {
    raise_type_error(ERR_NULL_PTR, "Cannot get property of non-object", nil_value());
}

void JIT_ABI jit_raise_index(i64 index, i64 count) noexcept { raise_index_error(index, count); }

void JIT_ABI jit_raise_frozen() noexcept { raise_code(ERR_CONST_ASSIGN); }

u64 JIT_ABI jit_call_method_raw(const JitSlowCall* call, const u64* raw, Value receiver) noexcept {
    Value args[MAX_FUNCTION_PARAMS];
    Value result = 0;
    u32 made = 0;
    try {
        for (; made < call->argc; made++) {
            const u64 w = raw[made];
            switch (call->kinds[made]) {
            case RAW_INT: args[made] = new_int(i64(w)); break;
            case RAW_FLOAT: args[made] = new_float(std::bit_cast<f64>(w)); break;
            case RAW_BOOL: args[made] = (w << 2) | TAG_BOOL; break;
            case RAW_CHAR: args[made] = (w << 2) | TAG_CHAR; break;
            default: args[made] = Value(w); break;
            }
        }
        ClassMember* m = is_instance(receiver) ? class_find_member(instance_record(receiver)->class_value, call->name_hash)
                                               : nullptr;
        if (!m || m->kind != MEMBER_METHOD) {
            raise_code(ERR_RUNTIME);
        } else {
            Value bound = new_bound_method(receiver, m->value);
            result = call_from_native(bound, args, i32(call->argc));
            release_value(bound);
        }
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
    jit_raise_foreign_value, jit_raise_item_type};

}  // namespace tarvik::jit_codegen
