// Method invocation: receiver.name(arguments). The six invoke instructions find the member
// called name on the receiver (a script method, a native method, a function stored in an
// object, a module export, or a built-in method of a typed value such as a string) and call
// it with the receiver where the callee expects it. THIS_INVOKE rewrites itself into
// THIS_INVOKE_SLOT, and INVOKE_INSTANCE keeps a member index in its own operand, so that later
// executions skip the lookup by name. Everything the fast paths do not handle goes through
// invoke_property.
//
// The op_* functions carry the logic of the instructions. The interpreter stores the next
// instruction's offset into the running frame first, calls the function and acts on the
// CallStep it returns (runtime/exec/call.h): NEXT continues after the instruction without a tick,
// ENTER loads the top frame (the callee's, or the caller's again when the callee ran at once),
// takes the check path when flags are set and counts one tick, CHECK takes the check path.
#pragma once

#include "runtime/exec/call.h"
#include "runtime/values/value.h"

namespace tarvik {

// The general invocation. Takes over one reference of the receiver; the name (a string
// constant) is borrowed; the argc arguments are on the operand stack, the last one on top.
// Leaves the call's result on the stack, or the callee's frame pushed. A member that is not
// found gives nil without a message; a member that cannot be called prints "Attempt to call
// non-function property '%s' of type %s" and gives nil.
void invoke_property(Value receiver, Value name, u32 argc);

// INVOKE: the receiver is popped from above the arguments.
CallStep op_invoke(const u8* at, Value name, u32 argc);  // at: the instruction (its cache entry)

// INVOKE_GLOBAL: the receiver is the global named by global_name (nil when missing).
CallStep op_invoke_global(Value global_name, Value method_name, u32 argc);

// THIS_INVOKE at `at` (the instruction's opcode byte in the chunk): the receiver is register 0.
// When the member is a script method of the frame's defining class, the instruction is
// rewritten in place into THIS_INVOKE_SLOT with the member's index.
CallStep op_this_invoke(u8* at, Value name, u32 argc);

// THIS_INVOKE_SLOT: the member at index `slot` of the receiver's class's linked members.
CallStep op_this_invoke_slot(u32 slot, u32 argc);

// INVOKE_INSTANCE at `at`: the receiver is popped and must be an instance; the u16 member
// index at at + 4 is checked against the name and rewritten when it misses.
CallStep op_invoke_instance(u8* at, Value name, u32 argc);

// SUPER_INVOKE: the method of the base of the frame's defining class, on register 0.
CallStep op_super_invoke(Value name, u32 argc);

// ---- Fields of this and fused arithmetic ----------------------------------------------------
// The logic behind the handlers of the fused arithmetic instructions and of the field forms on
// `this` (register 0 of a method's frame). The handlers keep the common cases (integer
// immediates, field slots, array elements) inline and call these for the rest. `at` is the
// instruction's opcode byte in the chunk: the name forms rewrite themselves there into their
// slot forms (opcode byte and u16 operand) when they find a field (or, for GET_THIS_PROP, a
// constant) of the instance's class.

// target op operand for the fused forms: two integer immediates are computed in 64 bits
// (wrapping; division and remainder by a numeric zero raise 1 and 2, whatever the target; power through doubles, clamped;
// shifts by the low 6 bits; an op above 10 raises 6), everything else by
// apply_binary_operator. A new reference, or 0 after a raise. A string target held once (by
// the place the result is stored into) is appended to in place for `+` of a string or an
// integer immediate, and returned with one more reference.
Value fused_arith(Value target, Value operand, u32 op);

// A numeric divisor (integer-like or float) equal to zero: DIV and MOD, plain or
// fused, raise before the general operator runs, whatever is divided.
inline bool is_numeric_zero(Value v) {
    switch (value_tag(v)) {
    case TAG_INT: return immediate_int(v) == 0;
    case TAG_CHAR: return immediate_char(v) == 0;
    case TAG_BOOL: return !immediate_bool(v);
    default: break;
    }
    if (v == 0) return false;
    const HeapCell* c = as_cell(v);
    switch (c->type) {
    case TYPE_INT:
    case TYPE_CHAR:
    case TYPE_BOOL: return c->word == 0;
    case TYPE_FLOAT: return cell_float(c) == 0.0;
    default: return false;
    }
}

// ARITH_ELC / ARITH_ELL: array[index] := array[index] op operand (operand borrowed). A
// register that is no array, or an index that is no integer or float, raises code 0 "Indexed
// arithmetic requires an array and integer index"; an index outside the array code 4.
void fused_element_arith(Value array, Value index, u32 op, Value operand);

// GET_THIS_PROP: the member `name` of self as a new reference (methods flagged FN_METHOD come
// bound to self), nil when missing; 0 after a raise (self null or nil: code 0).
Value this_get_property(u8* at, Value self, Value name);

// SET_THIS_PROP: stores value (taken over, already in its stored form) into the field `name`
// of self. Codes: 0 (null or nil self, or one without members), 19 (frozen), 24 (undeclared).
void this_set_property(u8* at, Value self, Value name, Value value);

// THIS_ARITH_L / THIS_ARITH_C: field `name` of self := field op operand (borrowed); errors as
// SET_THIS_PROP; on an object or exception receiver a missing entry raises code 6.
void this_arith_property(u8* at, Value self, Value name, u32 op, Value operand);

// The slot forms' shared step: field := field op operand, with the copy rule.
void this_field_arith(Value* field, u32 op, Value operand);

// GET_THIS_ARR_L's container: the field `name` of self (rewriting into GET_THIS_ARR_SLOT_L),
// a method or constant of that name, or a member of another receiver; nil when missing.
// Borrowed; 0 after a raise (self null or nil: code 0).
Value this_array_container(u8* at, Value self, Value name);

// The error of a field form on an unusable this: code 0 for null and nil, else code 6.
void raise_bad_this(Value self);

// GET_THIS_CONST: the linked member at position slot of self's class (borrowed), or 0 after
// raising (no instance: 0 or 6; a position outside the members: 6).
Value this_constant(Value self, u32 slot);

}  // namespace tarvik
