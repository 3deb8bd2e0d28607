// What the interpreter's files share: the dispatch loop (runtime/exec/interp.cpp), the internal
// forms of the private code copy (runtime/exec/interp_forms.cpp: the copy and the forms' steps
// out of line) and the statement forms (runtime/exec/interp_statement.cpp). The helpers here are
// inline, as the handlers need them; nothing outside runtime/exec/interp*.cpp includes this.
#pragma once

#include <bit>
#include <cstring>

#include "runtime/bytecode/chunk.h"
#include "runtime/bytecode/opcodes.h"
#include "runtime/kinds/class.h"
#include "runtime/kinds/fiber.h"
#include "runtime/kinds/frame.h"
#include "runtime/kinds/heap.h"
#include "runtime/kinds/object_table.h"
#include "runtime/semantics/operators.h"
#include "runtime/values/value.h"

#ifndef TV_LIKELY
#define TV_LIKELY(x) __builtin_expect(!!(x), 1)
#define TV_UNLIKELY(x) __builtin_expect(!!(x), 0)
#endif

namespace tarvik {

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

// ---- Float and integer operators of the inline paths ----------------------------------------

[[gnu::always_inline]] inline bool is_float_operator(u8 op) {
    static_assert(OP_SUB == OP_ADD + 1 && OP_MUL == OP_ADD + 2 && OP_DIV == OP_ADD + 3);
    return u8(op - OP_ADD) <= 3;
}
// ADD, SUB or MUL of two immediate integers, as the operator handlers compute them.
[[gnu::always_inline]] inline Value int_operator(u8 op, i64 x, i64 y) {
    return new_int(op == OP_ADD ? x + y : op == OP_SUB ? x - y : i64(u64(x) * u64(y)));
}
[[gnu::always_inline]] inline f64 float_difference(f64 x, f64 y) { return x - y; }
[[gnu::always_inline]] inline f64 apply_float_operator(u8 op, f64 x, f64 y) {
    return op == OP_MUL ? float_product(x, y) : op == OP_ADD ? float_sum(x, y) : op == OP_SUB ? x - y : x / y;
}
// r := x compared with y by the comparison opcode op (EQUAL .. GREATER_EQUAL), as the
// comparison operators compare two numbers as doubles (NaN unordered). A statement macro, not a
// function: written where it is used, the interpreter loop keeps the code it had with the
// comparison spelled out (an inlined function changed how the whole loop kept its registers).
#define TV_FLOAT_COMPARE(r, op, x, y)       \
    switch (op) {                           \
    case OP_EQUAL: r = (x) == (y); break;     \
    case OP_NOT_EQUAL: r = (x) != (y); break; \
    case OP_LESS: r = (x) < (y); break;       \
    case OP_LESS_EQUAL: r = (x) <= (y); break; \
    case OP_GREATER: r = (x) > (y); break;    \
    default: r = (x) >= (y); break;          \
    }
// Whether `old`, the value of a register or field, is a float cell that nothing holds but that
// place and the popped operands a and b: a result may then be written into it.
[[gnu::always_inline]] inline bool float_cell_held_only_by(Value old, Value a, Value b) {
    if (!is_ptr(old)) return false;
    const HeapCell* c = as_cell(old);
    return c->type == TYPE_FLOAT && c->flags == CELL_LIVE && c->ref_count == 1 + u32(a == old) + u32(b == old);
}
// drop_reference of an operand of the inline float arithmetic (an immediate integer or a
// float cell): a float cell owns nothing, so its last release goes straight back to the heap.
[[gnu::always_inline]] inline void drop_number_operand(Value v) {
    if (!is_ptr(v)) return;
    HeapCell* c = as_cell(v);
    if (!(c->flags & CELL_STATIC) && --c->ref_count == 0) release_number_cell(c);
}

// The float result x of an operator on the popped references a and b stored into local d, as
// the operator and SET_LOCAL d leave things (runtime/exec/interp.cpp).
void store_float_result(CallFrame* frame, Value* regs, u8 d, Value a, Value b, f64 x);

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
extern FieldCacheEntry field_cache[FIELD_CACHE_SIZE];  // runtime/exec/interp.cpp

[[gnu::always_inline]] inline FieldCacheEntry& field_cache_entry(const u8* at) {
    const u64 a = reinterpret_cast<u64>(at);
    return field_cache[(a ^ (a >> 9)) & (FIELD_CACHE_SIZE - 1)];
}

// The slot a declared field of the instance's class has, filling the entry; null when the
// member is not a field the instance has (the caller takes the general path).
Value* fill_field_cache(FieldCacheEntry& e, const u8* at, InstanceRecord* rec, Value name);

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

// ---- Internal forms of the private code copy -------------------------------------------------
//
// The interpreter runs a private copy of each validated chunk's code: the same bytes at the
// same offsets, except that the opcode of some instruction starts is replaced by an internal
// form (opcodes above the last real one, which no file can hold) that does the work of that
// instruction and of the one or two after it at once. Every offset (frame ip, jump targets, try
// handlers, lines, traces, the debugger) is the same in both arrays; a jump into the middle of
// a group lands on the original bytes there and runs them one by one; an internal form whose
// operands are not of the kind it handles does what its first instruction does. Disassembly,
// stored files and the validator only ever see the chunk's own code. The forms are listed in
// runtime/exec/internal_forms.def.

// How many numbers a form's entry takes (see internal_forms.def).
enum InternalFormVariants : u32 {
    XF_VARIANTS_ONE = 1,
    XF_VARIANTS_LOCAL = 5,
    XF_VARIANTS_OPERATOR = 4,
    XF_VARIANTS_LOCAL_OPERATOR = 20,
};

// Each form's first number, and its last one as NAME_LAST; the first form follows the last
// opcode.
enum InternalForm : u32 {
    XF_BEFORE_FIRST = OPCODE_COUNT - 1,
#define TV_INTERNAL_FORM(name, variants, meaning) name, name##_LAST = name + XF_VARIANTS_##variants - 1,
#include "runtime/exec/internal_forms.def"
    XF_END,  // one past the last form's last number
};
static_assert(XF_END <= 256, "the internal forms must fit in an opcode byte");
static_assert(XF_LOCAL_OP_LAST == XF_LOCAL_OP + 19 && XF_OP_SET_LAST == XF_OP_SET + 3);

[[gnu::always_inline]] inline bool is_local_store(u8 op) {
    return op == OP_SET_LOCAL || u8(op - OP_SET_LOCAL0) <= 3;
}

[[gnu::always_inline]] inline bool is_local_read(u8 op) {
    return op == OP_GET_LOCAL || u8(op - OP_GET_LOCAL0) <= 3;
}
// The variant of a form for the local read that starts it.
[[gnu::always_inline]] inline u8 local_variant(u8 op) { return op == OP_GET_LOCAL ? 0 : u8(1 + op - OP_GET_LOCAL0); }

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

// Makes the chunk's copy; the chunk's own code when it cannot (not validated, no memory).
[[gnu::noinline]] const u8* build_run_code(Chunk* c);

// The steps of the forms' handlers that run out of line (runtime/exec/interp_forms.cpp).
//
// An operator-and-field-store form (XF_OP_FIELD) at `form`: the two operands on the stack, when
// integers or floats of the inline kinds, combined by `op` and the result stored by the SET_OBJ_L
// after it. False, with nothing changed, for anything else (the operator then runs itself).
[[gnu::noinline]] bool operator_into_field(u8 op, const u8* form, CallFrame* frame, Value* regs, const Value* consts,
                                           const u8* code);
// A float result r about to be pushed, when the next instruction is a plain ADD, SUB, MUL or DIV
// (`next`) that would pop it with the number under it: the operator's result replaces that
// number, and r never gets a cell. False when it does not apply (nothing is changed then).
[[gnu::noinline]] bool float_into_next_operator(u8 next, f64 r);
// As float_into_op_set (runtime/exec/interp.cpp), for an operator-and-field-store form
// (XF_OP_FIELD) next: the length of the form and its store, 0 when it does not apply.
[[gnu::noinline]] u32 float_into_op_field(const u8* next, f64 r, CallFrame* frame, Value* regs, const Value* consts,
                                          const u8* code);

}  // namespace tarvik
