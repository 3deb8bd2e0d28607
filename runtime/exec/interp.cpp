// The interpreter loop: threaded dispatch through a table of label addresses, with the
// instruction pointer, the running frame, its registers and constants and the tick budget in
// locals. Handlers of the constant, stack, register, global, jump, loop, operator, comparison
// and return instructions are written here, and their common cases (immediate integers,
// registers, compare-and-jump, counted loops) run without calls and without allocating. The
// other handlers come from runtime/exec/interp_data.inc, runtime/exec/interp_methods.inc and
// runtime/exec/interp_forms.inc (the internal forms of the private code copy), included inside
// the loop; calls and the fiber instructions act on the steps runtime/exec/call.cpp and
// runtime/sched/scheduler.cpp give. The private copy itself is made in
// runtime/exec/interp_forms.cpp, the statement forms' programs in runtime/exec/interp_statement.cpp;
// what these files share is in runtime/exec/interp_inline.h.
#include "runtime/exec/interp.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <vector>

#include "runtime/kinds/array.h"
#include "runtime/exec/call.h"
#include "runtime/bytecode/chunk.h"
#include "runtime/kinds/class.h"
#include "runtime/exec/closure.h"
#include "runtime/semantics/compare.h"
#include "runtime/semantics/convert.h"
#include "runtime/exec/data_ops.h"
#include "runtime/errors/diag.h"
#include "runtime/bytecode/disasm.h"
#include "runtime/exec/element.h"
#include "runtime/exec/interp_inline.h"
#include "runtime/exec/interp_statement.h"
#include "runtime/errors/error.h"
#include "runtime/kinds/heap.h"
#include "runtime/exec/invoke.h"
#include "runtime/kinds/object_table.h"
#include "runtime/bytecode/opcodes.h"
#include "runtime/semantics/operators.h"
#include "runtime/sched/scheduler.h"
#include "runtime/kinds/string.h"
#include "runtime/exec/try.h"
#include "runtime/kinds/vartable.h"
#include "runtime/seams.h"

namespace tarvik {

namespace {

// ---- Operand stack, inline forms ------------------------------------------------------------

[[gnu::noinline, gnu::cold]] void raise_stack_error() {
    raise_error(ERR_STACK, RUNTIME_ERROR_MESSAGES[ERR_STACK]);
}
[[gnu::noinline, gnu::cold]] void push_overflow(Value v) {
    release_value(v);
    raise_stack_error();
}
[[gnu::noinline, gnu::cold]] Value pop_underflow() {
    raise_stack_error();
    return nil_value();
}

// push_owned (interp.h) with the running stack's base and capacity held by the caller (they do
// not change during a run: stacks are swapped, sized up and parked only while no run is live on
// them).
[[gnu::always_inline]] inline void stack_push(Value* base, u32 capacity, Value v) {
    u32& depth = operand_stack.depth;
    if (TV_LIKELY(depth < capacity)) {
        base[depth++] = v;
    } else {
        push_overflow(v);
    }
}
[[gnu::always_inline]] inline void stack_push_retained(Value* base, u32 capacity, Value v) {
    u32& depth = operand_stack.depth;
    if (TV_LIKELY(depth < capacity)) {
        retain_value(v);
        base[depth++] = v;
    } else {
        raise_stack_error();
    }
}
[[gnu::always_inline]] inline Value stack_pop(Value* base) {
    u32& depth = operand_stack.depth;
    if (TV_LIKELY(depth != 0)) return base[--depth];
    return pop_underflow();
}

// ---- Integer operators -----------------------------------------------------------------------

// Integer comparison number k (EQUAL, NOT_EQUAL, LESS, LESS_EQUAL, GREATER, GREATER_EQUAL
// minus EQUAL) without a branch per kind: the outcome bits (equal 1, less 2, greater 4) meet
// the kind's mask of accepted outcomes (one nibble per kind).
[[gnu::always_inline]] inline bool int_compare(u32 k, i64 x, i64 y) {
    const u32 outcome = u32(x == y) | (u32(x < y) << 1) | (u32(x > y) << 2);
    return (outcome & (0x543261u >> (4 * k))) != 0;
}
static_assert(OP_NOT_EQUAL == OP_EQUAL + 1 && OP_LESS == OP_EQUAL + 2 && OP_LESS_EQUAL == OP_EQUAL + 3 &&
              OP_GREATER == OP_EQUAL + 4 && OP_GREATER_EQUAL == OP_EQUAL + 5);
// The truth of comparison opcode EQUAL + k for the outcome o (0 less, 1 equal, 2 greater): bit
// 3 * k + o.
constexpr u32 OPERATOR_COMPARE_TRUTH = 0b010 | 0b101 << 3 | 0b001 << 6 | 0b011 << 9 | 0b100 << 12 | 0b110 << 15;
static_assert(OP_JUMP_IF_TRUE == OP_JUMP_IF_FALSE + 1);
// Plus, minus, times (wrapping), quotient and remainder (ARITH_ADD .. ARITH_MOD) of an immediate
// integer and an instruction's constant, as the operators compute them; y is not 0 for the last
// two.
[[gnu::always_inline]] inline i64 int_with_constant(u32 op, i64 x, i64 y) {
    switch (op) {
    case ARITH_ADD: return x + y;
    case ARITH_SUB: return x - y;
    case ARITH_MUL: return i64(u64(x) * u64(y));
    case ARITH_DIV: return x / y;
    default: return x % y;
    }
}

// ---- Float operands read straight from a register or an instruction's constant -------------
//
// `... GET_LOCAL r; ADD` (and SUB, MUL, DIV; and the same after IMM_F32) would push the operand,
// retaining it, only for the operator to pop both sides, compute and release them again. When
// the left side already on the stack and the right operand form a float operation (the case
// the operator handles inline), the result is computed here and left on the stack in place of
// the left side: written into its cell when only the stack holds that cell, else into a fresh
// cell. A DIV by zero and every other case take the ordinary path.
// The float result d of an operation whose left operand a was the stack top: into a's own cell
// when only the stack holds it, else into a fresh cell that replaces a.
[[gnu::always_inline]] inline void put_float_on_top(Value* top, Value a, f64 d) {
    if (is_ptr(a) && sole_float(a)) {
        as_cell(a)->word = std::bit_cast<u64>(d);
    } else {
        *top = fresh_float(d);
        drop_reference(a);
    }
}
// The stack top (the left operand) combined with the right operand b as `op` does it; false,
// with nothing changed, when this is not a float operation of the inline kind.
[[gnu::always_inline]] inline bool float_into_top(Value* top, Value b, u8 op) {
    const Value a = *top;
    f64 x, y;
    if (!float_operands(a, b, &x, &y)) return false;
    if (op == OP_DIV && y == 0.0) return false;
    put_float_on_top(top, a, apply_float_operator(op, x, y));
    return true;
}
// The same with a float constant as the right operand.
[[gnu::always_inline]] inline bool float_const_into_top(Value* top, f64 y, u8 op) {
    const Value a = *top;
    f64 x;
    if (is_immediate_int(a)) {
        x = f64(immediate_int(a));
    } else if (is_float(a)) {
        x = float_of(a);
    } else {
        return false;
    }
    if (op == OP_DIV && y == 0.0) return false;
    put_float_on_top(top, a, apply_float_operator(op, x, y));
    return true;
}

// The part of store_float_result past its usual case.
[[gnu::noinline]] void store_float_result_general(CallFrame* frame, Value* regs, u8 d, Value a, Value b, f64 x) {
    store_local(frame, regs, d, float_result(a, b, x));
}

}  // namespace

// The float result x of an operator on the popped references a and b stored into local d,
// exactly as the operator and SET_LOCAL d leave things: when d holds a float cell that
// nothing but d and these operands holds, x goes into that cell and no cell is made. That
// usual case runs without a frame of its own and drops the operands as the number cells they
// are; everything else goes to the general part.
[[gnu::noinline]] void store_float_result(CallFrame* frame, Value* regs, u8 d, Value a, Value b, f64 x) {
    const Value old = regs[d];
    if (TV_LIKELY(frame->registers_in_use > d && float_cell_held_only_by(old, a, b))) {
        HeapCell* c = as_cell(old);
        c->word = std::bit_cast<u64>(x);
        c->ref_count = 1;  // the references among a and b that are the local's own, dropped
        if (a != old) drop_number_operand(a);
        if (b != old) drop_number_operand(b);
        return;
    }
    store_float_result_general(frame, regs, d, a, b, x);
}

namespace {

// The fused forms ARITH_L, ARITH_LL and ARITH_LC on floats: register d := register d `op`
// operand for ADD, SUB, MUL and DIV (a divisor not 0) when one side is a float cell and the
// other a float cell or an immediate integer, as the operator computes it. The result goes
// into d's own float cell when nothing else holds that cell, so no cell is made. `popped`:
// the operand is a reference taken off the stack, dropped here. False, with nothing changed,
// for every other case (the general fused arithmetic runs then).
[[gnu::noinline]] bool float_arith_into_local(CallFrame* frame, Value* regs, u8 d, u32 op, Value operand,
                                              bool popped) {
    static_assert(ARITH_ADD == 0 && ARITH_SUB == 1 && ARITH_MUL == 2 && ARITH_DIV == 3);
    if (op > ARITH_DIV) return false;
    f64 x, y;
    if (!float_operands(regs[d], operand, &x, &y)) return false;
    if (op == ARITH_DIV && y == 0.0) return false;
    const f64 r = apply_float_operator(u8(OP_ADD + op), x, y);
    if (popped) {
        store_float_result(frame, regs, d, operand, 0, r);
        return true;
    }
    const Value old = regs[d];
    if (frame->registers_in_use > d && float_cell_held_only_by(old, 0, 0)) {
        as_cell(old)->word = std::bit_cast<u64>(r);
        return true;
    }
    set_register(frame, regs, d, fresh_float(r));
    return true;
}
// A register operand as a double: a float cell or an immediate integer.
[[gnu::always_inline]] inline bool number_operand(Value v, f64* out) {
    if (is_immediate_int(v)) {
        *out = f64(immediate_int(v));
        return true;
    }
    if (!is_float(v)) return false;
    *out = float_of(v);
    return true;
}

}  // namespace

// ---- Field cache of named member access on an instance held in a register ------------------
// (its entries and lookups: runtime/exec/interp_inline.h)

FieldCacheEntry field_cache[FIELD_CACHE_SIZE];

[[gnu::noinline]] Value* fill_field_cache(FieldCacheEntry& e, const u8* at, InstanceRecord* rec, Value name) {
    const Value cls = rec->class_value;
    if (!is_class(cls) || !is_string(name)) return nullptr;
    const ClassMember* m = class_find_member(cls, name_key(name));
    if (m == nullptr || m->kind != MEMBER_FIELD || m->slot >= rec->field_count || rec->fields == nullptr)
        return nullptr;
    const ClassRecord* cr = class_record(cls);
    const i64 index = m - cr->linked_members;
    if (index >= 0 && index < i64(cr->linked_count) && class_link_current(cr)) {
        e.at = at;
        e.cls = cls;
        e.name = name;
        e.epoch = member_layout_epoch;  // read after the lookup, which may have linked the class
        e.slot = m->slot;
    }
    return &rec->fields[m->slot];
}

namespace {


// Truth of a condition: null, nil, false and the integer 0 are false, every other bool or
// integer immediate true; the rest as value_truthy.
[[gnu::always_inline]] inline bool condition_truth(Value v) {
    if (is_immediate_bool(v)) return immediate_bool(v);
    if (is_immediate_int(v)) return v != make_immediate_int(0);
    if (v == 0 || v == nil_value()) return false;
    return value_truthy(v);
}

// The case key of a switch selector. Only values that the chain of == comparisons would
// match against an integer case label select a case: integers (immediate or boxed),
// characters (code point), bools (0 or 1) and floats with an integral value. Everything else
// (strings, nil, null, containers, fractional floats, NaN) has no key and takes the default.
bool switch_selector_key(Value v, i64* key) {
    switch (value_tag(v)) {
    case TAG_INT: *key = immediate_int(v); return true;
    case TAG_CHAR: *key = immediate_char(v); return true;
    case TAG_BOOL: *key = immediate_bool(v) ? 1 : 0; return true;
    default: break;
    }
    if (v == 0) return false;
    const HeapCell* c = as_cell(v);
    switch (c->type) {
    case TYPE_INT: *key = i64(c->word); return true;
    case TYPE_CHAR: *key = i64(u32(c->word)); return true;
    case TYPE_BOOL: *key = c->word != 0 ? 1 : 0; return true;
    case TYPE_FLOAT: {
        f64 d = cell_float(c);
        // Case labels are 32-bit, so an integral float in the i32 range is all that can match.
        if (!(d >= -2147483648.0 && d <= 2147483647.0) || std::trunc(d) != d) return false;
        *key = i64(d);
        return true;
    }
    default: return false;
    }
}

// Two signed integers compared by CompareKind; a kind above 5 is false. Branch-free: the
// three-way outcome (less, equal, greater) selects a bit of the kind's truth mask.
constexpr u8 COMPARE_TRUTH[8] = {
    0b010,  // ==
    0b101,  // !=
    0b001,  // <
    0b100,  // >
    0b011,  // <=
    0b110,  // >=
    0, 0,
};
[[gnu::always_inline]] inline bool compare_ints(i64 a, i64 b, u32 kind) {
    const u32 outcome = u32(a >= b) + u32(a > b);  // 0 less, 1 equal, 2 greater
    return kind < 8 && ((COMPARE_TRUTH[kind] >> outcome) & 1);
}

// A register compared with an integer constant of the instruction: exactly what the unfused
// comparison with the constant gives.
[[gnu::always_inline]] inline bool compare_with_constant(Value a, i64 constant, u32 kind) {
    if (TV_LIKELY(is_immediate_int(a))) return compare_ints(immediate_int(a), constant, kind);
    return apply_comparison(a, make_immediate_int(constant), kind);
}

// INC_LOCAL / DEC_LOCAL on anything but an integer immediate. A float or boxed int cell that
// this register alone owns is changed in place; a cell with other owners (a shared argument,
// an element read into a local, a static constant) is never written: the register gets a
// fresh cell with the new value instead.
[[gnu::noinline]] void step_register_slow(CallFrame* frame, Value* regs, u8 r, i64 delta) {
    Value v = regs[r];
    if (is_immediate_int(v)) {  // the edge of the immediate range
        set_register(frame, regs, r, new_boxed_int(immediate_int(v) + delta));
        return;
    }
    if (is_ptr(v)) {
        HeapCell* c = as_cell(v);
        bool owned_here = c->ref_count == 1 && !(c->flags & CELL_STATIC);
        if (c->type == TYPE_FLOAT) {
            f64 d = cell_float(c) + f64(delta);
            if (owned_here) {
                c->word = std::bit_cast<u64>(d);
            } else {
                set_register(frame, regs, r, new_float(d));
            }
            return;
        }
        if (c->type == TYPE_INT) {
            i64 n = i64(c->word + u64(delta));  // two's-complement wrap-around
            if (owned_here) {
                c->word = u64(n);
            } else {
                set_register(frame, regs, r, new_boxed_int(n));
            }
            return;
        }
    }
    raise_type_error(ERR_INVALID_ARGUMENTS,
                     delta > 0 ? "Cannot increment non-numeric value" : "Cannot decrement non-numeric value",
                     v);
}

// `+` of a string a that the operand stack alone owns and a string or integer b: the text of
// b is appended to a's own bytes, and a is the result. Nobody else holds a, so this is the
// new string the concatenation would make, without copying a's bytes; false (nothing
// changed) whenever the in-place append does not apply.
[[gnu::always_inline]] inline bool append_to_popped(Value a, Value b) {
    if (!is_ptr(a)) return false;
    const HeapCell* c = as_cell(a);
    if (c->type != TYPE_STRING || c->ref_count != 1) return false;
    if (is_immediate_int(b)) return string_append_int_in_place(a, immediate_int(b));
    if (is_string(b)) return string_append_in_place(a, b);
    return false;
}

// Whether the held file name equals the text at `text` (count bytes and a NUL), compared as
// C strings (up to the first NUL), as the chunk's name setter compares them; a false answer
// only sends the caller to the full handler. Eight bytes are compared at a time, and no read
// leaves either allocation: of the text only its count + 1 bytes are read (the last word
// read ends at its NUL, overlapping the word before), and a word of the held name is read
// only after the words before it showed that the name goes on, its allocation being
// zero-filled up to the end of the word that holds its NUL (chunk_set_file_name).
[[gnu::always_inline]] inline bool holds_same_text(const char* held, const char* text, u32 count) {
    if (count < 8) {
        for (u32 i = 0; i < count; i++) {
            if (held[i] != text[i]) return false;
            if (text[i] == 0) return true;
        }
        return held[count] == 0;
    }
    constexpr u64 ONES = 0x0101010101010101ull;
    constexpr u64 HIGHS = 0x8080808080808080ull;
    u64 h, t;
    for (u32 i = 0; i + 8 <= count; i += 8) {
        memcpy(&h, held + i, 8);
        memcpy(&t, text + i, 8);
        if (h != t) return false;
        if (((t - ONES) & ~t & HIGHS) != 0) return true;  // both end inside this word
    }
    // The last 0..7 bytes and the NUL: the text's last eight bytes, and the held name's at the
    // same place (inside the word after the last one compared, which it reaches).
    memcpy(&h, held + count - 7, 8);
    memcpy(&t, text + count - 7, 8);
    return h == t;
}

inline VarTable* scope_table() { return current_globals ? current_globals : root_globals; }

[[gnu::noinline]] void define_global(Value name, Value v) {
    VarTable* scope = scope_table();
    if (scope == nullptr) {  // no root table yet: nothing can be defined
        release_value(v);
        return;
    }
    u64 key = name_key(name);
    const char* text = is_string(name) ? string_chars(name) : "";
    VarEntry* own = var_table_find_own(scope, key);
    if (own != nullptr && own->value != 0) {
        print_warning("Global '%s' already defined. Rebound.\n", text);
    } else {
        Value outer = var_table_lookup(scope, key);
        if (outer != 0 && outer != nil_value()) print_warning("Global '%s' shadows an outer definition.\n", text);
    }
    var_table_define(scope, key, v);
}

[[gnu::noinline]] void set_global(Value name, Value v) {
    if (is_ptr(v) && (as_cell(v)->flags & CELL_FROZEN)) {
        release_value(v);
        raise_error(ERR_CONST_ASSIGN, RUNTIME_ERROR_MESSAGES[ERR_CONST_ASSIGN]);
        return;
    }
    v = copy_for_assign(v);
    if (var_table_assign(scope_table(), name_key(name), v) == 0) release_value(v);
}

// A string constant is pushed as a fresh copy so that in-place appends never reach the pool.
Value copy_string_constant(Value c) {
    return new_string_bytes(reinterpret_cast<const u8*>(string_chars(c)), string_length(c), string_hash(c));
}

// ---- APPROX_EQ and CMP_IS --------------------------------------------------------------------

// The ≈ operator: strings equal ignoring the case of ASCII letters (up to the first NUL);
// numbers within 1 percent of the larger magnitude plus 1e-9; NaN never; an infinity only
// the same infinity; anything else false.
bool approx_equal(Value a, Value b) {
    if (is_string(a) && is_string(b)) return strcasecmp(string_chars(a), string_chars(b)) == 0;
    f64 x, y;
    return number_as_f64(a, &x) && number_as_f64(b, &y) && approx_equal_numbers(x, y);
}

// The base class of a class, resolved by its name on the way when it is not linked yet; null
// when there is none.
Value base_class_of(Value cls) {
    if (class_record(cls)->base == 0 && class_record(cls)->base_name_hash != 0) resolve_base_class(cls);
    Value base = class_record(cls)->base;
    return is_class(base) ? base : 0;
}

// Whether x is the class k, an instance of it, or derives from it.
bool is_kind_of(Value x, Value k) {
    if (is_instance(x)) x = instance_record(x)->class_value;
    // A base chain longer than this can only be a cycle.
    for (u32 steps = 0; steps < 4096 && is_class(x); steps++) {
        if (x == k) return true;
        x = base_class_of(x);
    }
    return false;
}

// The `is` operator.
bool value_is(Value a, Value b) {
    if (a == 0 || b == 0) return a == b;
    if (is_class(b)) return is_kind_of(a, b);
    if (is_class(a)) return is_kind_of(b, a);
    return a == b;
}

// ---- Frames (clear_frame and leave_top_frame: call.h) ---------------------------------------

}  // namespace

// Unwinding to the innermost usable try handler. True when control continues there: the
// fiber's top frame is the handler's frame and its ip the catch or finally body. False when
// the run must be left with the exception pending (no handler, or in a nested run only
// handlers of frames below the run's entry).
//
// The exception is held here while values are released: a release may run a destructor, and
// the destructor's script code must not meet (and swallow) the exception in flight.
bool unwind_to_handler(FiberRecord* fiber, i32 entry_frames, bool nested) {
    Value exception = fiber->pending_exception;
    fiber->pending_exception = 0;
    fiber->flags &= u8(~FIBER_RAISED);
    for (;;) {
        TryHandler* h = fiber->handler_top >= 0 ? &fiber->handlers[fiber->handler_top] : nullptr;
        if (h == nullptr || (nested && i32(h->frame_count) < entry_frames)) {
            Value stray = fiber->pending_exception;
            fiber->pending_exception = exception;
            fiber->flags |= FIBER_RAISED;
            release_value(stray);
            return false;
        }
        if (h->state == 2) {
            // Raised inside its own finally body: the pending action is abandoned.
            Value pending = h->pending_value;
            h->pending_value = 0;
            Value caught = 0;
            if (i32(h->frame_count) == fiber->frame_count && fiber->frame_count > 0) {
                CallFrame* f = fiber->frames[fiber->frame_count - 1];
                caught = f->registers[h->catch_register];
                if (caught != 0 && caught != nil_value()) {
                    f->registers[h->catch_register] = nil_value();
                } else {
                    caught = 0;
                }
            }
            fiber->handler_top--;
            release_value(caught);
            release_value(pending);
            continue;
        }
        // Truncate the operand stack to the depth at TRY_BEGIN.
        while (operand_stack.depth > h->stack_depth) {
            Value v = operand_stack.base[--operand_stack.depth];
            operand_stack.base[operand_stack.depth] = 0;
            release_value(v);
        }
        // Pop the frames above the handler's frame.
        while (fiber->frame_count > i32(h->frame_count)) {
            clear_frame(fiber->frames[fiber->frame_count - 1]);
            fiber->frame_count--;
        }
        CallFrame* frame = fiber->frames[fiber->frame_count - 1];
        current_globals = frame->globals ? frame->globals : root_globals;
        // Temporaries made after TRY_BEGIN become nil.
        for (u32 r = frame->registers_in_use; r > h->registers_in_use; r--) {
            Value old = frame->registers[r - 1];
            frame->registers[r - 1] = nil_value();
            release_value(old);
        }
        if (h->state == 1) {
            // The exception left the catch body: run the finally body, then rethrow.
            h->state = 2;
            h->pending_action = 1;
            h->levels = 0;
            Value old = h->pending_value;
            h->pending_value = exception;
            release_value(old);
            frame->ip = h->finally_ip;
        } else {
            h->state = 1;
            push_owned(exception != 0 ? exception : nil_value());
            frame->ip = h->catch_ip;
        }
        resume_in_handler(fiber);
        return true;
    }
}

// ---- Public operand stack services ------------------------------------------------------------

bool push_value(Value v) {
    if (!operand_stack_room()) {
        raise_stack_error();
        return false;
    }
    retain_value(v);
    operand_stack.base[operand_stack.depth++] = v;
    return true;
}

u32 push_value_raw(Value v) {
    if (!operand_stack_room()) {
        push_overflow(v);
        return PUSH_FAILED;
    }
    operand_stack.base[operand_stack.depth] = v;
    return operand_stack.depth++;
}

Value pop_value() {
    if (operand_stack.depth == 0) return pop_underflow();
    Value v = operand_stack.base[--operand_stack.depth];
    operand_stack.base[operand_stack.depth] = 0;
    return v;
}

Value pop_and_release() {
    Value v = pop_value();
    release_value(v);
    return v;
}

void drop_value(Value v) { release_value(v); }



// A float result r about to be pushed, when the copy's next instruction is an operator-and-
// store form (XF_OP_SET) that would pop it with the number under it and store the result into
// a local: that is done here instead, and r never gets a cell. Returns the length of the form
// and its store (0 when it does not apply; nothing is changed then).
[[gnu::always_inline]] inline u32 float_into_op_set(const u8* next, f64 r, CallFrame* frame, Value* regs) {
    const u32 k = u32(*next - XF_OP_SET);
    if (k > 3) return 0;
    const u8 op = u8(OP_ADD + k);
    const TopOperand top = top_operand_for(op, r);
    if (!top.ok) return 0;
    const Value a = top.a;
    const f64 x = top.x;
    const u8 store = next[1];
    const u8 d = store == OP_SET_LOCAL ? next[2] : u8(store - OP_SET_LOCAL0);
    operand_stack.depth--;
    const f64 result = apply_float_operator(op, x, r);
    // The usual case inline, `x = x op ...` (or an integer under the result): the local's own
    // float cell, held by the local and by `a` when `a` is the local's value, takes the result.
    const Value old = regs[d];
    if (TV_LIKELY(is_ptr(old) && frame->registers_in_use > d && (a == old || !is_ptr(a)))) {
        HeapCell* c = as_cell(old);
        if (TV_LIKELY(c->type == TYPE_FLOAT && c->flags == CELL_LIVE && c->ref_count == 1 + u32(a == old))) {
            c->word = std::bit_cast<u64>(result);
            if (a == old) c->ref_count = 1;  // the stack's reference, dropped
            return store == OP_SET_LOCAL ? 3 : 2;
        }
    }
    store_float_result(frame, regs, d, a, 0, result);
    return store == OP_SET_LOCAL ? 3 : 2;
}

// The code the interpreter runs for a chunk: its copy while that matches the chunk's code (a
// chunk whose code grew since runs its own code from then on: build_run_code gives it).
[[gnu::always_inline]] inline const u8* run_code(Chunk* c) {
    if (TV_LIKELY(c->run_current != nullptr)) return c->run_current;
    return build_run_code(c);
}


// ---- The interpreter ---------------------------------------------------------------------------

namespace {

// Counts the runs in progress. A run that returns while the end of the program is pending is
// where an end decided in the middle of runtime code (an error raised there) runs the exit's
// destructor pass, and the outermost one ends the program when nothing below does
// (runtime/errors/error.h).
struct RunCount {
    RunCount() { interpreter_runs++; }
    ~RunCount() {
        --interpreter_runs;
        if (TV_UNLIKELY(program_end_pending())) program_end_at_run_end();
    }
    RunCount(const RunCount&) = delete;
    RunCount& operator=(const RunCount&) = delete;
};

// The interpreter loop proper, for run_interpreter.
// Identical handler tails stay separate, so that every handler ends in its own indirect jump
// (one prediction site per handler).
[[gnu::noinline]] __attribute__((optimize("no-crossjumping"))) void interpret(bool nested) {
    // One label per opcode, in opcode order, from the opcode list; FILENAME enters at its
    // fast path.
#define L_FILENAME L_FILENAME_SAME
#define TV_OPCODE(number, name, ...) &&L_##name,
#define TV_BAD4 &&L_ILLEGAL, &&L_ILLEGAL, &&L_ILLEGAL, &&L_ILLEGAL
#define TV_BAD16 TV_BAD4, TV_BAD4, TV_BAD4, TV_BAD4
#define TV_BAD83 TV_BAD16, TV_BAD16, TV_BAD16, TV_BAD16, TV_BAD16, &&L_ILLEGAL, &&L_ILLEGAL, &&L_ILLEGAL
    // The chunk's own code: 173 .. 255 cannot pass the validator, and a run that meets one stops.
    static const void* const plain_table[256] = {
#include "runtime/bytecode/opcodes.def"
        TV_BAD83,
    };
    // The private copy: the opcodes, then the internal forms from their list (173 up to XF_END),
    // then bytes that no copy holds. The table runs on past 255 by as many entries as there are
    // forms, so that no count of the unused bytes has to be kept by hand.
#define TV_OPCODE(number, name, ...) &&L_##name,
#define TV_FORM_ONE(form) &&L_##form
#define TV_FORM_LOCAL(form) &&L_##form##_R, &&L_##form##_0, &&L_##form##_1, &&L_##form##_2, &&L_##form##_3
#define TV_FORM_OPERATOR(form) &&L_##form##_ADD, &&L_##form##_SUB, &&L_##form##_MUL, &&L_##form##_DIV
#define TV_FORM_LOCAL_OPERATOR(form)                                                  \
    TV_FORM_OPERATOR(form##_R), TV_FORM_OPERATOR(form##_0), TV_FORM_OPERATOR(form##_1), \
        TV_FORM_OPERATOR(form##_2), TV_FORM_OPERATOR(form##_3)
#define TV_INTERNAL_FORM(form, variants, meaning) TV_FORM_##variants(form),
    static const void* const copy_table[] = {
#include "runtime/bytecode/opcodes.def"
#include "runtime/exec/internal_forms.def"
        TV_BAD83,
    };
#undef TV_FORM_LOCAL_OPERATOR
#undef TV_FORM_OPERATOR
#undef TV_FORM_LOCAL
#undef TV_FORM_ONE
#undef TV_BAD83
#undef TV_BAD16
#undef TV_BAD4
#undef L_FILENAME
    static_assert(sizeof(plain_table) / sizeof(plain_table[0]) == 256 && OPCODE_COUNT == 256 - 83);
    static_assert(sizeof(copy_table) / sizeof(copy_table[0]) == 256 + (XF_END - OPCODE_COUNT));

    FiberRecord* const fiber = current_fiber;
    CallFrame* frame = fiber->frames[fiber->frame_count - 1];
    Chunk* chunk = frame->chunk;
    if (u64(chunk->stack_reserve) + operand_stack.depth > operand_stack.capacity) {
        raise_stack_error();
        return;
    }
    const u8* code = run_code(chunk);
    const void* const* dispatch_table = code == chunk->code ? plain_table : copy_table;
    const u8* ip = code + frame->ip;
    Value* regs = frame->registers;
    Value* consts = chunk->constants;
    const i32 entry_frames = fiber->frame_count;
    i32 budget = fiber->time_slice == 0 ? i32(DEFAULT_TIME_SLICE)
                 : fiber->time_slice > LIFTED_TIME_SLICE ? i32(LIFTED_TIME_SLICE)
                                                         : i32(fiber->time_slice);
    current_globals = frame->globals ? frame->globals : root_globals;
    Value* const stack = operand_stack.base;
    const u32 stack_capacity = operand_stack.capacity;
    // The local, the length of its read and the call for the forms that pass a local to a
    // native.
    Value call_local;
    u32 call_la;
    LocalNativeCall call_then;

#define PUSH(v) stack_push(stack, stack_capacity, (v))
#define PUSH_RETAINED(v) stack_push_retained(stack, stack_capacity, (v))
#define POP() stack_pop(stack)
#define DISPATCH() goto* dispatch_table[*ip]
#define NEXT(n)       \
    do {              \
        ip += (n);    \
        DISPATCH();   \
    } while (0)
    // The flag check: an exception in flight or a switch leaves the straight path.
#define CHECK_FLAGS()                                                                   \
    do {                                                                                \
        if (TV_UNLIKELY(fiber->flags & (FIBER_RAISED | FIBER_SWITCH))) goto check_path; \
    } while (0)
    // The result of a comparison whose instruction lies `at` bytes after ip. When a
    // JUMP_IF_FALSE follows, as it does after the condition of an if or a loop, its work is done
    // here: the bool is never pushed and popped.
#define COMPARE_RESULT_AT(expr, at)                         \
    do {                                                    \
        const bool cmp_result = (expr);                     \
        if (ip[(at) + 1] == OP_JUMP_IF_FALSE) {             \
            if (!cmp_result) {                              \
                ip += (at) + 4 + read_u16_le(ip + (at) + 2); \
                TICK();                                     \
                DISPATCH();                                 \
            }                                               \
            NEXT((at) + 4);                                 \
        }                                                   \
        PUSH(make_bool(cmp_result));                        \
        NEXT((at) + 1);                                     \
    } while (0)
    // A float result of the `length` bytes at ip, about to be pushed: taken by the store into a
    // local or a field or by the operator that follows, when one does, without a cell of its
    // own; else pushed in a fresh cell.
#define PUSH_FLOAT_RESULT(result, length)                                                    \
    do {                                                                                     \
        const f64 float_result_ = (result);                                                  \
        const u8* const after_ = ip + (length);                                              \
        if (const u32 n_ = float_into_op_set(after_, float_result_, frame, regs)) NEXT((length) + n_); \
        if (u8(*after_ - XF_OP_FIELD) <= 3)                                                  \
            if (const u32 n_ = float_into_op_field(after_, float_result_, frame, regs, consts, code)) \
                NEXT((length) + n_);                                                         \
        if (is_float_operator(*after_) && float_into_next_operator(*after_, float_result_))  \
            NEXT((length) + 1);                                                              \
        PUSH(fresh_float(float_result_));                                                    \
        NEXT(length);                                                                        \
    } while (0)
    // One tick of the time slice, after the flag check; ip already holds the target.
#define TICK()                                              \
    do {                                                    \
        CHECK_FLAGS();                                      \
        if (TV_UNLIKELY(--budget <= 0)) goto slice_end;     \
    } while (0)
    // A frame of the chunk already being run (a return from a function to itself) keeps the
    // code, table and constants in hand.
#define LOAD_FRAME()                                                            \
    do {                                                                        \
        frame = fiber->frames[fiber->frame_count - 1];                          \
        if (frame->chunk != chunk) {                                            \
            chunk = frame->chunk;                                               \
            code = run_code(chunk);                                             \
            dispatch_table = code == chunk->code ? plain_table : copy_table;    \
            consts = chunk->constants;                                          \
        }                                                                       \
        regs = frame->registers;                                                \
        ip = code + frame->ip;                                                  \
        current_globals = frame->globals ? frame->globals : root_globals;       \
    } while (0)

    // Resumed with an error already raised on the fiber (one it could not be queued again
    // for): its handlers take it before anything else runs.
    if (TV_UNLIKELY(fiber->flags & FIBER_RAISED)) goto check_path;
    if (TV_UNLIKELY(frame->tail_return)) {
        // A native this frame tail-called suspended the fiber: the value the fiber resumed
        // with (on top of the stack) is the frame's result.
        frame->tail_return = 0;
        goto do_return;
    }
    DISPATCH();

    // ---- Constants and immediates ------------------------------------------------------------
L_NOP:
    NEXT(1);
L_CONSTANT: {
    Value c = consts[read_u16_le(ip + 1)];
    if (TV_UNLIKELY(!(operand_stack.depth < stack_capacity))) {
        raise_stack_error();
    } else if (is_string(c)) {
        PUSH(copy_string_constant(c));
    } else {
        PUSH_RETAINED(c);
    }
    NEXT(3);
}
L_NIL:
    PUSH(nil_value());
    NEXT(1);
L_TRUE:
    PUSH(TRUE_VALUE);
    NEXT(1);
L_FALSE:
    PUSH(FALSE_VALUE);
    NEXT(1);
L_ONE:
    PUSH(make_immediate_int(1));
    NEXT(1);
L_NEG_ONE:
    PUSH(make_immediate_int(-1));
    NEXT(1);
L_IMM8: {
    // `IMM8 c; compare` on an integer: compared here, with a following JUMP_IF_FALSE taken as
    // the comparison itself does.
    const u32 k = u32(ip[2] - OP_EQUAL);
    if (k <= u32(OP_GREATER_EQUAL - OP_EQUAL) && operand_stack.depth != 0 &&
        is_immediate_int(stack[operand_stack.depth - 1])) {
        const i64 x = immediate_int(stack[operand_stack.depth - 1]), y = int8_t(ip[1]);
        operand_stack.depth--;
        COMPARE_RESULT_AT(int_compare(k, x, y), 2);
    }
    PUSH(make_immediate_int(int8_t(ip[1])));
    NEXT(2);
}
    // `IMM16 c; op` and `IMM32 c; op` with an integer on the stack, op one of ADD, SUB, MUL,
    // DIV and MOD (a constant 0 divides on the ordinary path): the result replaces the stack top.
#define INT_CONST_INTO_TOP(c, length)                                                          \
    {                                                                                          \
        const i64 y = (c);                                                                     \
        const u32 k = u32(ip[length] - OP_ADD);                                                \
        if (k <= ARITH_MOD && operand_stack.depth != 0 && (k <= ARITH_MUL || y != 0) &&        \
            is_immediate_int(stack[operand_stack.depth - 1])) {                                \
            Value* top = &stack[operand_stack.depth - 1];                                      \
            *top = new_int(int_with_constant(k, immediate_int(*top), y));                        \
            NEXT((length) + 1);                                                                \
        }                                                                                      \
        PUSH(make_immediate_int(y));                                                           \
        NEXT(length);                                                                          \
    }
L_IMM16:
    INT_CONST_INTO_TOP(read_i16_le(ip + 1), 3)
L_IMM32:
    INT_CONST_INTO_TOP(read_i32_le(ip + 1), 5)
#undef INT_CONST_INTO_TOP
L_IMM_F32: {
    {
        float f;
        memcpy(&f, ip + 1, 4);
        const u8 next = ip[5];
        // `IMM_F32 c; op` on a float (or integer) already on the stack: computed in place.
        if (is_float_operator(next) && operand_stack.depth != 0 &&
            float_const_into_top(&stack[operand_stack.depth - 1], f64(f), next))
            NEXT(6);
        // `IMM_F32 c; GET_LOCAL r; op` (or GET_LOCAL0..3): the constant's cell is never made.
        if (is_local_read(next)) {
            // the constant, the read and the operator
            const bool wide = next == OP_GET_LOCAL;
            const u8 op = wide ? ip[7] : ip[6];
            f64 y;
            if (is_float_operator(op) && number_operand(regs[wide ? ip[6] : next - OP_GET_LOCAL0], &y) &&
                (op != OP_DIV || y != 0.0) && operand_stack.depth < stack_capacity) {
                if (wide) PUSH_FLOAT_RESULT(apply_float_operator(op, f64(f), y), 8);
                PUSH_FLOAT_RESULT(apply_float_operator(op, f64(f), y), 7);
            }
        } else if (next >= OP_EQUAL && next <= OP_GREATER_EQUAL && operand_stack.depth != 0) {
            // `IMM_F32 c; compare` on a float or integer: compared as doubles (NaN unordered),
            // with a following JUMP_IF_FALSE taken here as the comparison itself does.
            f64 x;
            const Value a = stack[operand_stack.depth - 1];
            if (number_operand(a, &x)) {
                const f64 y = f64(f);
                bool r;
                TV_FLOAT_COMPARE(r, next, x, y)
                operand_stack.depth--;
                drop_reference(a);
                COMPARE_RESULT_AT(r, 5);
            }
        }
    }
    if (TV_UNLIKELY(!(operand_stack.depth < stack_capacity))) {
        raise_stack_error();  // no float cell is made for a push that cannot happen
    } else {
        float f;
        memcpy(&f, ip + 1, 4);
        PUSH(fresh_float(f64(f)));
    }
    NEXT(5);
}
L_IMM_CHAR:
    PUSH(make_char(read_u32_le(ip + 1)));
    NEXT(5);

    // ---- Stack ---------------------------------------------------------------------------------
L_POP:
    release_value(POP());
    NEXT(1);
L_DUP:
    if (TV_UNLIKELY(operand_stack.depth == 0)) {
        raise_stack_error();
        PUSH(nil_value());
    } else {
        PUSH_RETAINED(stack[operand_stack.depth - 1]);
    }
    NEXT(1);

    // ---- Unary operators -----------------------------------------------------------------------
L_NEG: {
    Value v = POP();
    if (TV_LIKELY(is_immediate_int(v))) {
        PUSH(new_int(-immediate_int(v)));
        NEXT(1);
    }
    if (is_int(v)) {
        PUSH(new_int(i64(u64(0) - as_cell(v)->word)));  // -(-2^63) wraps to -2^63
    } else if (is_float(v)) {
        PUSH(new_float(std::bit_cast<f64>(as_cell(v)->word ^ (u64(1) << 63))));
    } else {
        raise_type_error(ERR_INVALID_ARGUMENTS, "Cannot negate non-numeric value", v);
    }
    release_value(v);
    ip += 1;
    CHECK_FLAGS();
    DISPATCH();
}
L_NOT: {
    Value v = POP();
    bool truth = condition_truth(v);
    release_value(v);
    PUSH(make_bool(!truth));
    NEXT(1);
}
L_BITNOT: {
    Value v = POP();
    if (TV_LIKELY(is_immediate_int(v))) {
        PUSH(make_immediate_int(~immediate_int(v)));
        NEXT(1);
    }
    if (is_int(v)) {
        PUSH(new_int(~i64(as_cell(v)->word)));
    } else {
        raise_error(ERR_INVALID_ARGUMENTS, RUNTIME_ERROR_MESSAGES[ERR_INVALID_ARGUMENTS]);
    }
    release_value(v);
    ip += 1;
    CHECK_FLAGS();
    DISPATCH();
}

    // ---- Binary operators ----------------------------------------------------------------------
    // Two immediate integers are handled here; everything else goes to apply_binary_operator,
    // after which the flags are checked.
#define BINARY_OP(op_number, fast_expr)                                        \
    {                                                                          \
        Value b = POP();                                                 \
        Value a = POP();                                                 \
        if (TV_LIKELY(is_immediate_int(a) && is_immediate_int(b))) {           \
            const i64 x = immediate_int(a);                                    \
            const i64 y = immediate_int(b);                                    \
            PUSH(fast_expr);                                             \
            NEXT(1);                                                           \
        }                                                                      \
        Value r = apply_binary_operator(a, b, op_number);                      \
        release_value(a);                                                      \
        release_value(b);                                                      \
        PUSH(r);                                                         \
        ip += 1;                                                               \
        CHECK_FLAGS();                                                         \
        DISPATCH();                                                            \
    }

    // ADD, SUB and MUL also compute floats inline (a float with a float or an integer).
    // The numeric cases read both operands where they lie and leave the result in the lower
    // one's slot: one change of the depth, no emptiness or room test of their own.
#define FLOAT_BINARY_OP(op_number, int_expr, float_op, other_fast_path)        \
    {                                                                          \
        if (const u32 depth = operand_stack.depth; TV_LIKELY(depth >= 2)) {    \
            Value* const lhs = &stack[depth - 2];                              \
            const Value a = lhs[0];                                            \
            const Value b = lhs[1];                                            \
            if (TV_LIKELY(is_immediate_int(a) && is_immediate_int(b))) {       \
                const i64 x = immediate_int(a);                                \
                const i64 y = immediate_int(b);                                \
                *lhs = int_expr;                                               \
                operand_stack.depth = depth - 1;                               \
                NEXT(1);                                                       \
            }                                                                  \
            if (f64 fx, fy; float_operands(a, b, &fx, &fy)) {                  \
                *lhs = float_result(a, b, float_op(fx, fy));                   \
                operand_stack.depth = depth - 1;                               \
                NEXT(1);                                                       \
            }                                                                  \
        }                                                                      \
        Value b = POP();                                                       \
        Value a = POP();                                                       \
        other_fast_path                                                        \
        Value r = apply_binary_operator(a, b, op_number);                      \
        release_value(a);                                                      \
        release_value(b);                                                      \
        PUSH(r);                                                               \
        ip += 1;                                                               \
        CHECK_FLAGS();                                                         \
        DISPATCH();                                                            \
    }
    // ADD of a string that only the stack owns (a result of an earlier +) grows it in place.
#define APPEND_FAST_PATH                                                       \
    if (append_to_popped(a, b)) {                                              \
        release_value(b);                                                      \
        PUSH(a);                                                               \
        NEXT(1);                                                               \
    }
L_ADD:
    FLOAT_BINARY_OP(ARITH_ADD, new_int(x + y), float_sum, APPEND_FAST_PATH)
L_SUB:
    FLOAT_BINARY_OP(ARITH_SUB, new_int(x - y), float_difference, )
L_MUL:
    FLOAT_BINARY_OP(ARITH_MUL, new_int(i64(u64(x) * u64(y))), float_product, )
#undef APPEND_FAST_PATH
#undef FLOAT_BINARY_OP
L_POW: {
    Value b = POP();
    Value a = POP();
    Value r = apply_binary_operator(a, b, ARITH_POW);
    release_value(a);
    release_value(b);
    PUSH(r);
    ip += 1;
    CHECK_FLAGS();
    DISPATCH();
}
L_AND:
    BINARY_OP(ARITH_AND, make_immediate_int(x & y))
L_OR:
    BINARY_OP(ARITH_OR, make_immediate_int(x | y))
L_XOR:
    BINARY_OP(ARITH_XOR, make_immediate_int(x ^ y))
L_SHL:
    BINARY_OP(ARITH_SHL, new_int(i64(u64(x) << (y & 63))))
L_SHR:
    BINARY_OP(ARITH_SHR, make_immediate_int(x >> (y & 63)))
#undef BINARY_OP

    // DIV and MOD: a zero divisor raises before anything else (for two immediates, and for any
    // numeric divisor); the result is then not pushed.
#define DIVISION_OP(op_number, code_number, fast_expr)                         \
    {                                                                          \
        Value b = POP();                                                 \
        Value a = POP();                                                 \
        if (TV_LIKELY(is_immediate_int(a) && is_immediate_int(b))) {           \
            const i64 x = immediate_int(a);                                    \
            const i64 y = immediate_int(b);                                    \
            if (TV_LIKELY(y != 0)) {                                           \
                PUSH(new_int(fast_expr));                              \
                NEXT(1);                                                       \
            }                                                                  \
            raise_error(code_number, RUNTIME_ERROR_MESSAGES[code_number]);     \
        } else if (f64 fx, fy; op_number == ARITH_DIV && float_operands(a, b, &fx, &fy) && fy != 0.0) { \
            PUSH(float_result(a, b, fx / fy));                                 \
            NEXT(1);                                                           \
        } else if (is_numeric_zero(b)) {                                       \
            release_value(a);                                                  \
            release_value(b);                                                  \
            raise_error(code_number, RUNTIME_ERROR_MESSAGES[code_number]);     \
        } else {                                                               \
            Value r = apply_binary_operator(a, b, op_number);                  \
            release_value(a);                                                  \
            release_value(b);                                                  \
            PUSH(r);                                                     \
        }                                                                      \
        ip += 1;                                                               \
        CHECK_FLAGS();                                                         \
        DISPATCH();                                                            \
    }
L_DIV:
    DIVISION_OP(ARITH_DIV, ERR_DIV_BY_ZERO, x / y)
L_MOD:
    DIVISION_OP(ARITH_MOD, ERR_MOD_BY_ZERO, x % y)
#undef DIVISION_OP

    // ---- Comparison ----------------------------------------------------------------------------
    // The result of an inline comparison (see COMPARE_RESULT_AT).
#define COMPARE_RESULT(expr) COMPARE_RESULT_AT(expr, 0)
L_IS_NIL:
L_IS_NOT_NIL: {
    const bool negate = *ip == OP_IS_NOT_NIL;
    Value v = POP();
    bool is_nil_cell = is_ptr(v) && as_cell(v)->type == TYPE_NIL;
    release_value(v);
    COMPARE_RESULT(is_nil_cell != negate);
}
#define COMPARE_OP(kind, int_op)                                               \
    {                                                                          \
        Value b = POP();                                                 \
        Value a = POP();                                                 \
        if (TV_LIKELY(is_immediate_int(a) && is_immediate_int(b))) {           \
            COMPARE_RESULT(i64(a) int_op i64(b));                              \
        }                                                                      \
        /* A float with a float or an integer: compared as doubles, NaN unordered. */ \
        if (f64 fx, fy; float_operands(a, b, &fx, &fy)) {                      \
            const bool fr = fx int_op fy;                                      \
            drop_reference(a);                                                 \
            drop_reference(b);                                                 \
            COMPARE_RESULT(fr);                                                \
        }                                                                      \
        bool r = apply_comparison(a, b, kind);                                 \
        release_value(a);                                                      \
        release_value(b);                                                      \
        PUSH(make_bool(r));                                              \
        ip += 1;                                                               \
        CHECK_FLAGS();                                                         \
        DISPATCH();                                                            \
    }
L_EQUAL:
    COMPARE_OP(CMP_EQ, ==)
L_NOT_EQUAL:
    COMPARE_OP(CMP_NE, !=)
L_LESS:
    COMPARE_OP(CMP_LT, <)
L_LESS_EQUAL:
    COMPARE_OP(CMP_LE, <=)
L_GREATER:
    COMPARE_OP(CMP_GT, >)
L_GREATER_EQUAL:
    COMPARE_OP(CMP_GE, >=)
#undef COMPARE_OP
#undef COMPARE_RESULT
L_APPROX_EQ:
L_CMP_IS: {
    const bool approx = *ip == OP_APPROX_EQ;
    Value b = POP();
    Value a = POP();
    bool r = approx ? approx_equal(a, b) : value_is(a, b);
    release_value(a);
    release_value(b);
    PUSH(make_bool(r));
    ip += 1;
    CHECK_FLAGS();
    DISPATCH();
}

    // ---- Jumps and branches --------------------------------------------------------------------
L_JUMP_IF_FALSE:
L_JUMP_IF_TRUE: {
    const bool jump_when = *ip == OP_JUMP_IF_TRUE;
    Value v = POP();
    bool truth = condition_truth(v);
    release_value(v);
    if (truth == jump_when) {
        ip += 3 + read_u16_le(ip + 1);
        TICK();
        DISPATCH();
    }
    NEXT(3);
}
L_JUMP:
    ip += 3 + read_u16_le(ip + 1);
    TICK();
    DISPATCH();
L_LOOP:
    ip = ip + 3 - read_u16_le(ip + 1);
    TICK();
    DISPATCH();
L_NULL_COALESCING: {
    Value b = POP();
    Value a = POP();
    if (a == 0 || a == nil_value()) {
        release_value(a);
        PUSH(b);
    } else {
        release_value(b);
        PUSH(a);
    }
    NEXT(1);
}
L_JUMP_TABLE: {
    const i32 min = read_i32_le(ip + 1);
    const i32 max = read_i32_le(ip + 5);
    const u32 n = ip[9];
    Value selector = POP();
    i64 key = 0;
    bool has_key = switch_selector_key(selector, &key);
    release_value(selector);
    u32 target;
    if (has_key && key >= min && key <= max && u64(key - min) < n) {
        target = read_u16_le(ip + 10 + 2 * u32(key - min));
    } else {
        target = read_u16_le(ip + 10 + 2 * n);
    }
    ip = code + target;
    DISPATCH();
}
L_CMP_JUMP_LL: {
    const Value a = regs[ip[1]];
    const Value b = regs[ip[2]];
    const u32 kind = ip[3];
    bool holds;
    if (TV_LIKELY(is_immediate_int(a) && is_immediate_int(b))) {
        holds = compare_ints(i64(a), i64(b), kind);
    } else {
        holds = apply_comparison(a, b, kind);
    }
    ip += holds ? 6 : 6 + read_u16_le(ip + 4);
    DISPATCH();
}
L_CMP_JUMP_LC: {
    const Value a = regs[ip[1]];
    const u32 kind = ip[2];
    const bool holds = compare_with_constant(a, int8_t(ip[3]), kind);
    ip += holds ? 6 : 6 + read_u16_le(ip + 4);
    DISPATCH();
}
L_CMP_JUMP_LC32: {
    const Value a = regs[ip[1]];
    const u32 kind = ip[2];
    const bool holds = compare_with_constant(a, read_i32_le(ip + 3), kind);
    ip += holds ? 9 : 9 + read_u16_le(ip + 7);
    DISPATCH();
}

    // ---- Counted loops -------------------------------------------------------------------------
L_ITER_BEGIN: {
    const Value counter = regs[ip[1]];
    const Value end = regs[ip[2]];
    if (TV_UNLIKELY(!is_immediate_int(counter) || !is_immediate_int(end))) {
        raise_type_error(ERR_INVALID_ARGUMENTS, "iter range bound out of range",
                         is_immediate_int(counter) ? end : counter);
        ip += 5;
        CHECK_FLAGS();
        DISPATCH();
    }
    if (i64(counter) > i64(end)) {
        ip = code + read_u16_le(ip + 3);
        TICK();
        DISPATCH();
    }
    NEXT(5);
}
L_ITER_NEXT: {
    const u8 rc = ip[1];
    const Value counter = regs[rc];
    const Value end = regs[ip[2]];
    if (TV_UNLIKELY(!is_immediate_int(counter) || !is_immediate_int(end))) {
        // Only hand-made bytecode gets here: ITER_BEGIN has checked both registers.
        raise_type_error(ERR_INVALID_ARGUMENTS, "iter range bound out of range",
                         is_immediate_int(counter) ? end : counter);
        ip += 5;
        CHECK_FLAGS();
        DISPATCH();
    }
    if (i64(counter) < i64(end)) {
        regs[rc] = counter + 4;  // counter + 1; stays below end, so in the immediate range
        ip = code + read_u16_le(ip + 3);
        TICK();
        DISPATCH();
    }
    NEXT(5);
}
L_FOREACH: {
    // Every operand register is read before any is written: in hand-made bytecode the
    // iterable's register may also be the index, key or value register, and writing that
    // register releases the iterable.
    const u8 value_reg = ip[1];
    const u8 key_reg = ip[2];
    const Value iterable = regs[ip[3]];
    const u8 index_reg = ip[4];
    const u32 end_target = read_u16_le(ip + 5);
    const i64 index = index_register_value(regs[index_reg]);
    Value element = 0;
    Value key = 0;
    i64 next_index = 0;
    bool done = true;
    if (is_ptr(iterable)) {
        HeapCell* c = as_cell(iterable);
        const u32 type = c->type;
        if (type & TYPE_ARRAY) {
            const i64 position = index + 1;
            if (position >= 0 && position < i64(c->count)) {
                if (c->flags & CELL_TYPED) {
                    element = new_float(typed_array_items(iterable)[position]);
                } else {
                    element = array_items(iterable)[position];
                    retain_value(element);
                }
                key = new_int(position);
                next_index = position;
                done = false;
            }
        } else if (type == TYPE_STRING) {
            const i64 position = index + 1;
            if (position >= 0 && position < i64(c->count)) {
                element = make_char(u8(string_chars(c)[position]));
                key = new_int(position);
                next_index = position;
                done = false;
            }
        } else if (type == TYPE_OBJECT || type == TYPE_EXCEPTION) {
            ObjectTable* table = reinterpret_cast<ObjectTable*>(c->payload);
            if (table != nullptr) {
                for (u64 s = index > 0 ? u64(index) : 0; s < table->capacity; s++) {
                    const ObjectSlot& slot = table->slots[s];
                    if (slot.state != SLOT_USED) continue;
                    element = slot.value;
                    key = slot.key;
                    retain_value(element);
                    retain_value(key);
                    next_index = i64(s) + 1;
                    done = false;
                    break;
                }
            }
        } else if (type == TYPE_CLASS || type == TYPE_INSTANCE) {
            // Nothing to walk.
        } else {
            goto foreach_bad_iterable;
        }
    } else {
        goto foreach_bad_iterable;
    }
    if (!done) {
        set_register(frame, regs, index_reg, new_int(next_index));
        set_register(frame, regs, value_reg, element);
        if (key_reg != FOREACH_NO_KEY) {
            set_register(frame, regs, key_reg, key);
        } else {
            release_value(key);
        }
        NEXT(7);
    }
foreach_done:
    set_register(frame, regs, value_reg, nil_value());
    if (key_reg != FOREACH_NO_KEY) set_register(frame, regs, key_reg, nil_value());
    ip = code + end_target;
    DISPATCH();
foreach_bad_iterable:
    raise_type_error(ERR_INVALID_ARGUMENTS, "foreach expects an array, string or object", iterable);
    ip += 7;
    CHECK_FLAGS();
    // Only reached when the error was merely recorded: the loop ends rather than run its body
    // on stale registers.
    goto foreach_done;
}

    // ---- Globals -------------------------------------------------------------------------------
L_DEFINE_GLOBAL: {
    Value v = copy_for_assign(POP());
    define_global(consts[read_u16_le(ip + 1)], v);
    ip += 3;
    CHECK_FLAGS();
    DISPATCH();
}
L_GET_GLOBAL: {
    Value name = consts[read_u16_le(ip + 1)];
    PUSH_RETAINED(var_table_lookup(scope_table(), name_key(name)));
    NEXT(3);
}
L_SET_GLOBAL:
    set_global(consts[read_u16_le(ip + 1)], POP());
    ip += 3;
    CHECK_FLAGS();
    DISPATCH();

    // ---- Registers -----------------------------------------------------------------------------
L_GET_LOCAL:
    PUSH_RETAINED(regs[ip[1]]);
    NEXT(2);
L_GET_LOCAL0:
L_GET_LOCAL1:
L_GET_LOCAL2:
L_GET_LOCAL3:
    PUSH_RETAINED(regs[*ip - OP_GET_LOCAL0]);
    NEXT(1);
L_SET_LOCAL:
    store_local(frame, regs, ip[1], POP());
    NEXT(2);
L_SET_LOCAL0:
L_SET_LOCAL1:
L_SET_LOCAL2:
L_SET_LOCAL3:
    store_local(frame, regs, u8(*ip - OP_SET_LOCAL0), POP());
    NEXT(1);
L_INC_LOCAL: {
    const u8 r = ip[1];
    const Value v = regs[r];
    if (TV_LIKELY(is_immediate_int(v) && v != make_immediate_int(IMMEDIATE_INT_MAX))) {
        regs[r] = v + 4;
        NEXT(2);
    }
    step_register_slow(frame, regs, r, 1);
    ip += 2;
    CHECK_FLAGS();
    DISPATCH();
}
L_DEC_LOCAL: {
    const u8 r = ip[1];
    const Value v = regs[r];
    if (TV_LIKELY(is_immediate_int(v) && v != make_immediate_int(IMMEDIATE_INT_MIN))) {
        regs[r] = v - 4;
        NEXT(2);
    }
    step_register_slow(frame, regs, r, -1);
    ip += 2;
    CHECK_FLAGS();
    DISPATCH();
}

    // ---- Concatenation and fused multiply-add --------------------------------------------------
L_CONCAT:
L_CONCAT_N: {
    const u32 n = *ip == OP_CONCAT ? 2 : ip[1];
    const u32 length = *ip == OP_CONCAT ? 1 : 2;
    Value items[CONCAT_N_MAX];
    const u32 count = n <= CONCAT_N_MAX ? n : CONCAT_N_MAX;
    // Deepest operand first; missing operands (an underflow) read as nil.
    for (u32 i = count; i > 0; i--) items[i - 1] = POP();
    Value r = concat_values(items, count, false);
    for (u32 i = 0; i < count; i++) release_value(items[i]);
    PUSH(r);
    ip += length;
    CHECK_FLAGS();
    DISPATCH();
}
L_ARITH_FMA_LLL: {
    const u8 dst = ip[1];
    const Value a = regs[ip[2]];
    const Value b = regs[ip[3]];
    const Value c = regs[ip[4]];
    if (TV_LIKELY(is_immediate_int(a) && is_immediate_int(b) && is_immediate_int(c))) {
        i64 r = i64(u64(immediate_int(a)) * u64(immediate_int(b)) + u64(immediate_int(c)));
        set_register(frame, regs, dst, new_int(r));
        NEXT(5);
    }
    // Integers too large for the immediate form wrap like MUL and ADD do.
    if (is_int(a) && is_int(b) && is_int(c)) {
        i64 r = i64(u64(int_of(a)) * u64(int_of(b)) + u64(int_of(c)));
        set_register(frame, regs, dst, new_int(r));
        ip += 5;
        CHECK_FLAGS();
        DISPATCH();
    }
    f64 x, y, z;
    if (number_as_f64(a, &x) && number_as_f64(b, &y) && number_as_f64(c, &z)) {
        // Two roundings: the product, then the sum. The addend is the sum's first operand: the
        // compiler fuses floats only from `c + a * b` (and `c += a * b`), so a sum of two NaNs
        // keeps c's, as the unfused code does.
        volatile f64 product = float_product(x, y);
        set_register(frame, regs, dst, new_float(float_sum(z, product)));
    } else {
        raise_error(ERR_TYPE_MISMATCH, RUNTIME_ERROR_MESSAGES[ERR_TYPE_MISMATCH]);
    }
    ip += 5;
    CHECK_FLAGS();
    DISPATCH();
}

    // ---- Calls ---------------------------------------------------------------------------------
    // The call logic lives in runtime/exec/call.cpp; the handler saves the position after the
    // instruction, runs it and acts on the step it gives.
#define CALL_STEP(length, expr)                                                    \
    {                                                                              \
        frame->ip = u32(ip + (length) - code);                                     \
        const CallStep step = (expr); /* reads the operands at ip */               \
        ip += (length);                                                            \
        if (TV_LIKELY(step == CallStep::ENTER)) {                                  \
            LOAD_FRAME();                                                          \
            TICK();                                                                \
            DISPATCH();                                                            \
        }                                                                          \
        if (step == CallStep::NEXT) DISPATCH();                                    \
        if (step == CallStep::RETURN) goto do_return;                              \
        goto call_check;                                                           \
    }
L_CALL:
    CALL_STEP(2, op_call(ip[1]))
L_CALL_TYPED:
    CALL_STEP(2, op_call_typed(ip[1]))
L_CALL_SELF: {
    // A function calling itself with every parameter given, its arguments on the stack and a
    // frame ready to use is entered here, as op_call_self would: the callee runs the chunk being
    // run, so only the frame and registers change. Anything else goes through op_call_self.
    const u32 argc = ip[1];
    const Value callee = frame->function;
    if (TV_LIKELY(is_function(callee) && argc <= operand_stack.depth)) {
        const FunctionRecord* rec = function_record(callee);
        const i32 count = fiber->frame_count;
        if (TV_LIKELY(argc == rec->arity && rec->chunk == chunk && u32(count) < fiber->frames_made)) {
            frame->ip = u32(ip + 2 - code);
            retain_value(callee);
            CallFrame* const callee_frame = fiber->frames[count];
            fiber->frame_count = count + 1;
            // push_frame_on's start of the frame, written out: with the helper inlined here the
            // compiler kept the loop's state differently and every call ran more instructions.
            callee_frame->chunk = chunk;
            callee_frame->ip = 0;
            callee_frame->function_name = nullptr;
            callee_frame->registers_in_use = u8(argc);
            callee_frame->function = callee;
            callee_frame->defining_class = 0;
            callee_frame->line = LINE_NONE;
            callee_frame->tail_return = 0;
            VarTable* const globals = rec->scope ? rec->scope : root_globals;
            callee_frame->globals = globals;
            current_globals = globals;
            const u32 depth = operand_stack.depth - argc;
            const Value* const args = stack + depth;
            Value* const callee_regs = callee_frame->registers;
            for (u32 i = 0; i < argc; i++) callee_regs[i] = args[i];
            operand_stack.depth = depth;
            frame = callee_frame;
            regs = callee_regs;
            ip = code;
            TICK();
            // The function entry form (XF_ENTRY) at ip 0 with its work kept in the chunk, and no
            // trace and no debugger hook: its work is done here and the run goes on after it,
            // as the form's kept path would. (After the tick: a slice that ends there leaves
            // the frame at ip 0, where the form runs again.)
            if (chunk->entry_at == code && !trace_enabled && debug_hook_enabled == 0) {
                frame->function_name = chunk->entry_name;
                frame->line = chunk->entry_line;
                ip += chunk->entry_length;
            }
            DISPATCH();
        }
    }
    CALL_STEP(2, op_call_self(ip[1]))
}
L_TAIL_SELF:
    CALL_STEP(2, op_tail_self(ip[1]))
L_TAIL_CALL:
    CALL_STEP(2, op_tail_call(ip[1]))
L_CALL_GLOBAL:
    CALL_STEP(4, op_call_global(consts[read_u16_le(ip + 1)], ip[3]))
L_CALL0_BUILTIN:
L_CALL1_BUILTIN:
L_CALL2_BUILTIN:
L_CALL3_BUILTIN:
L_CALL4_BUILTIN:
L_CALL5_BUILTIN:
    // One handler for the six: a handler each changed how the compiler kept the interpreter's
    // state in registers, and every other instruction paid for it.
    CALL_STEP(3, op_call_builtin(ip[1], ip[2], u32(*ip - OP_CALL0_BUILTIN)))
    // A local and the CALL1_BUILTIN after it, then nothing more (XF_LOCAL_CALL1), a store into a
    // local (XF_LOCAL_CALL1_SET) or a nil test and its JUMP_IF_FALSE (XF_LOCAL_CALL1_NIL): each
    // variant names the local and the length of its read (`la`) and the function that does the
    // call and what follows it; the shared part runs it. A result not dealt with there is on
    // the stack, and the instruction after the call runs as it would have. (One body calling
    // through a pointer, not one body per form: three copies changed how the compiler kept
    // the state of every other handler, which then ran up to 16% more instructions.)
#define XF_LOCAL_CALL1_FORMS(form, fn)                         \
    L_##form##_R:                                              \
    call_local = regs[ip[1]];                                  \
    call_la = 2;                                               \
    call_then = fn;                                            \
    goto xf_local_call1;                                       \
    L_##form##_0:                                              \
    L_##form##_1:                                              \
    L_##form##_2:                                              \
    L_##form##_3:                                              \
    call_local = regs[*ip - form - 1];                         \
    call_la = 1;                                               \
    call_then = fn;                                            \
    goto xf_local_call1;
    XF_LOCAL_CALL1_FORMS(XF_LOCAL_CALL1, op_call_builtin_local)
    XF_LOCAL_CALL1_FORMS(XF_LOCAL_CALL1_SET, op_call_builtin_local_into)
    XF_LOCAL_CALL1_FORMS(XF_LOCAL_CALL1_NIL, op_call_builtin_local_nil)
#undef XF_LOCAL_CALL1_FORMS
xf_local_call1: {
    // A native call ends with NEXT or CHECK, never with a frame to enter; a jump that the nil
    // form takes goes forward, and the LOOP that brings the run back ticks the slice.
    const u8* const after = ip + call_la + 3;
    frame->ip = u32(after - code);
    const i32 advance = call_then(ip[call_la + 1], ip[call_la + 2], call_local, frame, after);
    ip = after + (advance > 0 ? advance : 0);
    if (TV_LIKELY(advance >= 0)) DISPATCH();
    goto call_check;
}
L_PUSH_BUILTIN:
    op_push_builtin(ip[1], ip[2]);
    NEXT(3);
L_AWAIT:
    CALL_STEP(1, op_await())
#undef CALL_STEP
L_YIELD:
    // The run always ends here (FIBER_SWITCH), resuming after the instruction.
    ip += 1;
    frame->ip = u32(ip - code);
    op_yield();
    goto check_path;
call_check:
    // A call that raised or switched may have left a new frame on top: the check path works on
    // the top frame.
    if (fiber->frames[fiber->frame_count - 1] != frame) LOAD_FRAME();
    goto check_path;

    // ---- Returns -------------------------------------------------------------------------------
L_RETURN_NIL:
    PUSH(nil_value());
    ip += 1;
    goto do_return;
L_RETURN_L: {
    const u8 r = ip[1];
    Value v = regs[r];
    regs[r] = 0;  // the register's reference moves to the stack
    PUSH(v);
    ip += 2;
    goto do_return;
}
L_RETURN:
    ip += 1;
do_return:
    // The result is on top of the stack; ip is after the returning instruction.
    frame->ip = u32(ip - code);
    leave_top_frame(fiber, frame);
    if (!nested || fiber->frame_count >= entry_frames) {
        if (fiber->frame_count == 0) {
            fiber_finished(fiber, true);
            return;
        }
        LOAD_FRAME();
        TICK();
        DISPATCH();
    }
    // A nested run whose entry frame has returned: the result stays for the caller.
    current_globals = fiber->frame_count > 0 && fiber->frames[fiber->frame_count - 1]->globals
                          ? fiber->frames[fiber->frame_count - 1]->globals
                          : root_globals;
    return;
L_RETURN_NONE:
    // The end of a module body: always ends the run.
    frame->ip = u32(ip + 1 - code);
    leave_top_frame(fiber);
    if (fiber->frame_count > 0) {
        CallFrame* top = fiber->frames[fiber->frame_count - 1];
        current_globals = top->globals ? top->globals : root_globals;
        return;
    }
    current_globals = root_globals;
    if (!nested) fiber_finished(fiber, false);
    return;

    // ---- FILENAME ------------------------------------------------------------------------------
    // Every call of a function runs its FILENAME, and the name is nearly always the one the
    // chunk holds already: then nothing changes (no trace line is due either without
    // --trace) and the handler is done after an inline compare. Otherwise the full handler.
L_FILENAME_SAME: {
    const Value name = consts[read_u16_le(ip + 1)];
    const char* held = chunk->file_name;
    if (TV_LIKELY(held != nullptr && is_string(name) && !trace_enabled)) {
        // The same constant confirmed for this chunk before (a function calling itself, a
        // loop of calls): nothing to compare.
        const char* text = string_chars(name);
        if (TV_LIKELY(text == chunk->file_name_confirmed)) NEXT(3);
        if (holds_same_text(held, text, string_length(name))) {
            chunk->file_name_confirmed = text;
            NEXT(3);
        }
    }
    goto L_FILENAME;
}

    // ---- Data, element, literal, marker and try instructions; invocation, closures,
    // construction, fused arithmetic and the field forms on this ------------------------------
#include "runtime/exec/interp_data.inc"
#include "runtime/exec/interp_methods.inc"

    // ---- Internal forms of the private code copy ---------------------------------------------
#include "runtime/exec/interp_forms.inc"

    // ---- Bytes that are no opcode -----------------------------------------------------------------
L_ILLEGAL:
    // Cannot pass the validator; a run that meets one stops here.
    raise_error(ERR_ILLEGAL_INSTRUCTION, RUNTIME_ERROR_MESSAGES[ERR_ILLEGAL_INSTRUCTION]);
    frame->ip = u32(ip - code);
    return;

    // ---- Leaving the run -----------------------------------------------------------------------
slice_end:
    frame->ip = u32(ip - code);
    return;
check_path:
    frame->ip = u32(ip - code);
    if (fiber->flags & FIBER_RAISED) {
        if (unwind_to_handler(fiber, entry_frames, nested)) {
            LOAD_FRAME();
            DISPATCH();
        }
        return;
    }
    // FIBER_SWITCH: the flag stays set for the scheduler.
    return;

#undef PUSH
#undef PUSH_RETAINED
#undef POP
#undef DISPATCH
#undef NEXT
#undef CHECK_FLAGS
#undef TICK
#undef COMPARE_RESULT_AT
#undef PUSH_FLOAT_RESULT
#undef LOAD_FRAME
}

}  // namespace

void run_interpreter(bool nested) {
    FiberRecord* const fiber = current_fiber;
    if (fiber == nullptr || fiber->frames == nullptr || fiber->frame_count <= 0) return;
    // The outermost run on a fiber gives its operand stack the full --stack= size it may use
    // (a parked fiber keeps only what it holds). Until that run returns the stack does not
    // move, so the loop holds its base and capacity in locals.
    if (fiber->active_runs == 0 && operand_stack.owner == fiber && operand_stack.capacity < fiber->stack_limit)
        grow_operand_stack(fiber->stack_limit);
    RunCount run_count;
    fiber->active_runs++;
    interpret(nested);
    fiber->active_runs--;
}

}  // namespace tarvik

