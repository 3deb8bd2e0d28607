// The runtime functions generated code calls: the helper table of the HELPER2/3/4 and block
// operations, the direct helpers of instance creation, field stores and raw float memory, the
// trampolines through which it calls registry natives, the error functions of its error exits,
// and the boxing and unboxing of numbers at its boundary.
//
// All are JIT_ABI (the convention of generated code) and noexcept. Arguments are the raw
// machine words of IR registers: untagged integers, or Values. A helper that fails raises the
// runtime error the interpreter raises for the same operation (raise_error, which marks the
// current fiber and returns) and returns its neutral result (0, 0.0 or nil); it never unwinds.
#pragma once

#include "jit/ir_effects.h"
#include "jit/jit_abi.h"
#include "runtime/natives/registry.h"
#include "runtime/values/value.h"

namespace tarvik {

// Every helper of the table takes four words (rcx, rdx, r8, r9) and returns one (rax); a
// helper called with fewer arguments ignores the rest.
using JitHelperFn = u64(JIT_ABI*)(u64 a, u64 b, u64 c, u64 d) noexcept;

// The slots, in the order of jit/helpers.def.
enum : u32 {
#define JIT_HELPER(slot, name, ...) JIT_HELPER_##name = slot,
#include "jit/helpers.def"
};
extern const JitHelperFn JIT_HELPER_TABLE[JIT_HELPER_COUNT];

// ---- The helper table's functions -----------------------------------------------------------

// Element `index` of a block (negative: from the end), sign-extended from 1, 2 or 4 bytes or
// the 8 bytes as they are. Not a block: code 22; outside the block: code 4 "Index %lld out of
// bounds (length %lld)"; element size other than 1, 2, 4, 8: code 6; memory guard: code 9.
// The whole 64-bit index counts, as in the interpreter.
u64 JIT_ABI jit_block_get(u64 block, u64 index, u64, u64) noexcept;
// Stores the low bytes of value into element `index`, with the checks of jit_block_get. 0.
u64 JIT_ABI jit_block_set(u64 block, u64 index, u64 value, u64) noexcept;
// Raw memory at address a + b (base a, offset b), behind the unsafe gate (code 14) and the
// memory guard over the bytes touched (code 9, code 0 for a null address). A base of 0 reads
// 0 and writes nothing, as the Memory natives answer nil for it. width (low 32 bits) is 1, 2,
// 4 or 8; another width gives 0 after the guard ran over that many bytes.
u64 JIT_ABI jit_mem_read(u64 a, u64 b, u64 width, u64) noexcept;  // zero-extended
u64 JIT_ABI jit_mem_write(u64 a, u64 b, u64 value, u64 width) noexcept;
// The byte order of the low 2, 4 or 8 bytes reversed (the result is that u16, u32 or u64); any
// other width returns value unchanged.
u64 JIT_ABI jit_byte_swap(u64 value, u64 width, u64, u64) noexcept;
// -1, 0 or 1: the byte comparison of length bytes at b with those at a (memcmp(b, a)), both
// ranges gated and guarded (a first).
u64 JIT_ABI jit_mem_compare(u64 a, u64 b, u64 length, u64) noexcept;
// width bytes (1..8) at byte offset `offset` of a block, big-endian when the flag (low 32
// bits) is set, zero-extended; 0 when not a block or outside its count * element-size bytes.
u64 JIT_ABI jit_buffer_read_int(u64 block, u64 offset, u64 width, u64 big_endian) noexcept;
// The low width bytes of value at byte offset `offset`, little-endian: 1, or 0 when not a block
// or outside it; a width below 1 writes nothing and gives 1.
u64 JIT_ABI jit_buffer_write_int(u64 block, u64 offset, u64 value, u64 width) noexcept;
// A new zeroed block of count elements of element_size (1..255) bytes (owned); nil for
// sizes out of range, and after an error (code 6 at 2^31 bytes or more, code 8).
u64 JIT_ABI jit_block_create(u64 count, u64 element_size, u64, u64) noexcept;
// Sets every byte of a block to byte (0..255): 1, or 0 when not a block or byte is out of range.
u64 JIT_ABI jit_block_fill(u64 block, u64 byte, u64, u64) noexcept;
// Releases value. 0.
u64 JIT_ABI jit_release(u64 value, u64, u64, u64) noexcept;
// Array.Create(count, element_mask) with the mask exactly char, float, int or bool (owned);
// another mask: code 6 "Runtime-error" and nil.
u64 JIT_ABI jit_array_create(u64 count, u64 element_mask, u64, u64) noexcept;
// 1 when `a kind b` holds for the comparison operators (kind 0 == .. 5 >=), else 0.
u64 JIT_ABI jit_order_values_test(u64 a, u64 b, u64 kind, u64) noexcept;
// a + b by the + operator (for two strings their concatenation); a new reference.
u64 JIT_ABI jit_add_values(u64 a, u64 b, u64, u64) noexcept;
// Retains value and returns it.
u64 JIT_ABI jit_retain(u64 value, u64, u64, u64) noexcept;

// ---- Called directly by other operations ----------------------------------------------------

// NEW: the class's base resolved, then a new instance of it (owned; nil after code 8).
Value JIT_ABI jit_new_instance(Value cls) noexcept;
// STORE_THIS_F, STORE_OBJ_F: the double into field `slot` of an instance. A float cell that
// only the field holds is overwritten in place; otherwise a new float cell replaces the field's
// Value, which is released. A frozen instance: code 19; not an instance: code 0 "Cannot set
// property on non-object"; a slot outside its fields: code 24. Nothing is stored after an error.
u64 JIT_ABI jit_store_field_float(Value instance, u64 slot, f64 d) noexcept;
// STORE_THIS_BOX, STORE_OBJ_BOX: value (borrowed; the field takes its own reference, a boxed
// scalar is copied as assignments copy it) into field `slot`, the old Value released. The same
// errors as jit_store_field_float.
u64 JIT_ABI jit_store_field_value(Value instance, u64 slot, Value value) noexcept;
// An element store outside the array or string, which the inline path leaves to this: made as
// the interpreter makes it (index_set: an array grows to take an index past its end, a negative
// index counts from the end, the errors and messages are the interpreter's). value is the
// untagged number for kind TAG_INT (also a string's byte), TAG_CHAR or TAG_BOOL, the bits of
// the double for kind 0 (a float array). 0.
u64 JIT_ABI jit_store_element(Value container, i64 index, u64 value, u64 kind) noexcept;
// MEM_READF, MEM_WRITEF: a float32 (width 4, widened) or float64 (any other width) at a + b,
// with the gate and guard of jit_mem_read (a read at base 0 raises as it does); 0.0 or 0 after a
// failure.
f64 JIT_ABI jit_mem_read_float(u64 a, u64 b, u64 width) noexcept;
u64 JIT_ABI jit_mem_write_float(u64 a, u64 b, u64 width, f64 d) noexcept;

// CALL_GENERIC: calls native(args, argc), releases args[i] for every bit i of release_mask
// (the float cells made for the call), and converts the native's result (which they release
// when counted): to an integer (a null result or nil 0; int, char and bool as their number; a
// float truncated toward zero, NaN and out-of-range floats giving -2^63; other kinds 0), to a
// double (null and nil 0.0, else value_to_float), or to an owned Value (null gives nil).
// With JIT_NATIVE_NUMBER_RESULT in release_mask (the native is declared to answer a number, a
// char or a bool), a nil answer without an error raises as jit_raise_foreign_value.
constexpr u64 JIT_NATIVE_NUMBER_RESULT = u64(1) << 63;
i64 JIT_ABI jit_call_native_int(NativeFn native, Value* args, i64 argc, u64 release_mask) noexcept;
f64 JIT_ABI jit_call_native_float(NativeFn native, Value* args, i64 argc, u64 release_mask) noexcept;
Value JIT_ABI jit_call_native_value(NativeFn native, Value* args, i64 argc, u64 release_mask) noexcept;

// A value compiled code cannot hold in the register its declared type gives (a float in an int
// field, the nil a native answers for a number): raises 22 "Type mismatch", where the
// interpreter goes on with the value.
void JIT_ABI jit_raise_foreign_value() noexcept;
// The error exits: raise code 1 "Division by zero", 2 "Modulo by zero", 4 "Index out of
// bounds", 15 "Nesting-level too deep" and return.
void JIT_ABI jit_raise_division_by_zero() noexcept;
void JIT_ABI jit_raise_modulo_by_zero() noexcept;
void JIT_ABI jit_raise_index_out_of_bounds() noexcept;
void JIT_ABI jit_raise_nesting_too_deep() noexcept;

// After a call of a script function returning a double: the float cell's double, the cell
// released. Any other value (an interpreted callee returns an int or nil unconverted) raises
// 22 "Type mismatch" and gives 0.0; a nil after the callee's own error gives 0.0 alone.
f64 JIT_ABI jit_unbox_float(Value value) noexcept;
// After a call of a script function returning an int, char or bool (`type`) whose result is no
// immediate: a boxed int's number for TYPE_INT; any other value (a float or nil an interpreted
// callee returns unconverted) raises 22 "Type mismatch" and gives 0. The value is released.
i64 JIT_ABI jit_unbox_scalar(Value value, u64 type) noexcept;
// new_float(d): a new float cell.
Value JIT_ABI jit_new_float(f64 d) noexcept;
// new_int(v): an immediate in -2^60 .. 2^60 - 1, else a new boxed int cell.
Value JIT_ABI jit_box_int(i64 v) noexcept;

}  // namespace tarvik
