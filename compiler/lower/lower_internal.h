// What the parts of the lowering share: the state of the function being lowered, the IR
// emitters, register numbering and the discard rule, and the tests on syntax nodes that more
// than one part asks. Compilation is not re-entrant, so the state is one process-wide record,
// rebuilt for every function lowered.
#pragma once

#include <initializer_list>
#include <vector>

#include "compiler/front/ast.h"
#include "compiler/lower/lower.h"
#include "jit/ir.h"
#include "runtime/bytecode/chunk.h"

namespace tarvik {

// Helper numbers of the helper table that the lowering itself calls.
enum : u8 {
    JIT_HELPER_RELEASE = 10,       // release an owned reference (the register twice)
    JIT_HELPER_ARRAY_CREATE = 11,  // count, element TypeMask, 0 -> new typed array
    JIT_HELPER_COMPARE = 12,       // a, b, JitCondCode -> 0/1 by the value ordering
    JIT_HELPER_ADD_VALUES = 13,    // a, b -> new string (concatenation)
    JIT_HELPER_RETAIN = 14,        // take a reference (the register twice)
};

constexpr u8 JIT_NOT_HOISTED = 255;

// The longest IR a function may have: what a .tvx file's IR block can hold.
constexpr u32 JIT_LOWERED_IR_MAX_LENGTH = 0xA00000;

// TypeMask bits of a value the lowering tracks as a reference it may own or must retain: a
// string, array, block or instance.
constexpr u32 JIT_REFERENCE_BITS = TYPE_STRING | TYPE_ARRAY | TYPE_BLOCK | TYPE_INSTANCE;

struct JitLocalSlot {
    u8 is_float;          // the local lives in a float register
    u8 owns_reference;    // the function allocated what it holds and must release it
    u8 block_width;       // element size of a block local, 0 = unknown (1)
    u8 hoisted_ptr;       // while a loop body runs with the block hoisted, else JIT_NOT_HOISTED
    u8 hoisted_len;
    const char* class_name;  // class of an instance made by `new` (borrowed from the tree)
};

// A loop or switch being lowered: the jumps that leave it and those that go to its continue
// point, as offsets of displacements to patch.
struct JitLoopContext {
    JitLoopContext* previous;
    u8 is_loop;  // while, for, iter, foreach; 0 for a switch
    std::vector<u32> breaks;
    std::vector<u32> continues;
};

struct JitLoweringState {
    u8 discarded;
    const char* reason;  // "" until the first refusal
    AstNode* function;
    Chunk* chunk;
    const char* const* names;  // local names in slot order
    u32 local_count;
    u8 returns_float;
    u32 return_mask;  // without TYPE_OPTIONAL
    JitLocalSlot slots[JIT_MAX_LOWERED_LOCALS];
    u8 previous_register_count;
    u8 has_owned_locals;
    u8 string_store;
    u8 allocation_allowed;
    u8 result_ignored;
    JitLoopContext* loops;  // innermost first
    u32 last_return_end;
    u8 leaf;
};

extern JitLoweringState jit_lowering;

// ---- Discarding and registers ----------------------------------------------------------

// Records the reason when none is recorded yet, and marks the function discarded. Lowering
// goes on and keeps the IR well formed; it is thrown away at the end.
void jit_discard(const char* reason);

// The next temporary of a statement. Register numbers stop at 63: a statement that needs
// more discards the function.
u8 jit_fresh(u32* tmp);
// The register is the newest temporary of the counter (not a local).
bool jit_is_newest_temp(u8 reg, u32 tmp);

// ---- Emitters ----------------------------------------------------------------------------

u32 jit_ir_length();
void jit_ir_emit_byte(u8 byte);
void jit_ir_emit_u16(u16 value);
void jit_ir_emit_u64(u64 value);
// An operation with one byte per operand.
void jit_emit(u8 op, std::initializer_list<u8> operands);
// IMM8 when the value fits in a signed byte, else IMM.
void jit_emit_int(u8 dst, i64 value);
// JUMP with the placeholder; the offset of its displacement.
u32 jit_ir_emit_jump();
// CMP_JUMP or FCMP_JUMP a, b, cc with the placeholder; the offset of its displacement.
u32 jit_ir_emit_cmp_jump(u8 op, u8 a, u8 b, u8 cc);
void jit_ir_emit_loop(u32 head);
void jit_ir_emit_cmp_loop(u8 a, u8 b, u8 cc, u32 head);
// Patches the displacement at `at` to jump to the current end.
void jit_patch_to_here(u32 at);
void jit_patch_list_to_here(const std::vector<u32>& list);
// HELPER2 tmp = release(reg, reg).
void jit_ir_emit_release(u8 reg, u32* tmp);
// The register itself when it is a float, else I2F into a fresh temporary.
u8 jit_ir_emit_i2f(u8 reg, bool is_float, u32* tmp);
// Releases of every owned local in slot order, except `except_slot` (-1 for none).
void jit_ir_release_owned_locals(u32* tmp, i32 except_slot);
// CONST of a string constant of the chunk into a fresh temporary ("constant pool too large
// for a JIT constant" when it cannot be indexed).
u8 jit_emit_string_constant(const char* text, u32* tmp);

// ---- Locals and classes ------------------------------------------------------------------

// The last local slot with that name, or -1.
i32 jit_find_local(const char* name);
// The slot when the node is an identifier naming a local, else -1.
i32 jit_local_of(const AstNode* node);
// The class known for a local: the class of its `new`, or a parameter's declared class.
const char* jit_local_class(i32 slot);
// The function being lowered is a method with a receiver.
bool jit_in_instance_method();
// The name is a field of the current class that `this` reaches.
bool jit_is_this_field(const char* name);

// How a value of a field (or a property read) is loaded.
enum JitFieldClass : u8 { JIT_FIELD_NONE, JIT_FIELD_FLOAT, JIT_FIELD_SCALAR, JIT_FIELD_REFERENCE };
JitFieldClass jit_field_class(u32 mask);
// What an indexed base holds, from its TypeMask: a string's bytes, a block's elements, or the
// items of an int, char, bool or float array. Anything else (an array of mixed or unknown
// items, an unknown type) has no element form.
enum JitElementClass : u8 {
    JIT_ELEM_NONE,
    JIT_ELEM_STRING,
    JIT_ELEM_BLOCK,
    JIT_ELEM_INT,
    JIT_ELEM_CHAR,
    JIT_ELEM_BOOL,
    JIT_ELEM_FLOAT,
};
JitElementClass jit_element_class(u32 mask);
// The base of an element access: a local (its register), or a string or typed-array field of
// this, loaded into a temporary. False when it is neither; slot is -1 for a field.
bool jit_lower_element_base(AstNode* object, u32* tmp, u8* reg, u32* mask, i32* slot);
// An int literal index 0..255.
bool jit_small_index(const AstNode* index, u8* k);
// STORE_THIS/STORE_OBJ tag of a scalar field (1 int, 2 bool, 3 char), 0 for another mask.
u8 jit_scalar_tag(u32 mask);

// ---- Tests on nodes ----------------------------------------------------------------------

bool jit_is_identifier(const AstNode* node, const char* name);
bool jit_is_this(const AstNode* node);
bool jit_is_string_key(const AstNode* key);
bool jit_is_literal(const AstNode* node, u32 literal_type);
// An int literal that parses.
bool jit_int_literal(const AstNode* node, i64* value);
// A string literal, a string-typed expression, a string field of the current class or a
// concatenation chain.
bool jit_is_string_operand(const AstNode* node);
// A `+` whose operands are string operands (literals, string-typed expressions, string
// fields of the current class, further chains).
bool jit_is_concat_chain(const AstNode* node);
// Mask test: a bit outside char, float, int and bool.
bool jit_mask_non_scalar(u32 mask);
// A call of a library function that allocates: a table row with an owned result, or a
// generic native with a reference result.
bool jit_is_allocating_builtin_call(AstNode* node);
// The declaration a script call resolves to (a top-level function or a method), or null.
AstNode* jit_script_callee(AstNode* call);
// A call of a script function or method whose declared result is a reference type.
bool jit_is_reference_call(AstNode* node);
// `new C()` of a class of the program that has no Constructor, own or inherited.
bool jit_is_constructorless_new(const AstNode* node);
// An array literal of 1..256 elements whose inferred element type is int or float.
bool jit_is_allocating_array_literal(const AstNode* node);
// An initializer whose fresh reference the local must own: an allocating builtin call, a
// concatenation chain, a call returning a reference type, a constructor-less `new`, or an int
// or float array literal of 1..256 elements.
bool jit_is_allocating_initializer(AstNode* init);
// The function body assigns to an identifier of that name.
bool jit_body_assigns(AstNode* body, const char* name);
// A fresh reference the taker must own: a concatenation chain, an allocating builtin call or
// a call of a script function or method returning a reference type.
bool jit_is_fresh_reference(AstNode* node);

// ---- Lowering ----------------------------------------------------------------------------

void lower_jit_statement(AstNode* statement, u32 base);
u8 lower_jit_expression(AstNode* node, u32* tmp);
bool jit_expr_is_float(AstNode* node);
u8 lower_as_float(AstNode* node, u8 reg, u32* tmp);
// A string literal becomes a CONST; anything else is lowered as an expression.
u8 lower_constant(AstNode* node, u32* tmp);

// Calls, allocations and strings (lower_call.cpp).
u8 lower_jit_call(AstNode* call, u32* tmp);
u8 lower_jit_new(AstNode* node, u32* tmp);
u8 lower_jit_array_literal(AstNode* node, u32* tmp);
u8 lower_string_concat(AstNode* node, u32* tmp, bool* owned);
u8 lower_string_concat_pair(AstNode* node, u32* tmp);
u8 lower_string_compare(AstNode* node, u32* tmp);
bool jit_call_is_float(AstNode* call);
void lower_this_field_store(const char* field, u32 mask, u32 op, AstNode* value, u32* tmp);
void lower_object_field_store(u8 receiver, const char* class_name, const char* field, u32 mask, u32 op,
                              AstNode* value, u32* tmp);

// JitArithOp of a binary operator token (TokenKind 13..30) or compound assignment token
// (31..41); -1 when it has none.
i32 binary_op_to_jit_arith(u32 token);
i32 compound_op_to_jit_arith(u32 token);

}  // namespace tarvik
