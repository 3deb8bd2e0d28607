// The bytecode compiler: turns the checked tree into one main Chunk whose constants hold every
// function and class with their own chunks. CompileProgram is the entry the compile driver
// calls; CompileNode compiles any node into the chunk being filled.
//
// Process-wide state (compilation is not re-entrant): the last emitted line, the name of the
// function being compiled (for CALL_SELF), the temporary-name counter, the class registry and
// the class context. CompileProgram resets it at the start; ResetCodegenState clears it after
// an aborted compilation.
#pragma once

#include "compiler/front/ast.h"
#include "compiler/codegen/locals.h"
#include "runtime/bytecode/chunk.h"

namespace tarvik {

// Compiles the program's root block into a new main chunk ending in RETURN_NONE. Errors print
// one line and end the compilation through abort_compile (the chunk and every body under
// construction are freed first). Reads the optimisation, debug-information and JIT settings.
Chunk* CompileProgram(AstNode* root, const char* file_name);

// Clears the process-wide code-generator state (the driver calls it after an abort).
void ResetCodegenState();

// Compiles one node: LINE first (when debug information is on and the line changed), then the
// node's form. An expression leaves exactly one value; a statement leaves none.
void CompileNode(AstNode* node, Chunk* chunk, LocalTable* locals, LoopContext* loop,
                 const char* file_name);

// ---- Shared between the code generator's parts -------------------------------------------

extern i32 codegen_last_line;
extern const char* codegen_function_name;
extern u32 codegen_temp_counter;

bool OptimizeOn();
bool DebugInfoOn();
void EmitLineFor(Chunk* chunk, const AstNode* node);
// A string constant of the text; its index (aborts when the pool refuses it).
u16 StringConstant(Chunk* chunk, const char* text);
u16 ValueConstant(Chunk* chunk, Value value);
// GET_LOCAL0..3 or GET_LOCAL s; SET_LOCAL0..3 or SET_LOCAL s.
void EmitGetLocal(Chunk* chunk, u32 slot);
void EmitSetLocalShort(Chunk* chunk, u32 slot);
// "__tmp_var_%d" with the next number.
void NextTempName(char out[32]);

// Expressions and conditions.
void CompileJumpIfFalse(AstNode* condition, Chunk* chunk, LocalTable* locals, LoopContext* loop,
                        const char* file_name, JumpList* false_jumps);
void CompileJumpIfTrue(AstNode* condition, Chunk* chunk, LocalTable* locals, LoopContext* loop,
                       const char* file_name, JumpList* true_jumps);
bool IsShortCircuit(const AstNode* condition);
// Statements: a statement node, or an expression whose value is dropped.
void CompileStatement(AstNode* node, Chunk* chunk, LocalTable* locals, LoopContext* loop,
                      const char* file_name);
void CompileIncDec(AstNode* node, Chunk* chunk, LocalTable* locals);
void CompileExpressionForm(AstNode* node, Chunk* chunk, LocalTable* locals, LoopContext* loop,
                           const char* file_name);
void CompileStatementForm(AstNode* node, Chunk* chunk, LocalTable* locals, LoopContext* loop,
                          const char* file_name);
// Assignments; with want_value the assigned value stays on the stack.
void CompileAssign(AstNode* node, Chunk* chunk, LocalTable* locals, LoopContext* loop,
                   const char* file_name, bool want_value);
void CompileCall(AstNode* node, Chunk* chunk, LocalTable* locals, LoopContext* loop,
                 const char* file_name);
void CompileSwitch(AstNode* node, Chunk* chunk, LocalTable* locals, LoopContext* loop,
                   const char* file_name);
void CompileFunction(AstNode* node, Chunk* chunk, LocalTable* locals, const char* file_name);
void CompileEnumDecl(AstNode* node, Chunk* chunk, LocalTable* locals);
void CompileClass(AstNode* node, Chunk* chunk, const char* file_name);
void CompileImport(AstNode* node, Chunk* chunk);
// A new reference for a constant initializer (literal, array or object of constants), or 0.
Value ConstantInitializerToValue(const AstNode* node);

// Inline expansion: true when the call was compiled by expanding its resolved top-level
// declaration (an `inline` function or a marked candidate) in place.
extern u32 codegen_inline_candidate_depth;
extern u32 codegen_inline_depth;
bool TryInlineCall(AstNode* call, Chunk* chunk, LocalTable* locals, LoopContext* loop, const char* file_name);
// Replaces every identifier `name` in the subtree (respecting shadowing) by a copy of
// replacement; returns the node itself, or the copy for a matching identifier.
AstNode* SubstituteIdentifier(AstNode* node, const char* name, const AstNode* replacement, bool active);
// 1 when the subtree would capture or clobber a local of the caller.
i32 CheckInlineConflicts(AstNode* node, const LocalTable* locals, const AstNode* decl);
// 1 when an AST_RETURN occurs in the subtree outside nested functions.
i32 ContainsReturn(AstNode* node);

// Built-in names.
i32 ResolveBuiltinPath(const AstNode* node, u32* module, u32* function);
i32 IsLocalRooted(const AstNode* node, const LocalTable* locals);
// The opcode of one of the fifteen one-opcode global functions (u64 and i64 included), or -1.
i32 BuiltinGlobalOpcode(const char* name);

// Small type tests on inferred masks.
inline bool IsStringish(u32 t) {
    return t != 0 && (t & ~u32(0x2 | 0x10)) == 0;
}
inline bool IsNumericMask(u32 t) {
    return t != 0 && (t & ~u32(0x4 | 0x8)) == 0;
}

}  // namespace tarvik
