// The interpreter loop: threaded dispatch through a table of label addresses, with the
// instruction pointer, the running frame, its registers and constants and the tick budget in
// locals. Handlers of the constant, stack, register, global, jump, loop, operator, comparison
// and return instructions are written here, and their common cases (immediate integers,
// registers, compare-and-jump, counted loops) run without calls and without allocating. The
// other handlers come from runtime/exec/interp_data.inc and runtime/exec/interp_methods.inc, included
// inside run_interpreter; calls and the fiber instructions act on the steps runtime/exec/call.cpp
// and runtime/sched/scheduler.cpp give.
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

#define TV_LIKELY(x) __builtin_expect(!!(x), 1)
#define TV_UNLIKELY(x) __builtin_expect(!!(x), 0)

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

// ---- Small value helpers ---------------------------------------------------------------------

// release_value with the release of a number cell done inline: a float or boxed int owns
// nothing and runs no destructor, so its cell goes straight back to the heap.
[[gnu::always_inline]] inline void drop_reference(Value v) {
    if (is_counted(v)) {
        HeapCell* c = as_cell(v);
        if (--c->ref_count == 0) {
            if (c->type == TYPE_FLOAT || c->type == TYPE_INT) {
                release_number_cell(c);
            } else {
                free_value(v);
            }
        }
    }
}

// The store rule of a register (store_register's, inline for the handlers): raises
// registers_in_use to index + 1 when lower; when the register already holds v the extra
// reference is dropped, else v moves in and the old content is released after the store.
[[gnu::always_inline]] inline void set_register(CallFrame* frame, Value* registers, u8 index, Value v) {
    if (frame->registers_in_use <= index) frame->registers_in_use = u8(index + 1);
    Value old = registers[index];
    if (old == v) {
        release_value(v);
        return;
    }
    registers[index] = v;
    drop_reference(old);
}

// A float cell that the operand stack alone owns (count 1, no flag but CELL_LIVE): nobody
// else can see it, so a result may be written into it, and a store may take it over, instead
// of making a new cell and releasing this one.
[[gnu::always_inline]] inline bool sole_float(Value v) {
    const HeapCell* c = as_cell(v);
    return c->type == TYPE_FLOAT && c->ref_count == 1 && c->flags == CELL_LIVE;
}

// The copy rule of stores: a boxed scalar cell is replaced by a copy; everything else is
// stored as it is (the check is inline, the copy is not). A float cell whose only owner is
// the popped reference is its own copy: copying it and dropping the original would leave
// an equal cell with the same single owner.
[[gnu::always_inline]] inline Value assign_form(Value v) {
    if (TV_UNLIKELY(is_boxed_scalar(v))) {
        if (sole_float(v)) return v;
        if (as_cell(v)->type == TYPE_FLOAT) {
            HeapCell* c = alloc_cell();
            c->type = TYPE_FLOAT;
            c->word = as_cell(v)->word;
            drop_reference(v);
            return cell_value(c);
        }
        return copy_for_assign(v);
    }
    return v;
}

// The store of a local variable (set_register of the assigned form). A float stored over a
// float cell that the register alone holds goes into that cell: the variable keeps its cell
// and the popped reference is dropped, so no cell is made and none is freed.
[[gnu::always_inline]] inline void store_local(CallFrame* frame, Value* registers, u8 index, Value v) {
    const Value old = registers[index];
    if (is_ptr(v) && is_ptr(old) && old != v && as_cell(v)->type == TYPE_FLOAT && sole_float(old) &&
        frame->registers_in_use > index) {
        as_cell(old)->word = as_cell(v)->word;
        drop_reference(v);
        return;
    }
    set_register(frame, registers, index, assign_form(v));
}

// new_float, inline for the handlers: a fresh TYPE_FLOAT cell holding d.
[[gnu::always_inline]] inline Value fresh_float(f64 d) {
    HeapCell* c = alloc_cell();
    c->type = TYPE_FLOAT;
    c->word = std::bit_cast<u64>(d);
    return cell_value(c);
}

// Operands of the inline float arithmetic: a float cell with a float cell or an immediate
// integer on either side (the numeric case of the general operator, converted the same way).
[[gnu::always_inline]] inline bool float_operands(Value a, Value b, f64* x, f64* y) {
    if (is_immediate_int(a)) {
        if (!is_float(b)) return false;
        *x = f64(immediate_int(a));
        *y = float_of(b);
        return true;
    }
    if (!is_float(a)) return false;
    *x = float_of(a);
    if (is_immediate_int(b)) {
        *y = f64(immediate_int(b));
        return true;
    }
    if (!is_float(b)) return false;
    *y = float_of(b);
    return true;
}

// The float result of a binary operator whose operands were popped: written into an operand
// cell that only the stack owned, else into a new cell; the operands' references are dropped.
[[gnu::always_inline]] inline Value float_result(Value a, Value b, f64 d) {
    const u64 bits = std::bit_cast<u64>(d);
    if (is_ptr(a) && sole_float(a)) {
        as_cell(a)->word = bits;
        drop_reference(b);
        return a;
    }
    if (is_ptr(b) && sole_float(b)) {
        as_cell(b)->word = bits;
        drop_reference(a);
        return b;
    }
    Value r = fresh_float(d);
    drop_reference(a);
    drop_reference(b);
    return r;
}

// ---- Float operands read straight from a register or an instruction's constant -------------
//
// `... GET_LOCAL r; ADD` (and SUB, MUL, DIV; and the same after IMM_F32) would push the operand,
// retaining it, only for the operator to pop both sides, compute and release them again. When
// the left side already on the stack and the right operand form a float operation (the case
// the operator handles inline), the result is computed here and left on the stack in place of
// the left side: written into its cell when only the stack holds that cell, else into a fresh
// cell. A DIV by zero and every other case take the ordinary path.
[[gnu::always_inline]] inline bool is_float_operator(u8 op) {
    static_assert(OP_SUB == OP_ADD + 1 && OP_MUL == OP_ADD + 2 && OP_DIV == OP_ADD + 3);
    return u8(op - OP_ADD) <= 3;
}
// ADD, SUB or MUL of two immediate integers, as the operator handlers compute them.
[[gnu::always_inline]] inline Value int_operator(u8 op, i64 x, i64 y) {
    return new_int(op == OP_ADD ? x + y : op == OP_SUB ? x - y : i64(u64(x) * u64(y)));
}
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
[[gnu::always_inline]] inline f64 float_difference(f64 x, f64 y) { return x - y; }
[[gnu::always_inline]] inline f64 apply_float_operator(u8 op, f64 x, f64 y) {
    return op == OP_MUL ? float_product(x, y) : op == OP_ADD ? float_sum(x, y) : op == OP_SUB ? x - y : x / y;
}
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
// Whether `old`, the value of a register or field, is a float cell that nothing holds but that
// place and the popped operands a and b: a result may then be written into it.
[[gnu::always_inline]] inline bool float_cell_held_only_by(Value old, Value a, Value b) {
    if (!is_ptr(old)) return false;
    const HeapCell* c = as_cell(old);
    return c->type == TYPE_FLOAT && c->flags == CELL_LIVE && c->ref_count == 1 + u32(a == old) + u32(b == old);
}

// The part of store_float_result past its usual case.
[[gnu::noinline]] void store_float_result_general(CallFrame* frame, Value* regs, u8 d, Value a, Value b, f64 x) {
    store_local(frame, regs, d, float_result(a, b, x));
}
// drop_reference of an operand of the inline float arithmetic (an immediate integer or a
// float cell): a float cell owns nothing, so its last release goes straight back to the heap.
[[gnu::always_inline]] inline void drop_number_operand(Value v) {
    if (!is_ptr(v)) return;
    HeapCell* c = as_cell(v);
    if (!(c->flags & CELL_STATIC) && --c->ref_count == 0) release_number_cell(c);
}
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

// ---- Field cache of named member access on an instance held in a register ------------------
//
// `p.x` on a local instance names its member by a string: without help every execution hashes
// its way through the class's member list. Each such instruction gets an entry here (direct
// mapped by its address) holding the class it last met, the name it asked for and the field's
// slot, valid for the member layout epoch it was filled in: anything that could change what a
// class and a name resolve to (a class linked, relinked or destroyed, a chunk and with it its
// constants freed) starts a new epoch, so a stale entry, a reused address or a colliding
// instruction can only miss, never misread. The code itself is not changed.
struct FieldCacheEntry {
    const u8* at;
    Value cls;
    Value name;
    u32 epoch;
    u32 slot;
};
constexpr u32 FIELD_CACHE_SIZE = 512;
FieldCacheEntry field_cache[FIELD_CACHE_SIZE];

[[gnu::always_inline]] inline FieldCacheEntry& field_cache_entry(const u8* at) {
    const u64 a = reinterpret_cast<u64>(at);
    return field_cache[(a ^ (a >> 9)) & (FIELD_CACHE_SIZE - 1)];
}

// The slot a declared field of the instance's class has, filling the entry; null when the
// member is not a field the instance has (the caller takes the general path).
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

// A cell's flags; CELL_FROZEN for anything that is not a cell (nothing to store into).
[[gnu::always_inline]] inline u32 cell_flags_or_frozen(Value v) {
    return is_ptr(v) ? as_cell(v)->flags : u32(CELL_FROZEN);
}

// The field of the instance in `target` that the instruction at `at` names, or null when the
// target is not an instance with such a field.
[[gnu::always_inline]] inline Value* instance_field_at(const u8* at, Value target, Value name) {
    if (!is_ptr(target)) return nullptr;
    const HeapCell* c = as_cell(target);
    if (c->type != TYPE_INSTANCE || c->payload == 0) return nullptr;
    InstanceRecord* rec = instance_record(target);
    FieldCacheEntry& e = field_cache_entry(at);
    const Value cls = rec->class_value;
    if (TV_LIKELY(e.at == at && e.cls == cls && e.name == name && e.epoch == member_layout_epoch &&
                  e.slot < rec->field_count))
        return &rec->fields[e.slot];
    return fill_field_cache(e, at, rec, name);
}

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
        return true;
    }
}

}  // namespace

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


// ---- The interpreter's copy of a chunk's code ----------------------------------------------
//
// The interpreter runs a private copy of each validated chunk's code: the same bytes at the
// same offsets, except that the opcode of some instruction starts is replaced by an internal
// form (opcodes above the last real one, which no file can hold) that does the work of that
// instruction and of the one or two after it at once. Every offset (frame ip, jump targets, try
// handlers, lines, traces, the debugger) is the same in both arrays; a jump into the middle of
// a group lands on the original bytes there and runs them one by one; an internal form whose
// operands are not of the kind it handles does what its first instruction does. Disassembly,
// stored files and the validator only ever see the chunk's own code.
enum InternalForm : u8 {
    // A local read then CALL1_BUILTIN, then IS_NIL or IS_NOT_NIL and JUMP_IF_FALSE: the
    // native's result is tested, not pushed. + 0 for GET_LOCAL r first, + 1 + n for GET_LOCALn
    // first (5 forms; the other local-first forms below count the same way).
    XF_LOCAL_CALL1_NIL = 186,
    // A local read, CALL1_BUILTIN, then SET_LOCAL d / SET_LOCAL0..3: the result goes into the
    // local (5 forms)
    XF_LOCAL_CALL1_SET = 191,
    // A local read, another local read, then ADD, SUB, MUL or DIV: 4 * the local variant + the
    // operator (20 forms, one per operator, so that each runs its own arithmetic without testing
    // which it is)
    XF_LOCALS_OP = 196,
    // A local read, then ADD, SUB, MUL or DIV: the stack top with the local (20 forms as above)
    XF_LOCAL_OP = 216,
    // ADD, SUB, MUL or DIV, then SET_LOCAL d / SET_LOCAL0..3: the result goes into the local
    XF_OP_SET = 236,  // + the operator
    // ADD, SUB, MUL or DIV, then SET_OBJ_L r k: the result goes into the field
    XF_OP_FIELD = 240,  // + the operator
    // A local read, then CALL1_BUILTIN: the local is the native's argument (5 forms)
    XF_LOCAL_CALL1 = 244,
    // FILENAME f, FUNCNAME n and the LINE markers after them: a function's entry
    XF_ENTRY = 249,
    // LINE a, LINE b: only b's line is kept (without a debugger hook)
    XF_LINE_LINE = 250,
    // A local read, then ARITH_IMM8 (5 forms)
    XF_LOCAL_IMM8 = 251,
    // LINE n, INC_LOCAL r, LOOP: the step at the end of a counted loop's body and the jump back
    XF_LINE_STEP_LOOP = 185,
    // LINE n and a whole statement of number arithmetic (see run_statement); the marker's
    // operand bytes hold the index of the statement's program
    XF_STATEMENT = 184,
    // An element read of an array in a register (GET_INDEX_LOCAL a or GET_ARR_LI a) with the
    // index on the stack, then what uses the element (see element_use_length)
    XF_ELEMENT_USE = 173,
    // A local read (GET_LOCAL r; GET_LOCAL0..3), an element read indexed by it, then what uses
    // the element, if anything
    XF_LOCAL_ELEMENT_R = 174,
    XF_LOCAL_ELEMENT_N = 175,
    // IMM8 c, a local read, then ADD, SUB or MUL, and another of them after it when there is
    // one: integer index arithmetic such as `base + 9 * i`
    XF_CONST_LOCAL_OP = 176,
    // GET_LOCAL a, IMM8 c, a local read, then two of ADD, SUB and MUL: `a + 9 * i`
    XF_LOCAL_CONST_LOCAL_OP = 177,
};
static_assert(OPCODE_COUNT <= XF_STATEMENT && XF_STATEMENT + 1 == XF_LINE_STEP_LOOP && XF_LINE_STEP_LOOP < XF_LOCAL_CALL1_NIL && XF_LOCAL_CALL1_NIL + 5 == XF_LOCAL_CALL1_SET &&
              XF_LOCAL_CALL1_SET + 5 == XF_LOCALS_OP && XF_LOCALS_OP + 20 == XF_LOCAL_OP && XF_LOCAL_OP + 20 == XF_OP_SET &&
              XF_OP_SET + 4 == XF_OP_FIELD && XF_OP_FIELD + 4 == XF_LOCAL_CALL1 && XF_LOCAL_CALL1 + 5 == XF_ENTRY &&
              XF_ENTRY + 1 == XF_LINE_LINE);

[[gnu::always_inline]] inline bool is_local_store(u8 op) {
    return op == OP_SET_LOCAL || u8(op - OP_SET_LOCAL0) <= 3;
}

[[gnu::always_inline]] inline bool is_local_read(u8 op) {
    return op == OP_GET_LOCAL || u8(op - OP_GET_LOCAL0) <= 3;
}
// The variant of a form for the local read that starts it.
[[gnu::always_inline]] inline u8 local_variant(u8 op) { return op == OP_GET_LOCAL ? 0 : u8(1 + op - OP_GET_LOCAL0); }

// ---- Whole statements of float arithmetic ----------------------------------------------------
//
// A line marker followed by arithmetic over locals, fields of instances held in locals and
// number constants, ending in a store into a local or such a field or in a comparison and its
// JUMP_IF_FALSE (`x = a * x * (1.0 - x)`, `b.vx = b.vx + dx * m`, `if (zr * zr + zi * zi > 4.0)`),
// runs as one statement form when its operations are float operations: the copy's marker
// becomes XF_STATEMENT with the index of the statement's program in the chunk's list in the
// marker's operand bytes, so the rest of the statement's bytes stay as they are. The program
// computes every intermediate result in machine registers (no temporary gets a cell, nothing
// goes through the operand stack) and stores only the result, into the target's own float cell
// when nothing else holds it. An integer read where the other operand of each operation it
// meets is a float converts as the operators convert. Anything else (an operand that is no
// float or immediate integer, an operation between two integers, a division by zero, a target
// that is not a plain register or a field the cache finds) is a miss: nothing has changed
// then, and the statement runs instruction by instruction after its marker, which gives every
// result and error as before. A statement that keeps missing gets its marker back.
//
// The steps of a program run threaded (each step's code jumps to the next one's).
// Operands of an operation: a value of the program (a field read or an operation's result), a
// constant, a local read in place, or the result of the operation just before (held in a
// register of the machine: every operation leaves its result there and in its value).
enum StatementOperand : u8 { SV, SC, SL, SA };
enum StatementStepKind : u8 {
    // ADD, SUB, MUL, DIV: kind = 16 * operator + 4 * (a's operand kind) + (b's)
    SO_BINARY_END = 64,
    SO_NEG_V = 64,
    SO_NEG_L,
    SO_NEG_A,
    SO_SQRT_V,        // Math.Sqrt of a value, a local or the last result
    SO_SQRT_L,
    SO_SQRT_A,
    SO_MOVE_L,        // a float local as it is (a statement `x = y` of two locals)
    SO_FIELD,         // value dst := the field of leaf a (its bit la)
    SO_LOCAL,         // value dst := register a (its bit la)
    SO_CONSTANT,      // value dst := constant a
    SO_STORE_LOCAL,   // register b := the last operation's result
    SO_STORE_FIELD,   // the field the SET_OBJ_L names := the last operation's result
    SO_BRANCH,        // compare values a and b, branch when false
    SO_KIND_COUNT,
};
// A step: dst := a op b (NEG: dst := -a); la and lb are the leaf bits of local operands.
struct StatementStep {
    u8 kind;
    u8 dst;
    u8 a;
    u8 b;
    u8 la;
    u8 lb;
    u16 unused;
};
// A field the program reads (each once) or stores, with the slot it last had: as the field
// cache's entry, valid for instances of `cls` while the member layout epoch is `epoch`.
struct StatementField {
    u8 reg;     // the register of the instance
    u8 unused;
    u16 name;   // the name constant
    u32 at;     // the GET_LOCAL_PROP's or SET_OBJ_L's offset (the field cache's key)
    Value cls;  // 0 until a slot is known
    u32 epoch;
    u32 slot;
};
constexpr u32 STATEMENT_MAX_CONSTANTS = 12;
constexpr u32 STATEMENT_MAX_LEAVES = 16;  // locals and fields read, a bit each
constexpr u32 STATEMENT_MAX_OPS = 24;
constexpr u32 STATEMENT_MAX_VALUES = STATEMENT_MAX_LEAVES + STATEMENT_MAX_OPS + 2;
constexpr u32 STATEMENT_MAX_STEPS = STATEMENT_MAX_VALUES + 1;
constexpr u32 STATEMENT_MISS_LIMIT = 32;  // misses before the marker is given back
struct StatementProgram {
    u32 at;            // the marker's offset
    u32 line;          // the marker's line
    u32 length;        // bytes from the marker to the instruction after the statement
    u32 target;        // a branch: bytes from the marker to the jump's target
    u32 misses;
    u32 int_consts;    // the constants that are integers (a bit each)
    u32 ints_checked;  // a set of leaves found integers that meet floats only (0: none)
    u8 compare;        // a branch: the comparison's opcode - EQUAL
    u8 chained;        // the next program's statement follows this one's (this one is no branch)
    StatementField store;  // a field store: the field
    const f64* constants;
    StatementField* fields;
    const StatementStep* steps;   // ends with a SO_STORE_* or SO_BRANCH step
};

namespace {

// Whether every operation of p is a float operation when the leaves in `int_leaves` (a bit
// each) are integers and the others floats: each has a float operand, so the integers convert
// as the operators convert them.
bool statement_floats_only(const StatementProgram* p, u32 int_leaves) {
    u64 is_float = 0;  // a bit per value
    const auto operand = [&](u32 kind, u32 index, u32 bit) {
        return kind == SC ? !(p->int_consts >> index & 1) : kind == SL ? !(int_leaves >> bit & 1)
                                                                       : bool(is_float >> index & 1);
    };
    for (const StatementStep* s = p->steps;; s++) {
        bool f;
        if (s->kind < SO_BINARY_END) {
            f = operand(s->kind % 16 / 4, s->a, s->la) || operand(s->kind % 4, s->b, s->lb);
        } else {
            switch (s->kind) {
            case SO_NEG_V:
            case SO_NEG_A: f = operand(SV, s->a, 0); break;
            case SO_SQRT_V:
            case SO_SQRT_L:
            case SO_SQRT_A: f = true; break;  // the native converts an integer
            case SO_MOVE_L: f = operand(SL, s->a, s->la); break;
            case SO_NEG_L:
            case SO_LOCAL:
            case SO_FIELD: f = operand(SL, s->a, s->la); break;
            case SO_CONSTANT: f = operand(SC, s->a, 0); break;
            case SO_BRANCH: return operand(SV, s->a, 0) || operand(SV, s->b, 0);
            default: return true;  // a store of an operation's result
            }
        }
        // A value read (field, local, constant) may be an integer: only operations must be floats.
        if (f) {
            is_float |= u64(1) << s->dst;
        } else if (s->kind < SO_FIELD) {
            return false;
        }
    }
}

// Whether built-in function `function` of module `module` is Math.Sqrt: a float from one number,
// no other effect (the square root of a negative number is NaN).
bool is_math_sqrt(u32 module, u32 function) {
    const NativeModule* m = builtin_module(module);
    const NativeEntry* e = builtin_entry(module, function);
    return m != nullptr && e != nullptr && native_entry_is_function(e) && m->names != nullptr &&
           strcmp(m->name, "Math") == 0 && strcmp(m->names[function], "Sqrt") == 0;
}

// Builds the program of the statement after the line marker at `at` into p, its constants,
// fields and steps appended to the lists (p's pointers hold offsets into them until the lists
// are placed); false, with the lists as they were, when it is not such a statement (or does no
// arithmetic at all, which the plain forms do well).
bool build_statement(const Chunk* c, u32 at, StatementProgram* p, std::vector<f64>& constants,
                     std::vector<StatementField>& fields, std::vector<StatementStep>& steps) {
    const u8* code = c->code;
    const u32 len = c->code_length;
    *p = StatementProgram{};
    p->at = at;
    p->line = read_u16_le(code + at + 1);
    // Until the counts are known an operand is a kind and an index.
    enum : u8 { V_CONST, V_LOCAL, V_FIELD, V_TEMP };
    struct Ref {
        u8 kind, index;
    };
    Ref stack[STATEMENT_MAX_OPS + 1];
    u32 depth = 0;
    f64 consts[STATEMENT_MAX_CONSTANTS];
    u32 const_count = 0, int_consts = 0;
    u8 local_regs[STATEMENT_MAX_LEAVES];
    StatementField field_list[STATEMENT_MAX_LEAVES];
    u32 local_count = 0, field_count = 0;
    struct PendingOp {
        u8 op;  // ADD, SUB, MUL, DIV as 0 .. 3; 4 NEG; 5 Math.Sqrt; 6 a local as it is
        Ref a, b;
    } pending[STATEMENT_MAX_OPS];
    u32 op_count = 0;
    u8 end_kind = 0, end_reg = 0;
    const auto push = [&](Ref r) {
        if (depth > STATEMENT_MAX_OPS) return false;
        stack[depth++] = r;
        return true;
    };
    const auto constant = [&](f64 v, bool is_int) {
        for (u32 k = 0; k < const_count; k++)
            if (std::bit_cast<u64>(consts[k]) == std::bit_cast<u64>(v) && bool(int_consts >> k & 1) == is_int)
                return push(Ref{V_CONST, u8(k)});
        if (const_count == STATEMENT_MAX_CONSTANTS) return false;
        consts[const_count] = v;
        if (is_int) int_consts |= 1u << const_count;
        return push(Ref{V_CONST, u8(const_count++)});
    };
    const auto operation = [&](u8 op, u32 operands) {
        if (depth < operands || op_count == STATEMENT_MAX_OPS) return false;
        PendingOp& o = pending[op_count];
        o.op = op;
        o.b = operands == 2 ? stack[--depth] : Ref{};
        o.a = stack[--depth];
        if (o.a.kind == V_CONST && (operands == 1 || o.b.kind == V_CONST)) return false;  // constants only
        return push(Ref{V_TEMP, u8(op_count++)});
    };
    u32 ip = at + 3;
    for (;;) {
        if (ip >= len) return false;
        const u32 n = instruction_length(code, len, ip);
        if (n == 0 || n > len - ip) return false;
        const u8 op = code[ip];
        if (depth == 1 && is_local_store(op)) {
            end_kind = SO_STORE_LOCAL;
            end_reg = op == OP_SET_LOCAL ? code[ip + 1] : u8(op - OP_SET_LOCAL0);
            ip += n;
            break;
        }
        if (depth == 1 && op == OP_SET_OBJ_L) {
            end_kind = SO_STORE_FIELD;
            p->store = StatementField{code[ip + 1], 0, read_u16_le(code + ip + 2), ip, 0, 0, 0};
            ip += n;
            break;
        }
        if (depth == 2 && op >= OP_EQUAL && op <= OP_GREATER_EQUAL && ip + 4 <= len &&
            code[ip + 1] == OP_JUMP_IF_FALSE) {
            end_kind = SO_BRANCH;
            p->compare = u8(op - OP_EQUAL);
            p->target = ip + 4 + read_u16_le(code + ip + 2) - at;
            ip += 4;
            break;
        }
        bool ok;
        if (is_local_read(op)) {
            const u8 r = op == OP_GET_LOCAL ? code[ip + 1] : u8(op - OP_GET_LOCAL0);
            u32 i = 0;
            while (i < local_count && local_regs[i] != r) i++;
            if (i == local_count) {
                if (local_count + field_count == STATEMENT_MAX_LEAVES) return false;
                local_regs[local_count++] = r;
            }
            ok = push(Ref{V_LOCAL, u8(i)});
        } else if (op == OP_GET_LOCAL_PROP) {
            const u8 r = code[ip + 1];
            const u16 name = read_u16_le(code + ip + 2);
            u32 i = 0;
            while (i < field_count && (field_list[i].reg != r || field_list[i].name != name)) i++;
            if (i == field_count) {
                if (local_count + field_count == STATEMENT_MAX_LEAVES) return false;
                field_list[field_count++] = StatementField{r, 0, name, ip, 0, 0, 0};
            }
            ok = push(Ref{V_FIELD, u8(i)});
        } else if (op == OP_IMM_F32) {
            float f;
            memcpy(&f, code + ip + 1, 4);
            ok = constant(f64(f), false);
        } else if (op == OP_IMM8 || op == OP_IMM16 || op == OP_IMM32 || op == OP_ONE || op == OP_NEG_ONE) {
            const i64 v = op == OP_IMM8    ? i64(int8_t(code[ip + 1]))
                          : op == OP_IMM16 ? i64(read_i16_le(code + ip + 1))
                          : op == OP_IMM32 ? i64(read_i32_le(code + ip + 1))
                          : op == OP_ONE   ? 1
                                           : -1;
            ok = constant(f64(v), true);  // exact: at most 32 bits
        } else if (op == OP_CONSTANT) {
            const u16 k = read_u16_le(code + ip + 1);
            if (k >= c->constant_count) return false;
            const Value v = c->constants[k];
            // An integer constant only where its double is exact.
            if (is_immediate_int(v) && immediate_int(v) >= -(i64(1) << 53) && immediate_int(v) <= (i64(1) << 53)) {
                ok = constant(f64(immediate_int(v)), true);
            } else if (is_float(v)) {
                ok = constant(float_of(v), false);
            } else {
                return false;
            }
        } else if (is_float_operator(op)) {
            ok = operation(u8(op - OP_ADD), 2);
        } else if (op == OP_NEG) {
            ok = operation(4, 1);
        } else if (op == OP_CALL1_BUILTIN && is_math_sqrt(code[ip + 1], code[ip + 2])) {
            ok = operation(5, 1);
        } else if (op == OP_ARITH_IMM8 && code[ip + 1] <= ARITH_DIV) {
            // pop v; push v op imm: the constant, then the operator
            ok = constant(f64(int8_t(code[ip + 2])), true) && operation(code[ip + 1], 2);
        } else {
            return false;
        }
        if (!ok) return false;
        ip += n;
    }
    if (op_count == 0) {
        // `x = y` of two float locals continues a chain; anything else without arithmetic is
        // left to the plain forms.
        if (end_kind != SO_STORE_LOCAL || stack[0].kind != V_LOCAL) return false;
        pending[op_count++] = PendingOp{6, stack[0], Ref{}};
        stack[0] = Ref{V_TEMP, 0};
    }
    // Values: the fields, the operations' results, the branch operands that are no results.
    // Leaf bits: the locals, then the fields.
    const u32 temp_base = field_count;
    u32 value_count = temp_base + op_count;
    StatementStep built[STATEMENT_MAX_STEPS];
    u32 count = 0;
    for (u32 i = 0; i < field_count; i++)
        built[count++] = StatementStep{SO_FIELD, u8(i), u8(i), 0, u8(local_count + i), 0, 0};
    // An operand's kind, index and leaf bit, for a step after operation `last`'s (-1: none).
    const auto operand = [&](Ref r, i32 last, u8* index, u8* bit) -> u8 {
        switch (r.kind) {
        case V_CONST: *index = r.index; return SC;
        case V_LOCAL: *index = local_regs[r.index]; *bit = r.index; return SL;
        case V_FIELD: *index = r.index; return SV;
        default: *index = u8(temp_base + r.index); return i32(r.index) == last ? SA : SV;
        }
    };
    for (u32 k = 0; k < op_count; k++) {
        const PendingOp& o = pending[k];
        StatementStep s{0, u8(temp_base + k), 0, 0, 0, 0, 0};
        const u8 ka = operand(o.a, i32(k) - 1, &s.a, &s.la);
        if (o.op == 4) {
            s.kind = ka == SL ? SO_NEG_L : ka == SA ? SO_NEG_A : SO_NEG_V;
        } else if (o.op == 5) {
            s.kind = ka == SL ? SO_SQRT_L : ka == SA ? SO_SQRT_A : SO_SQRT_V;
        } else if (o.op == 6) {
            s.kind = SO_MOVE_L;
        } else {
            const u8 kb = operand(o.b, i32(k) - 1, &s.b, &s.lb);
            s.kind = u8(16 * o.op + 4 * ka + kb);
        }
        built[count++] = s;
    }
    if (end_kind == SO_BRANCH) {
        // The compared sides as values.
        u8 sides[2];
        for (u32 i = 0; i < 2; i++) {
            StatementStep s{0, 0, 0, 0, 0, 0, 0};
            const u8 kind = operand(stack[i], -1, &s.a, &s.la);
            if (kind == SV) {
                sides[i] = s.a;
                continue;
            }
            s.kind = kind == SC ? SO_CONSTANT : SO_LOCAL;
            s.dst = sides[i] = u8(value_count++);
            built[count++] = s;
        }
        built[count++] = StatementStep{SO_BRANCH, 0, sides[0], sides[1], 0, 0, 0};
    } else {
        // The stored value is the last operation's result (each operation pushes one).
        built[count++] = StatementStep{end_kind, 0, u8(temp_base + op_count - 1), end_reg, 0, 0, 0};
    }
    if (value_count > 64) return false;
    p->length = ip - at;
    p->int_consts = int_consts;
    // With every leaf a float each operation must be a float one (two integer constants
    // meeting are not).
    p->steps = built;
    p->constants = consts;
    if (!statement_floats_only(p, 0)) return false;
    p->constants = reinterpret_cast<const f64*>(constants.size());
    p->fields = reinterpret_cast<StatementField*>(fields.size());
    p->steps = reinterpret_cast<const StatementStep*>(steps.size());
    constants.insert(constants.end(), consts, consts + const_count);
    fields.insert(fields.end(), field_list, field_list + field_count);
    steps.insert(steps.end(), built, built + count);
    return true;
}

// -x as NEG computes it: the sign bit flipped (NaNs included).
[[gnu::always_inline]] inline f64 statement_negated(f64 x) {
    return std::bit_cast<f64>(std::bit_cast<u64>(x) ^ (u64(1) << 63));
}

// The float r into a place (a register or field) that holds `old`: into old's cell when that
// cell is a float nothing else holds, else into a fresh cell. Gives the value the place must
// take (old itself when written in place).
[[gnu::always_inline]] inline Value statement_result(f64 r, Value old) {
    if (is_ptr(old) && sole_float(old)) {
        as_cell(old)->word = std::bit_cast<u64>(r);
        return old;
    }
    return fresh_float(r);
}

// The field f names of the instance in `target` by the field cache's rules (null when the
// target is no instance with that field), remembering its slot in f when the cache has it.
[[gnu::noinline]] Value* statement_field_slow(StatementField& f, Value target, const Value* consts, const u8* code) {
    const u8* at = code + f.at;
    Value* place = instance_field_at(at, target, consts[f.name]);
    if (place == nullptr) return nullptr;
    const FieldCacheEntry& e = field_cache_entry(at);
    if (e.at == at && e.cls == instance_record(target)->class_value && e.epoch == member_layout_epoch) {
        f.cls = e.cls;
        f.epoch = e.epoch;
        f.slot = e.slot;
    }
    return place;
}

// The field f names of the instance in `target`: by the slot f remembers when the instance's
// class and the layout epoch are still those it was found for.
[[gnu::always_inline]] inline Value* statement_field(StatementField& f, Value target, const Value* consts,
                                                     const u8* code) {
    if (TV_LIKELY(is_ptr(target))) {
        const HeapCell* t = as_cell(target);
        if (TV_LIKELY(t->type == TYPE_INSTANCE && t->payload != 0)) {
            InstanceRecord* rec = instance_record(target);
            if (TV_LIKELY(rec->class_value == f.cls && f.epoch == member_layout_epoch && f.slot < rec->field_count))
                return &rec->fields[f.slot];
        }
    }
    return statement_field_slow(f, target, consts, code);
}

}  // namespace

// What run_statement did: STATEMENT_MISSED when the first statement missed (nothing changed),
// else where the run goes on, in bytes from the first statement's marker, with
// STATEMENT_JUMPED set when a statement's branch was taken.
constexpr u32 STATEMENT_MISSED = 0;
constexpr u32 STATEMENT_JUMPED = u32(1) << 31;

// Runs the statement program p of `chunk` (whose private copy is `code`), and the statements
// chained after it while each is done (the frame's line is each one's as it runs). A statement
// after the first that misses is left to its own instructions: the run goes on right after its
// marker.
[[gnu::noinline]] __attribute__((optimize("no-crossjumping"))) u32 run_statement(
    StatementProgram* p, Chunk* chunk, CallFrame* frame, Value* regs, const Value* consts, const u8* code) {
    f64 v[STATEMENT_MAX_VALUES];
    f64 acc = 0.0;     // the last operation's result
    u32 ints = 0;      // the leaves read as integers
    u32 offset = 0;    // from the first statement's marker to p's
    bool released = false;  // a store released something that is no float
    const f64* c = p->constants;
    const StatementStep* step = p->steps;
#define STATEMENT_NEXT()            \
    do {                            \
        step++;                     \
        goto* labels[step->kind];   \
    } while (0)
    // An operand into x: a value, a constant, a local read in place (a float, or an immediate
    // integer converted, its leaf bit noted), the last result.
#define OPERAND_V(x, index, bit) x = v[index];
#define OPERAND_C(x, index, bit) x = c[index];
#define OPERAND_A(x, index, bit) x = acc;
#define OPERAND_L(x, index, bit)                                           \
    {                                                                      \
        const Value local_ = regs[index];                                  \
        if (TV_LIKELY(is_ptr(local_) && as_cell(local_)->type == TYPE_FLOAT)) { \
            x = std::bit_cast<f64>(as_cell(local_)->word);                 \
        } else if (is_immediate_int(local_)) {                             \
            x = f64(immediate_int(local_));                                \
            ints |= 1u << (bit);                                           \
        } else {                                                           \
            goto miss;                                                     \
        }                                                                  \
    }
#define STATEMENT_ADD(x, y) acc = float_sum(x, y);
#define STATEMENT_SUB(x, y) acc = (x) - (y);
#define STATEMENT_MUL(x, y) acc = float_product(x, y);
#define STATEMENT_DIV(x, y)       \
    if ((y) == 0.0) goto miss;    \
    acc = (x) / (y);
#define STATEMENT_BINARY(label, OPERATOR, A, B)                       \
    label : {                                                         \
        f64 x, y;                                                     \
        A(x, step->a, step->la)                                       \
        B(y, step->b, step->lb)                                       \
        OPERATOR(x, y)                                                \
        v[step->dst] = acc;                                           \
        STATEMENT_NEXT();                                             \
    }
#define STATEMENT_OPERAND_B(name, OPERATOR, A, first)                \
    STATEMENT_BINARY(name##_##first##v, OPERATOR, A, OPERAND_V)     \
    STATEMENT_BINARY(name##_##first##c, OPERATOR, A, OPERAND_C)     \
    STATEMENT_BINARY(name##_##first##l, OPERATOR, A, OPERAND_L)     \
    STATEMENT_BINARY(name##_##first##a, OPERATOR, A, OPERAND_A)
#define STATEMENT_OPERATOR(name, OPERATOR)                      \
    STATEMENT_OPERAND_B(name, OPERATOR, OPERAND_V, v)           \
    STATEMENT_OPERAND_B(name, OPERATOR, OPERAND_C, c)           \
    STATEMENT_OPERAND_B(name, OPERATOR, OPERAND_L, l)           \
    STATEMENT_OPERAND_B(name, OPERATOR, OPERAND_A, a)
#define STATEMENT_LABELS_A(name, first) \
    &&name##_##first##v, &&name##_##first##c, &&name##_##first##l, &&name##_##first##a
#define STATEMENT_LABELS(name) STATEMENT_LABELS_A(name, v), STATEMENT_LABELS_A(name, c), \
                               STATEMENT_LABELS_A(name, l), STATEMENT_LABELS_A(name, a)
    static const void* const labels[] = {
        STATEMENT_LABELS(add), STATEMENT_LABELS(sub), STATEMENT_LABELS(mul), STATEMENT_LABELS(div),
        &&neg_v, &&neg_l, &&neg_a, &&sqrt_v, &&sqrt_l, &&sqrt_a, &&move_l, &&field, &&local, &&constant, &&store_local, &&store_field, &&branch,
    };
    static_assert(sizeof(labels) / sizeof(labels[0]) == SO_KIND_COUNT);
    goto* labels[step->kind];
    STATEMENT_OPERATOR(add, STATEMENT_ADD)
    STATEMENT_OPERATOR(sub, STATEMENT_SUB)
    STATEMENT_OPERATOR(mul, STATEMENT_MUL)
    STATEMENT_OPERATOR(div, STATEMENT_DIV)
    // NEG and Math.Sqrt of a value, the last result or a local.
#define STATEMENT_UNARY(name, F)                  \
    name##_v:                                     \
        acc = F(v[step->a]);                      \
        v[step->dst] = acc;                       \
        STATEMENT_NEXT();                         \
    name##_a:                                     \
        acc = F(acc);                             \
        v[step->dst] = acc;                       \
        STATEMENT_NEXT();                         \
    name##_l : {                                  \
        f64 x;                                    \
        OPERAND_L(x, step->a, step->la)           \
        acc = F(x);                               \
        v[step->dst] = acc;                       \
        STATEMENT_NEXT();                         \
    }
    STATEMENT_UNARY(neg, statement_negated)
    STATEMENT_UNARY(sqrt, std::sqrt)
#undef STATEMENT_UNARY
move_l: {
    OPERAND_L(acc, step->a, step->la)
    v[step->dst] = acc;
    STATEMENT_NEXT();
}
local: {
    f64 x;
    OPERAND_L(x, step->a, step->la)
    v[step->dst] = x;
    STATEMENT_NEXT();
}
constant:
    v[step->dst] = c[step->a];
    STATEMENT_NEXT();
field: {
    StatementField& f = p->fields[step->a];
    const Value* place = statement_field(f, regs[f.reg], consts, code);
    if (place == nullptr) goto miss;
    const Value x = *place;
    if (TV_LIKELY(is_ptr(x) && as_cell(x)->type == TYPE_FLOAT)) {
        v[step->dst] = std::bit_cast<f64>(as_cell(x)->word);
        STATEMENT_NEXT();
    }
    if (!is_immediate_int(x)) goto miss;
    v[step->dst] = f64(immediate_int(x));
    ints |= 1u << step->la;
    STATEMENT_NEXT();
}
#undef STATEMENT_NEXT
#undef STATEMENT_OPERATOR
#undef STATEMENT_OPERAND_B
#undef STATEMENT_LABELS
#undef STATEMENT_LABELS_A
#undef STATEMENT_BINARY
#undef STATEMENT_ADD
#undef STATEMENT_SUB
#undef STATEMENT_MUL
#undef STATEMENT_DIV
#undef OPERAND_V
#undef OPERAND_C
#undef OPERAND_L
#undef OPERAND_A
    // The ends: nothing has changed before them, so the integers read are checked here.
#define CHECK_INTS()                                                                    \
    if (TV_UNLIKELY(ints != 0) && ints != p->ints_checked) {                            \
        if (!statement_floats_only(p, ints)) goto miss;                                 \
        p->ints_checked = ints;                                                         \
    }
    // A value released by a store that is no float (its last release may run a destructor,
    // which may raise) ends the chain: the run goes on after this statement.
#define RELEASED_ENDS_CHAIN(old)                                                \
    if (TV_UNLIKELY(is_ptr(old) && as_cell(old)->type != TYPE_FLOAT)) released = true;
store_local: {
    CHECK_INTS()
    const u8 d = step->b;
    const Value old = regs[d];
    if (TV_LIKELY(frame->registers_in_use > d)) {
        const Value nv = statement_result(acc, old);
        if (nv != old) {
            regs[d] = nv;
            RELEASED_ENDS_CHAIN(old)
            drop_reference(old);
        }
    } else {
        RELEASED_ENDS_CHAIN(old)
        set_register(frame, regs, d, fresh_float(acc));
    }
    goto done;
}
store_field: {
    CHECK_INTS()
    const Value target = regs[p->store.reg];
    if (cell_flags_or_frozen(target) & CELL_FROZEN) goto miss;
    Value* place = statement_field(p->store, target, consts, code);
    if (place == nullptr) goto miss;
    frame->ip = p->store.at;
    const Value old = *place;
    const Value nv = statement_result(acc, old);
    if (nv != old) {
        *place = nv;
        RELEASED_ENDS_CHAIN(old)
        release_value(old);
    }
    goto done;
}
#undef RELEASED_ENDS_CHAIN
branch: {
    CHECK_INTS()
    const f64 x = v[step->a], y = v[step->b];
    bool r;
    switch (p->compare + OP_EQUAL) {
    case OP_EQUAL: r = x == y; break;
    case OP_NOT_EQUAL: r = x != y; break;
    case OP_LESS: r = x < y; break;
    case OP_LESS_EQUAL: r = x <= y; break;
    case OP_GREATER: r = x > y; break;
    default: r = x >= y; break;
    }
    return r ? offset + p->length : (offset + p->target) | STATEMENT_JUMPED;
}
#undef CHECK_INTS
done:
    offset += p->length;
    if (!p->chained || TV_UNLIKELY(released)) return offset;
    p++;
    frame->line = p->line;
    ints = 0;
    c = p->constants;
    step = p->steps;
    goto* labels[step->kind];
miss:
    if (++p->misses >= STATEMENT_MISS_LIMIT) {
        // Given back: the statement's marker, and the chain into it.
        memcpy(chunk->run_code + p->at, chunk->code + p->at, 3);
        if (p != chunk->run_statements && (p - 1)->chained) (p - 1)->chained = 0;
    }
    return offset == 0 ? STATEMENT_MISSED : offset + 3;
}

// The length of what the element forms take over after an element read at `at` - 2: a
// JUMP_IF_FALSE or JUMP_IF_TRUE (the element's truth), a store into a local, a store into an
// array element (SET_ARR_LL), or a comparison with a local or an IMM8 constant, with the
// JUMP_IF_FALSE or JUMP_IF_TRUE after it when there is one; 0 for anything else.
u32 element_use_length(const u8* code, u32 len, u32 at) {
    if (at >= len) return 0;
    const u8 op = code[at];
    const u32 n = instruction_length(code, len, at);
    if (n == 0 || n > len - at) return 0;
    if (op == OP_JUMP_IF_FALSE || op == OP_JUMP_IF_TRUE || is_local_store(op) || op == OP_SET_ARR_LL) return n;
    if (is_local_read(op) || op == OP_IMM8) {
        const u32 cmp = at + n;
        if (cmp >= len || u8(code[cmp] - OP_EQUAL) > u8(OP_GREATER_EQUAL - OP_EQUAL)) return 0;
        const u32 jump = cmp + 1;
        if (jump + 3 <= len && (code[jump] == OP_JUMP_IF_FALSE || code[jump] == OP_JUMP_IF_TRUE)) return n + 4;
        return n + 1;
    }
    return 0;
}

// Makes the chunk's copy; the chunk's own code when it cannot (not validated, no memory).
[[gnu::noinline]] const u8* build_run_code(Chunk* c) {
    const u8* code = c->code;
    const u32 len = c->code_length;
    if (c->run_code != nullptr || !c->validated || code == nullptr || len == 0) return code;
    u8* copy = static_cast<u8*>(malloc(len));
    if (copy == nullptr) return code;
    memcpy(copy, code, len);
    std::vector<StatementProgram> statements;
    std::vector<f64> statement_constants;
    std::vector<StatementField> statement_fields;
    std::vector<StatementStep> statement_steps;
    StatementProgram program;
    // A statement form for the marker at `at` when what follows it is such a statement.
    const auto statement_at = [&](u32 at) {
        if (statements.size() > 0xFFFF ||
            !build_statement(c, at, &program, statement_constants, statement_fields, statement_steps))
            return false;
        copy[at] = XF_STATEMENT;
        copy[at + 1] = u8(statements.size());
        copy[at + 2] = u8(statements.size() >> 8);
        statements.push_back(program);
        return true;
    };
    for (u32 ip = 0; ip < len;) {
        const u32 n = instruction_length(code, len, ip);
        if (n == 0 || n > len - ip) break;
        const u8 op = code[ip];
        const u32 next = ip + n;
        if (op == OP_LINE && next < len) {
            // The statement after a marker; after two markers the second one leads it.
            if (statement_at(ip)) {
                ip = next;
                continue;
            }
            if (code[next] == OP_LINE && next + 3 < len && statement_at(next)) {
                ip = next + 3;
                continue;
            }
        }
        if (is_local_read(op) && next < len) {
            const u8 second = code[next];
            if (is_float_operator(second)) {
                copy[ip] = u8(XF_LOCAL_OP + 4 * local_variant(op) + (second - OP_ADD));
                ip = next + 1;
                continue;
            }
            if (second == OP_CALL1_BUILTIN && next + 3 <= len) {
                const u32 store = next + 3;
                if (store < len && is_local_store(code[store]) &&
                    store + instruction_length(code, len, store) <= len) {
                    copy[ip] = u8(XF_LOCAL_CALL1_SET + local_variant(op));
                    ip = store + instruction_length(code, len, store);
                    continue;
                }
                if (store + 4 <= len && (code[store] == OP_IS_NIL || code[store] == OP_IS_NOT_NIL) &&
                    code[store + 1] == OP_JUMP_IF_FALSE) {
                    copy[ip] = u8(XF_LOCAL_CALL1_NIL + local_variant(op));
                    ip = store + 4;
                    continue;
                }
                copy[ip] = u8(XF_LOCAL_CALL1 + local_variant(op));
                ip = store;
                continue;
            }
            if (second == OP_ARITH_IMM8 && next + 3 <= len && code[next + 1] <= ARITH_MOD) {
                copy[ip] = u8(XF_LOCAL_IMM8 + local_variant(op));
                ip = next + 3;
                continue;
            }
            if ((second == OP_GET_INDEX_LOCAL || second == OP_GET_ARR_LI) && next + 2 <= len) {
                copy[ip] = op == OP_GET_LOCAL ? XF_LOCAL_ELEMENT_R : XF_LOCAL_ELEMENT_N;
                ip = next + 2 + element_use_length(code, len, next + 2);
                continue;
            }
            if (op == OP_GET_LOCAL && second == OP_IMM8 && next + 2 < len && is_local_read(code[next + 2])) {
                const u32 third = next + 2 + instruction_length(code, len, next + 2);
                if (third + 1 < len && u8(code[third] - OP_ADD) <= ARITH_MUL &&
                    u8(code[third + 1] - OP_ADD) <= ARITH_MUL) {
                    copy[ip] = XF_LOCAL_CONST_LOCAL_OP;
                    ip = third + 2;
                    continue;
                }
            }
            if (is_local_read(second)) {
                const u32 third = next + instruction_length(code, len, next);
                if (third < len && is_float_operator(code[third])) {
                    copy[ip] = u8(XF_LOCALS_OP + 4 * local_variant(op) + (code[third] - OP_ADD));
                    ip = third + 1;
                    continue;
                }
            }
        }
        if (op == OP_GET_INDEX_LOCAL || op == OP_GET_ARR_LI) {
            if (const u32 use = element_use_length(code, len, next)) {
                copy[ip] = XF_ELEMENT_USE;
                ip = next + use;
                continue;
            }
        }
        if (op == OP_IMM8 && next < len && is_local_read(code[next])) {
            const u32 third = next + instruction_length(code, len, next);
            if (third < len && u8(code[third] - OP_ADD) <= ARITH_MUL) {
                u32 end = third + 1;
                if (end < len && u8(code[end] - OP_ADD) <= ARITH_MUL) end++;
                copy[ip] = XF_CONST_LOCAL_OP;
                ip = end;
                continue;
            }
        }
        if (is_float_operator(op) && next + 4 <= len && code[next] == OP_SET_OBJ_L) {
            copy[ip] = u8(XF_OP_FIELD + (op - OP_ADD));
            ip = next + 4;
            continue;
        }
        if (is_float_operator(op) && next < len && is_local_store(code[next]) &&
            next + instruction_length(code, len, next) < len) {
            copy[ip] = u8(XF_OP_SET + (op - OP_ADD));
            ip = next + instruction_length(code, len, next);
            continue;
        }
        // IMM_F32 looks at the instructions after it itself (a local and an operator).
        if (op == OP_IMM_F32 && next < len && is_local_read(code[next])) {
            ip = next + instruction_length(code, len, next);
            continue;
        }
        if (op == OP_FILENAME && next + 3 <= len && code[next] == OP_FUNCNAME) {
            copy[ip] = XF_ENTRY;
            ip = next + 3;
            while (ip + 3 <= len && code[ip] == OP_LINE) ip += 3;  // the form runs them itself
            continue;
        }
        if (op == OP_LINE && next + 5 <= len && code[next] == OP_INC_LOCAL && code[next + 2] == OP_LOOP) {
            copy[ip] = XF_LINE_STEP_LOOP;
            ip = next + 5;
            continue;
        }
        if (op == OP_LINE && next + 3 <= len && code[next] == OP_LINE) {
            copy[ip] = XF_LINE_LINE;
            ip = next + 3;
            continue;
        }
        ip = next;
    }
    if (!statements.empty()) {
        // One block: the programs, their constants, fields and steps.
        const size_t head = statements.size() * sizeof(StatementProgram);
        const size_t constants_bytes = statement_constants.size() * sizeof(f64);
        const size_t fields_bytes = statement_fields.size() * sizeof(StatementField);
        auto* block = static_cast<u8*>(malloc(head + constants_bytes + fields_bytes +
                                              statement_steps.size() * sizeof(StatementStep)));
        if (block == nullptr) {
            // No statement forms then: their markers go back to the copy.
            for (const StatementProgram& p : statements) memcpy(copy + p.at, code + p.at, 3);
        } else {
            auto* programs = reinterpret_cast<StatementProgram*>(block);
            auto* constants = reinterpret_cast<f64*>(block + head);
            auto* fields = reinterpret_cast<StatementField*>(block + head + constants_bytes);
            auto* steps = reinterpret_cast<StatementStep*>(block + head + constants_bytes + fields_bytes);
            if (constants_bytes != 0) memcpy(constants, statement_constants.data(), constants_bytes);
            if (fields_bytes != 0) memcpy(fields, statement_fields.data(), fields_bytes);
            memcpy(steps, statement_steps.data(), statement_steps.size() * sizeof(StatementStep));
            for (size_t i = 0; i < statements.size(); i++) {
                programs[i] = statements[i];
                // Statements one after the other run in one call.
                // (A branch, whose target is set, ends a chain.)
                programs[i].chained = i + 1 < statements.size() && statements[i].target == 0 &&
                                      statements[i].at + statements[i].length == statements[i + 1].at;
                programs[i].constants = constants + reinterpret_cast<uintptr_t>(statements[i].constants);
                programs[i].fields = fields + reinterpret_cast<uintptr_t>(statements[i].fields);
                programs[i].steps = steps + reinterpret_cast<uintptr_t>(statements[i].steps);
            }
            c->run_statements = programs;
            c->run_statement_count = u32(statements.size());
        }
    }
    c->run_code = copy;
    c->run_current = copy;
    return copy;
}

// The stack top as the left operand of `op` whose right operand is the float r: `ok` when the
// top is an immediate integer or a float cell (`x` its value) and the operation is not a
// division by zero, the cases the inline forms compute.
struct TopOperand {
    Value a;
    f64 x;
    bool ok;
};
[[gnu::always_inline]] inline TopOperand top_operand_for(u8 op, f64 r) {
    if (operand_stack.depth == 0) return {0, 0.0, false};
    const Value a = operand_stack.base[operand_stack.depth - 1];
    if (op == OP_DIV && r == 0.0) return {a, 0.0, false};
    if (is_immediate_int(a)) return {a, f64(immediate_int(a)), true};
    if (is_float(a)) return {a, float_of(a), true};
    return {a, 0.0, false};
}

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

// The number result of an operator on the popped references a and b stored into the field a
// SET_OBJ_L at `at` names, as the operator and SET_OBJ_L leave things: a float goes into the
// field's own cell when nothing but the field and these operands holds it. `int_result` is the
// integer result when both operands were immediate integers, else 0 and `x` the float result.
// False, with nothing changed, when the target is frozen or not an instance with that field.
[[gnu::noinline]] bool store_into_field_general(const u8* at, Value* regs, const Value* consts, Value a, Value b,
                                                Value int_result, f64 x) {
    const Value target = regs[at[1]];
    if (cell_flags_or_frozen(target) & CELL_FROZEN) return false;
    Value* field = instance_field_at(at, target, consts[read_u16_le(at + 2)]);
    if (field == nullptr) return false;
    const Value old = *field;
    if (int_result != 0) {
        *field = int_result;
        release_value(old);
        return true;
    }
    if (float_cell_held_only_by(old, a, b)) {
        HeapCell* c = as_cell(old);
        c->word = std::bit_cast<u64>(x);
        c->ref_count = 1;  // the references among a and b that are the field's own, dropped
        if (a != old) drop_number_operand(a);
        if (b != old) drop_number_operand(b);
        return true;
    }
    *field = float_result(a, b, x);
    release_value(old);
    return true;
}

// The float x into the cell `c` of a field or local that nothing holds but that place and the
// popped operands a and b, when each operand that is not c is an immediate or a float cell
// held by nothing but that reference (dropped into the number cache, which has room). False,
// with nothing changed, otherwise.
[[gnu::always_inline]] inline bool store_float_in_place(HeapCell* c, Value a, Value b, f64 x) {
    constexpr u64 SOLE = (u64(1) << 32) | CELL_LIVE;  // flags CELL_LIVE alone, one reference
    u64 flags_and_refs;
    memcpy(&flags_and_refs, c, sizeof flags_and_refs);
    if (c->type != TYPE_FLOAT || u32(flags_and_refs) != CELL_LIVE) return false;
    const Value own = cell_value(c);
    u32 refs = 1;
    HeapCell* drop_a = nullptr;
    HeapCell* drop_b = nullptr;
    if (a == own) {
        refs++;
    } else if (is_ptr(a)) {
        drop_a = as_cell(a);
    }
    if (b == own) {
        refs++;
    } else if (is_ptr(b)) {
        drop_b = as_cell(b);
    }
    if (u32(flags_and_refs >> 32) != refs) return false;
    u64 word;
    if (drop_a != nullptr && (memcpy(&word, drop_a, sizeof word), word != SOLE)) return false;
    if (drop_b != nullptr && (memcpy(&word, drop_b, sizeof word), word != SOLE)) return false;
    NumberCellCache& k = number_cell_cache;
    if (k.count + 2 > k.limit) return false;
    c->word = std::bit_cast<u64>(x);
    c->ref_count = 1;  // the references among a and b that are the place's own, dropped
    if (drop_a != nullptr) {
        drop_a->ref_count = 0;
        cache_number_cell(drop_a);
    }
    if (drop_b != nullptr) {
        drop_b->ref_count = 0;
        cache_number_cell(drop_b);
    }
    return true;
}

// store_into_field_general's usual case first: a float result into the float cell of a field
// whose slot the field cache knows, with the operands dropped into the number cache. This part
// calls nothing but the general one, so it runs without saving registers.
[[gnu::noinline]] bool store_into_field(const u8* at, Value* regs, const Value* consts, Value a, Value b,
                                        Value int_result, f64 x) {
    const Value target = regs[at[1]];
    if (TV_LIKELY(int_result == 0 && is_ptr(target))) {
        const HeapCell* t = as_cell(target);
        if (TV_LIKELY(!(t->flags & CELL_FROZEN) && t->type == TYPE_INSTANCE && t->payload != 0)) {
            InstanceRecord* rec = instance_record(target);
            const FieldCacheEntry& e = field_cache_entry(at);
            if (TV_LIKELY(e.at == at && e.cls == rec->class_value && e.name == consts[read_u16_le(at + 2)] &&
                          e.epoch == member_layout_epoch && e.slot < rec->field_count)) {
                const Value old = rec->fields[e.slot];
                if (is_ptr(old) && store_float_in_place(as_cell(old), a, b, x)) return true;
            }
        }
    }
    return store_into_field_general(at, regs, consts, a, b, int_result, x);
}

// An operator-and-field-store form (XF_OP_FIELD) at `form`: the two operands on the stack, when
// integers or floats of the inline kinds, combined by `op` and the result stored by the SET_OBJ_L
// after it. False, with nothing changed, for anything else (the operator then runs itself).
// (The handler passes the form's own address: an address computed from it in the handler would
// be computed ahead of every dispatch.)
[[gnu::noinline]] bool operator_into_field(u8 op, const u8* form, CallFrame* frame, Value* regs, const Value* consts,
                                           const u8* code) {
    const u8* at = form + 1;
    if (operand_stack.depth < 2) return false;
    const Value a = operand_stack.base[operand_stack.depth - 2];
    const Value b = operand_stack.base[operand_stack.depth - 1];
    Value int_result = 0;
    f64 x = 0.0, y = 0.0;
    if (is_immediate_int(a) && is_immediate_int(b)) {
        if (op == OP_DIV) return false;
        int_result = int_operator(op, immediate_int(a), immediate_int(b));
    } else if (float_operands(a, b, &x, &y) && (op != OP_DIV || y != 0.0)) {
        x = apply_float_operator(op, x, y);
    } else {
        return false;
    }
    frame->ip = u32(at - code);
    if (!store_into_field(at, regs, consts, a, b, int_result, x)) {
        release_value(int_result);  // a boxed integer made for nothing
        return false;
    }
    operand_stack.depth -= 2;
    return true;
}

// A float result r about to be pushed, when the next instruction is a plain ADD, SUB, MUL or DIV
// (`next`) that would pop it with the number under it (`a * a - b * b`): the operator's result
// replaces that number here, written into its cell when only the stack holds it, and r never
// gets a cell. False when it does not apply (nothing is changed then). Out of line: the
// handlers test for the operator and stay small.
[[gnu::noinline]] bool float_into_next_operator(u8 next, f64 r) {
    const TopOperand top = top_operand_for(next, r);
    if (!top.ok) return false;
    const f64 result = apply_float_operator(next, top.x, r);
    if (is_ptr(top.a) && sole_float(top.a)) {
        as_cell(top.a)->word = std::bit_cast<u64>(result);
    } else {
        operand_stack.base[operand_stack.depth - 1] = fresh_float(result);
        drop_reference(top.a);
    }
    return true;
}

// As float_into_op_set, for an operator-and-field-store form (XF_OP_FIELD) next; the caller
// has seen that form (this part stays out of the handlers).
[[gnu::noinline]] u32 float_into_op_field(const u8* next, f64 r, CallFrame* frame, Value* regs, const Value* consts,
                                          const u8* code) {
    const u8 op = u8(OP_ADD + (*next - XF_OP_FIELD));
    const TopOperand top = top_operand_for(op, r);
    if (!top.ok) return 0;
    frame->ip = u32(next + 1 - code);
    if (!store_into_field(next + 1, regs, consts, top.a, 0, 0, apply_float_operator(op, top.x, r))) return 0;
    operand_stack.depth--;
    return 5;
}

// The code the interpreter runs for a chunk: its copy while that matches the chunk's code (a
// chunk whose code grew since runs its own code from then on: build_run_code gives it).
[[gnu::always_inline]] inline const u8* run_code(Chunk* c) {
    if (TV_LIKELY(c->run_current != nullptr)) return c->run_current;
    return build_run_code(c);
}


// ---- The interpreter ---------------------------------------------------------------------------

namespace {

// Counts the runs in progress. An unhandled runtime error raised inside a run ends the program
// when the outermost run returns, after every native on the way has let go of its operands.
struct RunCount {
    RunCount() { interpreter_runs++; }
    ~RunCount() {
        if (--interpreter_runs == 0 && TV_UNLIKELY(unhandled_exit_pending())) finish_unhandled_exit();
    }
    RunCount(const RunCount&) = delete;
    RunCount& operator=(const RunCount&) = delete;
};

// The interpreter loop proper, for run_interpreter.
// Identical handler tails stay separate, so that every handler ends in its own indirect jump
// (one prediction site per handler).
[[gnu::noinline]] __attribute__((optimize("no-crossjumping"))) void interpret(bool nested) {
    // One label per opcode, in opcode order, from the opcode list; FILENAME enters at its
    // fast path. 173..255 cannot pass the validator.
#define L_FILENAME L_FILENAME_SAME
#define TV_OPCODE(number, name, ...) &&L_##name,
#define TV_BAD4 &&L_ILLEGAL, &&L_ILLEGAL, &&L_ILLEGAL, &&L_ILLEGAL
#define TV_BAD16 TV_BAD4, TV_BAD4, TV_BAD4, TV_BAD4
    // The chunk's own code: 173 .. 255 cannot pass the validator, and a run that meets one stops.
    static const void* const plain_table[256] = {
#include "runtime/bytecode/opcodes.def"
        // 173 .. 255 (83 entries)
        TV_BAD16, TV_BAD16, TV_BAD16, TV_BAD16, TV_BAD16, &&L_ILLEGAL, &&L_ILLEGAL, &&L_ILLEGAL,
    };
    // The private copy: 240 .. 255 are its internal forms.
#define TV_OPCODE(number, name, ...) &&L_##name,
    static const void* const copy_table[256] = {
#include "runtime/bytecode/opcodes.def"
        // 173 .. 177
        &&L_XF_ELEMENT_USE, &&L_XF_LOCAL_ELEMENT_R, &&L_XF_LOCAL_ELEMENT_N, &&L_XF_CONST_LOCAL_OP,
        &&L_XF_LOCAL_CONST_LOCAL_OP,
        // 178 .. 183 (6 entries), then 184, 185
        TV_BAD4, &&L_ILLEGAL, &&L_ILLEGAL, &&L_XF_STATEMENT, &&L_XF_LINE_STEP_LOOP,
        // 186 .. 190
        &&L_XF_LOCAL_CALL1_NIL_R, &&L_XF_LOCAL_CALL1_NIL_0, &&L_XF_LOCAL_CALL1_NIL_1, &&L_XF_LOCAL_CALL1_NIL_2,
        &&L_XF_LOCAL_CALL1_NIL_3,
        // 191 .. 195
        &&L_XF_LOCAL_CALL1_SET_R, &&L_XF_LOCAL_CALL1_SET_0, &&L_XF_LOCAL_CALL1_SET_1, &&L_XF_LOCAL_CALL1_SET_2,
        &&L_XF_LOCAL_CALL1_SET_3,
        // 196 .. 235: one form per local variant and operator
#define TV_XF4(form) &&L_##form##_ADD, &&L_##form##_SUB, &&L_##form##_MUL, &&L_##form##_DIV
        TV_XF4(XF_LOCALS_OP_R), TV_XF4(XF_LOCALS_OP_0), TV_XF4(XF_LOCALS_OP_1), TV_XF4(XF_LOCALS_OP_2),
        TV_XF4(XF_LOCALS_OP_3),
        TV_XF4(XF_LOCAL_OP_R), TV_XF4(XF_LOCAL_OP_0), TV_XF4(XF_LOCAL_OP_1), TV_XF4(XF_LOCAL_OP_2),
        TV_XF4(XF_LOCAL_OP_3),
        // 236 .. 239
        TV_XF4(XF_OP_SET),
        // 240 .. 255
        TV_XF4(XF_OP_FIELD), &&L_XF_LOCAL_CALL1_R, &&L_XF_LOCAL_CALL1_0, &&L_XF_LOCAL_CALL1_1,
        &&L_XF_LOCAL_CALL1_2, &&L_XF_LOCAL_CALL1_3, &&L_XF_ENTRY,
        &&L_XF_LINE_LINE,
        &&L_XF_LOCAL_IMM8_R, &&L_XF_LOCAL_IMM8_0, &&L_XF_LOCAL_IMM8_1, &&L_XF_LOCAL_IMM8_2, &&L_XF_LOCAL_IMM8_3,
    };
#undef TV_XF4
#undef TV_BAD16
#undef TV_BAD4
#undef L_FILENAME
    static_assert(sizeof(plain_table) / sizeof(plain_table[0]) == 256 && OPCODE_COUNT == 256 - 83);
    static_assert(sizeof(copy_table) / sizeof(copy_table[0]) == 256);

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
                switch (next) {
                case OP_EQUAL: r = x == y; break;
                case OP_NOT_EQUAL: r = x != y; break;
                case OP_LESS: r = x < y; break;
                case OP_LESS_EQUAL: r = x <= y; break;
                case OP_GREATER: r = x > y; break;
                default: r = x >= y; break;
                }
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
    // Each does its group's work when the operands are of the kinds it handles, else what its
    // first instruction (a local read or LINE) does, leaving the rest of the group to run.
    // A local combined with the stack top as an ADD, SUB, MUL or DIV that follows it.
#define XF_LOCAL_OP(reg, la, op)                                                             \
    {                                                                                        \
        const Value vb = regs[reg];                                                          \
        if (TV_LIKELY(operand_stack.depth != 0)) {                                           \
            Value* top = &stack[operand_stack.depth - 1];                                    \
            if (is_immediate_int(vb) && is_immediate_int(*top) && op != OP_DIV) {            \
                *top = int_operator(op, immediate_int(*top), immediate_int(vb));             \
                NEXT((la) + 1);                                                              \
            }                                                                                \
            if (float_into_top(top, vb, op)) NEXT((la) + 1);                                 \
        }                                                                                    \
        PUSH_RETAINED(vb);                                                                   \
        NEXT(la);                                                                            \
    }
    // The four operator forms of a local variant.
#define XF_FORMS4(form, body, reg, la)  \
    L_##form##_ADD : body(reg, la, OP_ADD) \
    L_##form##_SUB : body(reg, la, OP_SUB) \
    L_##form##_MUL : body(reg, la, OP_MUL) \
    L_##form##_DIV : body(reg, la, OP_DIV)
    // ... for each local variant (GET_LOCAL r, GET_LOCAL0..3 first).
#define XF_FORMS20(form, body)              \
    XF_FORMS4(form##_R, body, ip[1], 2)     \
    XF_FORMS4(form##_0, body, 0, 1)         \
    XF_FORMS4(form##_1, body, 1, 1)         \
    XF_FORMS4(form##_2, body, 2, 1)         \
    XF_FORMS4(form##_3, body, 3, 1)
    XF_FORMS20(XF_LOCAL_OP, XF_LOCAL_OP)
#undef XF_LOCAL_OP
    // Two locals and the ADD, SUB, MUL or DIV after them: only the result is pushed.
#define XF_LOCALS_OP(reg, la, op)                                                            \
    {                                                                                        \
        const Value va = regs[reg];                                                          \
        const u8 second = ip[la];                                                            \
        Value vb;                                                                            \
        u32 lb;                                                                              \
        if (second == OP_GET_LOCAL) {                                                        \
            vb = regs[ip[(la) + 1]];                                                         \
            lb = 2;                                                                          \
        } else {                                                                             \
            vb = regs[second - OP_GET_LOCAL0];                                               \
            lb = 1;                                                                          \
        }                                                                                    \
        if (TV_LIKELY(operand_stack.depth < stack_capacity)) {                               \
            if (is_immediate_int(va) && is_immediate_int(vb)) {                              \
                if (op != OP_DIV) {                                                          \
                    PUSH(int_operator(op, immediate_int(va), immediate_int(vb)));            \
                    NEXT((la) + lb + 1);                                                     \
                }                                                                            \
            } else if (f64 x, y; float_operands(va, vb, &x, &y) && (op != OP_DIV || y != 0.0)) { \
                PUSH_FLOAT_RESULT(apply_float_operator(op, x, y), (la) + lb + 1);            \
            }                                                                                \
        }                                                                                    \
        PUSH_RETAINED(va);                                                                   \
        NEXT(la);                                                                            \
    }
    XF_FORMS20(XF_LOCALS_OP, XF_LOCALS_OP)
#undef XF_FORMS20
#undef XF_FORMS4
#undef XF_LOCALS_OP
    // A local and the ARITH_IMM8 after it: an integer plus or minus the constant is pushed.
#define XF_LOCAL_IMM8(reg, la)                                                               \
    {                                                                                        \
        const Value va = regs[reg];                                                          \
        const u32 op = ip[(la) + 1];                                                         \
        const i64 y = int8_t(ip[(la) + 2]);                                                  \
        if (TV_LIKELY(is_immediate_int(va) && operand_stack.depth < stack_capacity &&        \
                      (op <= ARITH_MUL || y != 0))) {                                        \
            PUSH(new_int(int_with_constant(op, immediate_int(va), y)));                        \
            NEXT((la) + 3);                                                                  \
        }                                                                                    \
        PUSH_RETAINED(va);                                                                   \
        NEXT(la);                                                                            \
    }
L_XF_LOCAL_IMM8_R:
    XF_LOCAL_IMM8(ip[1], 2)
L_XF_LOCAL_IMM8_0:
    XF_LOCAL_IMM8(0, 1)
L_XF_LOCAL_IMM8_1:
    XF_LOCAL_IMM8(1, 1)
L_XF_LOCAL_IMM8_2:
    XF_LOCAL_IMM8(2, 1)
L_XF_LOCAL_IMM8_3:
    XF_LOCAL_IMM8(3, 1)
#undef XF_LOCAL_IMM8
    // An operator whose result goes into a local: integers and floats of the inline kinds are
    // stored without being pushed; anything else runs the operator itself.
#define XF_OP_SET(op, fallback)                                                              \
    {                                                                                        \
        if (TV_LIKELY(operand_stack.depth >= 2)) {                                           \
            const Value a = stack[operand_stack.depth - 2];                                  \
            const Value b = stack[operand_stack.depth - 1];                                  \
            const u8 d = ip[1] == OP_SET_LOCAL ? ip[2] : u8(ip[1] - OP_SET_LOCAL0);          \
            const u32 ls = ip[1] == OP_SET_LOCAL ? 2 : 1;                                    \
            if (is_immediate_int(a) && is_immediate_int(b)) {                                \
                if ((op) != OP_DIV) {                                                        \
                    operand_stack.depth -= 2;                                                \
                    set_register(frame, regs, d, int_operator(op, immediate_int(a), immediate_int(b))); \
                    NEXT(1 + ls);                                                            \
                }                                                                            \
            } else if (f64 x, y; float_operands(a, b, &x, &y) && ((op) != OP_DIV || y != 0.0)) { \
                operand_stack.depth -= 2;                                                    \
                store_float_result(frame, regs, d, a, b, apply_float_operator(op, x, y));    \
                NEXT(1 + ls);                                                                \
            }                                                                                \
        }                                                                                    \
        goto fallback;                                                                       \
    }
L_XF_OP_SET_ADD:
    XF_OP_SET(OP_ADD, L_ADD)
L_XF_OP_SET_SUB:
    XF_OP_SET(OP_SUB, L_SUB)
L_XF_OP_SET_MUL:
    XF_OP_SET(OP_MUL, L_MUL)
L_XF_OP_SET_DIV:
    XF_OP_SET(OP_DIV, L_DIV)
#undef XF_OP_SET
    // An operator whose result goes into a field of an instance in a register (SET_OBJ_L):
    // integers and floats of the inline kinds are stored without being pushed (out of line:
    // the interpreter's own code stays small); anything else, and a target that is frozen or
    // has no such field, runs the operator itself.
#define XF_OP_FIELD(op, fallback)                                                           \
    {                                                                                       \
        if (operator_into_field(op, ip, frame, regs, consts, code)) NEXT(5);                \
        goto fallback;                                                                      \
    }
L_XF_OP_FIELD_ADD:
    XF_OP_FIELD(OP_ADD, L_ADD)
L_XF_OP_FIELD_SUB:
    XF_OP_FIELD(OP_SUB, L_SUB)
L_XF_OP_FIELD_MUL:
    XF_OP_FIELD(OP_MUL, L_MUL)
L_XF_OP_FIELD_DIV:
    XF_OP_FIELD(OP_DIV, L_DIV)
#undef XF_OP_FIELD
L_XF_ENTRY: {
    // A function's entry: the file name the chunk already holds, the function's name and the
    // line markers after it, with no trace and no debugger hook to tell; else each on its own.
    // Once confirmed for this chunk, what the group does is kept in the chunk.
    if (TV_LIKELY(chunk->entry_at == ip && !trace_enabled && debug_hook_enabled == 0)) {
        frame->function_name = chunk->entry_name;
        frame->line = chunk->entry_line;
        NEXT(chunk->entry_length);
    }
    const Value file = consts[read_u16_le(ip + 1)];
    const Value name = consts[read_u16_le(ip + 4)];
    if (TV_LIKELY(is_string(file) && is_string(name) && chunk->file_name != nullptr && !trace_enabled &&
                  debug_hook_enabled == 0)) {
        // The file name as FILENAME's own fast path checks it (methods of one file calling each
        // other alternate between chunks that hold the same text).
        const char* text = string_chars(file);
        if (text != chunk->file_name_confirmed) {
            if (!holds_same_text(chunk->file_name, text, string_length(file))) goto L_FILENAME_SAME;
            chunk->file_name_confirmed = text;
        }
        const u8* const at = ip;
        frame->function_name = string_chars(name);
        ip += 6;
        while (*ip == OP_LINE) {
            frame->line = read_u16_le(ip + 1);
            ip += 3;
        }
        if (ip - at > 6) {
            // Kept only with a line marker in the group: the kept form always sets the line.
            chunk->entry_at = at;
            chunk->entry_name = frame->function_name;
            chunk->entry_line = frame->line;
            chunk->entry_length = u32(ip - at);
        }
        DISPATCH();
    }
    goto L_FILENAME_SAME;
}
L_XF_LINE_LINE:
    // Two line markers in a row: without a debugger hook only the second one's line matters.
    if (TV_UNLIKELY(debug_hook_enabled != 0)) goto L_LINE;
    frame->line = read_u16_le(ip + 4);
    NEXT(6);
L_XF_STATEMENT: {
    // A line marker and the statement after it (see run_statement); under a debugger hook, or
    // when the program misses, the marker's work and then the statement's own instructions.
    StatementProgram* const program = &chunk->run_statements[read_u16_le(ip + 1)];
    frame->line = program->line;
    if (TV_UNLIKELY(debug_hook_enabled != 0)) goto line_hook;
    const u32 outcome = run_statement(program, chunk, frame, regs, consts, code);
    if (TV_LIKELY(outcome - 1 < STATEMENT_JUMPED - 1)) NEXT(outcome);
    if (outcome != STATEMENT_MISSED) {
        ip += outcome & ~STATEMENT_JUMPED;
        TICK();
        DISPATCH();
    }
    NEXT(3);
}
L_XF_LINE_STEP_LOOP: {
    // A counted loop's step and jump back: the line, the integer local one up and the jump, as
    // the three instructions do them one by one (which they still do under a debugger hook and
    // for a local that is not an integer below the immediate range's top).
    const Value v = regs[ip[4]];
    if (TV_UNLIKELY(debug_hook_enabled != 0 || !is_immediate_int(v) || v == make_immediate_int(IMMEDIATE_INT_MAX)))
        goto L_LINE;
    frame->line = read_u16_le(ip + 1);
    regs[ip[4]] = v + 4;
    ip = ip + 8 - read_u16_le(ip + 6);
    TICK();
    DISPATCH();
}

    // ---- Element reads of plain arrays, and what uses the element ------------------------------
    // An element read (GET_INDEX_LOCAL a or GET_ARR_LI a) of a plain array with an integer index
    // inside it, the index taken from the stack (`popped` 1) or from the local read before the
    // read (`at` its length), and the instructions after it that element_use_length lists: the
    // element tested by a jump, stored into a local or into an array element, or compared with
    // a local or a constant (an integer with an integer) and the comparison's jump, as those
    // instructions do it one by one. When the element's kind does not suit the use, the element
    // is left on the stack and the use runs on its own; any other element read (another kind of
    // container or index, an index outside the array, a full stack) runs the first instruction.
#define XF_ELEMENT(key_expr, at, popped, first_instruction)                                                         \
    {                                                                                           \
        const Value key_ = (key_expr);                                                          \
        const Value array_ = regs[ip[(at) + 1]];                                                \
        if (TV_LIKELY(is_immediate_int(key_) && is_ptr(array_) && as_cell(array_)->type == TYPE_ARRAY && \
                      u64(immediate_int(key_)) < as_cell(array_)->count &&                      \
                      ((popped) || operand_stack.depth < stack_capacity))) {                    \
            Value item_ = array_items(array_)[immediate_int(key_)];                             \
            if (item_ == 0) item_ = nil_value();                                                \
            const u8* const use_ = ip + (at) + 2;                                               \
            const u8 use_op_ = *use_;                                                           \
            if (use_op_ == OP_JUMP_IF_FALSE || use_op_ == OP_JUMP_IF_TRUE) {                    \
                if (is_immediate_bool(item_) || is_immediate_int(item_) || item_ == nil_value()) { \
                    const bool truth_ = is_immediate_bool(item_) ? immediate_bool(item_)         \
                                                                 : is_immediate_int(item_) && item_ != make_immediate_int(0); \
                    operand_stack.depth -= (popped);                                            \
                    if (truth_ == (use_op_ == OP_JUMP_IF_TRUE)) {                               \
                        ip = use_ + 3 + read_u16_le(use_ + 1);                                  \
                        TICK();                                                                 \
                        DISPATCH();                                                             \
                    }                                                                           \
                    ip = use_ + 3;                                                              \
                    DISPATCH();                                                                 \
                }                                                                               \
            } else if (is_local_read(use_op_) || use_op_ == OP_IMM8) {                          \
                Value other_;                                                                   \
                u32 n_ = 2;                                                                     \
                if (use_op_ == OP_IMM8) {                                                       \
                    other_ = make_immediate_int(int8_t(use_[1]));                               \
                } else if (use_op_ == OP_GET_LOCAL) {                                           \
                    other_ = regs[use_[1]];                                                     \
                } else {                                                                        \
                    other_ = regs[use_op_ - OP_GET_LOCAL0];                                     \
                    n_ = 1;                                                                     \
                }                                                                               \
                const u32 k_ = u32(use_[n_] - OP_EQUAL);                                        \
                /* two immediate integers: their words compare as the integers do */           \
                if ((((item_ & TAG_MASK) << 2) | (other_ & TAG_MASK)) == ((TAG_INT << 2) | TAG_INT) && \
                    k_ <= u32(OP_GREATER_EQUAL - OP_EQUAL)) {                                   \
                    const u32 outcome_ = u32(i64(item_) >= i64(other_)) + u32(i64(item_) > i64(other_)); \
                    const u32 holds_ = (OPERATOR_COMPARE_TRUTH >> (3 * k_ + outcome_)) & 1;      \
                    const u8* const jump_ = use_ + n_ + 1;                                      \
                    if (const u32 j_ = u32(*jump_ - OP_JUMP_IF_FALSE); j_ <= 1) {               \
                        operand_stack.depth -= (popped);                                        \
                        if (holds_ == j_) {                                                     \
                            ip = jump_ + 3 + read_u16_le(jump_ + 1);                            \
                            TICK();                                                             \
                            DISPATCH();                                                         \
                        }                                                                       \
                        ip = jump_ + 3;                                                         \
                        DISPATCH();                                                             \
                    }                                                                           \
                    if (popped) {                                                               \
                        stack[operand_stack.depth - 1] = make_bool(holds_ != 0);                \
                    } else {                                                                    \
                        stack[operand_stack.depth++] = make_bool(holds_ != 0);                  \
                    }                                                                           \
                    ip = jump_;                                                                 \
                    DISPATCH();                                                                 \
                }                                                                               \
            } else if (is_local_store(use_op_)) {                                               \
                if (!is_ptr(item_)) { /* an immediate is stored as it is */                     \
                    operand_stack.depth -= (popped);                                            \
                    const bool wide_ = use_op_ == OP_SET_LOCAL;                                 \
                    set_register(frame, regs, wide_ ? use_[1] : u8(use_op_ - OP_SET_LOCAL0), item_); \
                    ip = use_ + (wide_ ? 2 : 1);                                                \
                    DISPATCH();                                                                 \
                }                                                                               \
            } else if (use_op_ == OP_SET_ARR_LL) {                                              \
                /* SET_ARR_LL's inline store of an immediate at an existing item */             \
                const Value target_ = regs[use_[1]];                                            \
                const Value index_ = regs[use_[2]];                                             \
                if (!is_ptr(item_) && is_ptr(target_) && as_cell(target_)->type == TYPE_ARRAY && \
                    !(as_cell(target_)->flags & (CELL_FROZEN | CELL_STATIC | CELL_TYPED)) &&    \
                    is_immediate_int(index_) && u64(immediate_int(index_)) < as_cell(target_)->count) { \
                    operand_stack.depth -= (popped);                                            \
                    Value* const slot_ = &reinterpret_cast<Value*>(as_cell(target_)->payload)[immediate_int(index_)]; \
                    const Value old_ = *slot_;                                                  \
                    *slot_ = item_;                                                             \
                    ip = use_ + 3;                                                              \
                    if (is_counted(old_)) {                                                     \
                        frame->ip = u32(use_ - code);                                           \
                        release_value(old_);                                                    \
                        CHECK_FLAGS();                                                          \
                    }                                                                           \
                    DISPATCH();                                                                 \
                }                                                                               \
            }                                                                                   \
            /* The element read done; what follows runs on its own. */                          \
            retain_value(item_);                                                                \
            if (popped) {                                                                       \
                stack[operand_stack.depth - 1] = item_;                                         \
            } else {                                                                            \
                stack[operand_stack.depth++] = item_;                                           \
            }                                                                                   \
            ip = use_;                                                                          \
            DISPATCH();                                                                         \
        }                                                                                       \
        first_instruction                                                                       \
    }
    // The element read first: its own handler (which does not look at its opcode byte).
L_XF_ELEMENT_USE:
    XF_ELEMENT(operand_stack.depth != 0 ? stack[operand_stack.depth - 1] : nil_value(), 0, 1,
               goto* plain_table[chunk->code[ip - code]];)
    // A local read first: the local pushed here (GET_LOCAL0..3 take their register from their
    // opcode byte, which the copy replaced; the chunk's own code still holds it).
L_XF_LOCAL_ELEMENT_R:
    XF_ELEMENT(regs[ip[1]], 2, 0, PUSH_RETAINED(key_); NEXT(2);)
L_XF_LOCAL_ELEMENT_N:
    XF_ELEMENT(regs[chunk->code[ip - code] - OP_GET_LOCAL0], 1, 0, PUSH_RETAINED(key_); NEXT(1);)
#undef XF_ELEMENT

    // ---- Integer arithmetic with a constant and a local --------------------------------------
    // IMM8 c, a local read and ADD, SUB or MUL: c with an integer local, as the operator
    // computes it, pushed; or, with ADD, SUB or MUL after it, combined with the integer on the
    // stack top in its place. A result outside the immediate range after the first operator,
    // and any other operand kind, runs IMM8 itself.
L_XF_CONST_LOCAL_OP: {
    const u8* p = ip + 2;
    Value v;
    if (*p == OP_GET_LOCAL) {
        v = regs[p[1]];
        p += 2;
    } else {
        v = regs[*p - OP_GET_LOCAL0];
        p += 1;
    }
    if (TV_LIKELY(is_immediate_int(v))) {
        const i64 r = int_with_constant(u32(*p - OP_ADD), int8_t(ip[1]), immediate_int(v));
        const u32 k = u32(p[1] - OP_ADD);
        if (TV_LIKELY(fits_immediate_int(r))) {
            if (k <= ARITH_MUL) {
                if (TV_LIKELY(operand_stack.depth != 0 && is_immediate_int(stack[operand_stack.depth - 1]))) {
                    Value* const top = &stack[operand_stack.depth - 1];
                    *top = new_int(int_with_constant(k, immediate_int(*top), r));
                    ip = p + 2;
                    DISPATCH();
                }
            } else if (TV_LIKELY(operand_stack.depth < stack_capacity)) {
                stack[operand_stack.depth++] = make_immediate_int(r);
                ip = p + 1;
                DISPATCH();
            }
        }
    }
    goto L_IMM8;
}
    // GET_LOCAL a, IMM8 c, a local read b and two operators: a op2 (c op1 b) pushed, for integers
    // whose intermediate result stays in the immediate range; else GET_LOCAL a itself.
L_XF_LOCAL_CONST_LOCAL_OP: {
    const Value va = regs[ip[1]];
    const u8* p = ip + 4;
    Value vb;
    if (*p == OP_GET_LOCAL) {
        vb = regs[p[1]];
        p += 2;
    } else {
        vb = regs[*p - OP_GET_LOCAL0];
        p += 1;
    }
    if (TV_LIKELY(is_immediate_int(va) && is_immediate_int(vb) && operand_stack.depth < stack_capacity)) {
        const i64 r = int_with_constant(u32(*p - OP_ADD), int8_t(ip[3]), immediate_int(vb));
        if (TV_LIKELY(fits_immediate_int(r))) {
            stack[operand_stack.depth++] = new_int(int_with_constant(u32(p[1] - OP_ADD), immediate_int(va), r));
            ip = p + 2;
            DISPATCH();
        }
    }
    PUSH_RETAINED(va);
    NEXT(2);
}

    // ---- Opcodes 173 .. 239 ------------------------------------------------------------------------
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
