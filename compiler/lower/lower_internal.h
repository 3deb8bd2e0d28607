// What the parts of the lowering share: the state of the function being lowered, the IR
// emitters, register numbering and the discard rule, and the tests on syntax nodes that more
// than one part asks. The state of one function's lowering lives on LowerFunctionToJitIr's
// stack and every function that reads or changes it takes it as its first parameter, so two
// lowerings (one started inside another's compilation) never share anything.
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
    u32 value_type;          // while a foreach runs: the int, char or bool type of its variables
    u32 location_type;       // the type its declaration (or parameter) gives it, 0 unknown
};

// A loop or switch being lowered: the jumps that leave it and those that go to its continue
// point, as offsets of displacements to patch.
struct JitLoopContext {
    JitLoopContext* previous;
    u8 is_loop;  // while, for, iter, foreach; 0 for a switch
    std::vector<u32> breaks;
    std::vector<u32> continues;
    size_t bindings;     // the names seen where its body begins: a break or continue releases
                         // the owned locals bound since, as the end of their blocks does
    u64 unset_at_break;  // JitLoweringState::unset at its breaks, joined
};

// A name the lowering sees at the point it has reached, and its register. Scopes end as the
// code generator ends them (blocks, `for`, loops whose bodies have a scope of their own), so
// a name means the register the bytecode uses for it at the same point.
struct JitBinding {
    const char* name;  // borrowed from the tree (or the local names)
    u8 slot;
    // A `foreach` variable that outlives its loop (a body without a scope of its own): the
    // interpreter leaves nil in it at the end, which no int or float register holds.
    u8 nil_after_loop;
};

// The working state of one function being lowered.
struct JitLoweringState {
    CodegenState* cg;  // the code generator's state: classes, class context, root
    u8 discarded;
    const char* reason;  // "" until the first refusal
    AstNode* function;
    Chunk* chunk;
    const char* const* names;  // the first name of each register, in slot order
    u32 local_count;           // registers of the locals (temporaries of the IR come after them)
    const char* const* declared;  // every name the function declares, in any scope
    u32 declared_count;
    u32 first_slot;                  // the code generator's slots in front of names[0]
    std::vector<JitBinding> bindings;  // innermost last
    // The registers of the locals that may hold nothing the function wrote where the lowering
    // stands, on some path (bit r: register r): a variable declared without a value, or one
    // whose loop or branch may not have run, which the interpreter reads as nil. A read of one
    // keeps the function interpreted. Written locals leave the set; paths join by union.
    u64 unset;
    // The name of the target of the plain assignment being lowered: its lookup is a store.
    const char* storing_name;
    // The codegen's registers of owned locals (by a `let` whose value the function allocates)
    // are replaced by registers of their own above the locals, so that no register holds an
    // owned reference at one point and a number at another; by declaring node.
    std::vector<std::pair<const AstNode*, u8>> owned_registers;
    u32 register_base;  // the first register after the locals and the owned ones: temporaries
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
    // An `&&` or `||` gives the operand that decides it, of that operand's own type, where the
    // analyzer types the whole as bool. The consumer about to lower such a node names it here
    // when it reads no more than the value's truth, or when it has checked every operand
    // against the type it hands the value on as (a return); any other use of an operand that
    // is not a bool is refused. Each is taken (and cleared) by the node it names.
    const AstNode* truth_only;
    const AstNode* kinds_checked;
    // The register the latest read of a reference field was loaded into (borrowed from the
    // instance), -1 for none, and the IR length right after that load: a call argument that is
    // such a read is retained for the call.
    i32 field_reference;
    u32 field_reference_end;
    u8 reads_reference_fields;  // the IR loads a reference from a field (the walk of lower_borrow.cpp)
};

// ---- Discarding and registers ----------------------------------------------------------

// Records the reason when none is recorded yet, and marks the function discarded. Lowering
// goes on and keeps the IR well formed; it is thrown away at the end.
void JitDiscard(JitLoweringState& L, const char* reason);

// The next temporary of a statement. Register numbers stop at 63: a statement that needs
// more discards the function.
u8 JitFresh(JitLoweringState& L, u32* tmp);
// The register is the newest temporary of the counter (not a local).
bool JitIsNewestTemp(JitLoweringState& L, u8 reg, u32 tmp);

// ---- Emitters ----------------------------------------------------------------------------

u32 JitIrLength(JitLoweringState& L);
void JitIrEmitByte(JitLoweringState& L, u8 byte);
void JitIrEmitU16(JitLoweringState& L, u16 value);
void JitIrEmitU64(JitLoweringState& L, u64 value);
// An operation with one byte per operand.
void JitEmit(JitLoweringState& L, u8 op, std::initializer_list<u8> operands);
// IMM8 when the value fits in a signed byte, else IMM.
void JitEmitInt(JitLoweringState& L, u8 dst, i64 value);
// JUMP with the placeholder; the offset of its displacement.
u32 JitIrEmitJump(JitLoweringState& L);
// CMP_JUMP or FCMP_JUMP a, b, cc with the placeholder; the offset of its displacement.
u32 JitIrEmitCmpJump(JitLoweringState& L, u8 op, u8 a, u8 b, u8 cc);
void JitIrEmitLoop(JitLoweringState& L, u32 head);
void JitIrEmitCmpLoop(JitLoweringState& L, u8 a, u8 b, u8 cc, u32 head);
// Patches the displacement at `at` to jump to the current end.
void JitPatchToHere(JitLoweringState& L, u32 at);
void JitPatchListToHere(JitLoweringState& L, const std::vector<u32>& list);
// HELPER2 tmp = release(reg, reg).
void JitIrEmitRelease(JitLoweringState& L, u8 reg, u32* tmp);
// The register itself when it is a float, else I2F into a fresh temporary.
u8 JitIrEmitI2f(JitLoweringState& L, u8 reg, bool is_float, u32* tmp);
// Releases of every owned local in slot order, except `except_slot` (-1 for none).
void JitIrReleaseOwnedLocals(JitLoweringState& L, u32* tmp, i32 except_slot);
// CONST of a string constant of the chunk into a fresh temporary ("constant pool too large
// for a JIT constant" when it cannot be indexed).
u8 JitEmitStringConstant(JitLoweringState& L, const char* text, u32* tmp);

// ---- Locals and classes ------------------------------------------------------------------

// The slot of the local that name means where the lowering stands, or -1.
i32 JitFindLocal(JitLoweringState& L, const char* name);
// The slot when the node is an identifier naming a local, else -1.
i32 JitLocalOf(JitLoweringState& L, const AstNode* node);
// Some local of the function, in any scope, has that name (for walks that look ahead of the
// point the lowering stands at and only ask whether a name is a local).
bool JitNamesSomeLocal(JitLoweringState& L, const char* name);
// The register a declaration recorded (its node's slot field, plus 1, in the code
// generator's numbering), or -1 when it has none this lowering can use.
i32 JitRecordedSlot(JitLoweringState& L, u32 recorded);
// Makes the name mean that slot from here on, in the current scope.
void JitBind(JitLoweringState& L, const char* name, i32 slot);
// Scopes of names: the mark to end one at, and its end, which releases the owned locals bound
// since the mark (their blocks end: what they hold goes now, as the interpreter's end of a
// block sets such registers to nil); the release takes temporaries from `base` on, the first
// one free where the lowering stands.
size_t JitOpenScope(JitLoweringState& L);
void JitCloseScope(JitLoweringState& L, size_t mark, u32 base);
// Releases the owned locals bound since the mark, leaving the names bound (a break or
// continue that leaves their blocks).
void JitReleaseBoundSince(JitLoweringState& L, size_t mark, u32 base);
// The register the lowering gives a declaration: its own for an owned local, else the one the
// code generator recorded (JitRecordedSlot).
i32 JitDeclarationSlot(JitLoweringState& L, const AstNode* declaration, u32 recorded);
// The register is written on every path from here (or may not be).
inline void JitMarkWritten(JitLoweringState& L, i32 slot) {
    if (slot >= 0 && slot < 64) L.unset &= ~(u64(1) << slot);
}
inline void JitMarkUnset(JitLoweringState& L, i32 slot) {
    if (slot >= 0 && slot < 64) L.unset |= u64(1) << slot;
}
// The class known for a local: the class of its `new`, or a parameter's declared class.
const char* JitLocalClass(JitLoweringState& L, i32 slot);
// The function being lowered is a method with a receiver.
bool JitInInstanceMethod(JitLoweringState& L);
// The name is a field of the current class that `this` reaches.
bool JitIsThisField(JitLoweringState& L, const char* name);

// How a value of a field (or a property read) is loaded.
enum JitFieldClass : u8 { JIT_FIELD_NONE, JIT_FIELD_FLOAT, JIT_FIELD_SCALAR, JIT_FIELD_REFERENCE };
JitFieldClass JitFieldClassOf(u32 mask);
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
JitElementClass JitElementClassOf(u32 mask);
// The base of an element access: a local (its register), or a string or typed-array field of
// this, loaded into a temporary. False when it is neither; slot is -1 for a field.
bool JitLowerElementBase(JitLoweringState& L, AstNode* object, u32* tmp, u8* reg, u32* mask, i32* slot);
// An int literal index 0..255.
bool JitSmallIndex(const AstNode* index, u8* k);
// STORE_THIS/STORE_OBJ tag of a scalar field (1 int, 2 bool, 3 char), 0 for another mask.
u8 JitScalarTag(u32 mask);

// ---- Tests on nodes ----------------------------------------------------------------------

bool JitIsIdentifier(const AstNode* node, const char* name);
bool JitIsThis(const AstNode* node);
bool JitIsStringKey(const AstNode* key);
bool JitIsLiteral(const AstNode* node, u32 literal_type);
// An int literal that parses.
bool JitIntLiteral(const AstNode* node, i64* value);
// A string literal, a string-typed expression, a string field of the current class or a
// concatenation chain.
bool JitIsStringOperand(JitLoweringState& L, const AstNode* node);
// A `+` whose operands are string operands (literals, string-typed expressions, string
// fields of the current class, further chains).
bool JitIsConcatChain(JitLoweringState& L, const AstNode* node);
// Mask test: a bit outside char, float, int and bool.
bool JitMaskNonScalar(u32 mask);
// The type mask of an expression as far as the lowering knows it: a call of a script function
// or method has its declared result, a field of a local of known class its declared type;
// anything else the analyzer's inferred mask.
u32 JitExprMask(JitLoweringState& L, AstNode* node);
// A call of a library function that allocates: a table row with an owned result, or a
// generic native with a reference result.
bool JitIsAllocatingBuiltinCall(JitLoweringState& L, AstNode* node);
// The declaration a script call resolves to (a top-level function or a method), or null.
AstNode* JitScriptCallee(JitLoweringState& L, AstNode* call);
// A call of a script function or method whose declared result is a reference type.
bool JitIsReferenceCall(JitLoweringState& L, AstNode* node);
// A top-level function of the program with that name.
bool JitProgramDeclares(JitLoweringState& L, const char* name);
// A call that runs no code able to change an array's length or release a reference: len,
// int or float of the language, or a pure row of the builtin table.
bool JitCallLeavesArraysAlone(JitLoweringState& L, AstNode* call);
// `new C()` of a class of the program that has no Constructor, own or inherited.
bool JitIsConstructorlessNew(JitLoweringState& L, const AstNode* node);
// An array literal of 1..256 elements whose inferred element type is int or float.
bool JitIsAllocatingArrayLiteral(const AstNode* node);
// An initializer whose fresh reference the local must own: an allocating builtin call, a
// concatenation chain, a call returning a reference type, a constructor-less `new`, or an int
// or float array literal of 1..256 elements.
bool JitIsAllocatingInitializer(JitLoweringState& L, AstNode* init);
// The function body assigns to an identifier of that name.
bool JitBodyAssigns(AstNode* body, const char* name);
// A fresh reference the taker must own: a concatenation chain, an allocating builtin call or
// a call of a script function or method returning a reference type.
bool JitIsFreshReference(JitLoweringState& L, AstNode* node);

// ---- Lowering ----------------------------------------------------------------------------

void LowerJitStatement(JitLoweringState& L, AstNode* statement, u32 base);
u8 LowerJitExpression(JitLoweringState& L, AstNode* node, u32* tmp);
bool JitExprIsFloat(JitLoweringState& L, AstNode* node);
u8 LowerAsFloat(JitLoweringState& L, AstNode* node, u8 reg, u32* tmp);
// A string literal becomes a CONST; anything else is lowered as an expression.
u8 LowerConstant(JitLoweringState& L, AstNode* node, u32* tmp);
// Lowers an expression of which only the truth is read (0 or not 0).
u8 LowerTruthOnly(JitLoweringState& L, AstNode* node, u32* tmp);
// `&&` or `||` (at any depth of such operators) whose every other operand is typed bool: its
// value is a bool however it is decided.
bool JitShortCircuitGivesBool(JitLoweringState& L, const AstNode* node);
bool JitIsShortCircuit(const AstNode* node);
// The types among TYPE_INT, TYPE_CHAR and TYPE_BOOL that a value may have, when it can have
// no other (an && or || whose operands are all bools is a bool); 0 otherwise.
u32 JitScalarKind(JitLoweringState& L, AstNode* node);
// A value of one of those types stored where compiled code takes it as another (the location
// is typed int, char or bool): the interpreter keeps the value as it is, or refuses it.
bool JitStoreChangesType(JitLoweringState& L, u32 location_mask, AstNode* value);
// The type a store into a local is checked against: the analyzer's type of the target, or,
// where that is widened (the variable is given values of several kinds, or values that may
// be wider than their type), the type the local's declaration gave it, as compiled code
// holds it.
u32 JitStoreLocation(JitLoweringState& L, i32 slot, const AstNode* target);
extern const char* const JIT_REASON_LOCAL_OF_ANOTHER_TYPE;

// A register holding a reference read from a field is read after an operation that may
// release what the field held, or handed to a script call (lower_borrow.cpp).
bool JitFieldReadOutlivesRelease(const u8* ir, u32 length);
extern const char* const JIT_REASON_FIELD_READ_OUTLIVED;

// Calls, allocations and strings (lower_call.cpp).
u8 LowerJitCall(JitLoweringState& L, AstNode* call, u32* tmp);
u8 LowerJitNew(JitLoweringState& L, AstNode* node, u32* tmp);
u8 LowerJitArrayLiteral(JitLoweringState& L, AstNode* node, u32* tmp);
u8 LowerStringConcat(JitLoweringState& L, AstNode* node, u32* tmp, bool* owned, bool retain_fields);
u8 LowerStringConcatPair(JitLoweringState& L, AstNode* node, u32* tmp);
u8 LowerStringCompare(JitLoweringState& L, AstNode* node, u32* tmp);
bool JitCallIsFloat(JitLoweringState& L, AstNode* call);
void LowerThisFieldStore(JitLoweringState& L, const char* field, u32 mask, u32 op, AstNode* value, u32* tmp);
void LowerObjectFieldStore(JitLoweringState& L, u8 receiver, const char* class_name, const char* field, u32 mask,
                           u32 op, AstNode* value, u32* tmp);

// JitArithOp of a binary operator token (TokenKind 13..30) or compound assignment token
// (31..41); -1 when it has none.
i32 BinaryOpToJitArith(u32 token);
i32 CompoundOpToJitArith(u32 token);

}  // namespace tarvik
