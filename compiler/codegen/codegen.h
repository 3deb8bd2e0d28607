// The bytecode compiler: turns the checked tree into one main Chunk whose constants hold every
// function and class with their own chunks. CompileProgram is the entry the compile driver
// calls; CompileNode compiles any node into the chunk being filled.
//
// State: CompileProgram makes one CodegenState and hands it to every part, so a compilation
// started while another one runs (VM.Compile reached from inside a compilation) has its own
// and leaves the other's untouched. Nothing of the code generator is process-wide.
#pragma once

#include <memory>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "compiler/codegen/class_registry.h"
#include "compiler/codegen/locals.h"
#include "compiler/front/ast.h"
#include "compiler/front/scope_rule.h"
#include "runtime/bytecode/chunk.h"

namespace tarvik {

struct JitEligibilityTable;  // compiler/analysis/jit_eligibility.h
struct JitLoweringQueue;     // compiler/lower/lower.h
struct NumericEvidence;      // compiler/codegen/opt_peephole.h

// What code generation hands to the stages around it, owned by the caller; each may be null.
struct CodegenLinks {
    JitEligibilityTable* eligibility = nullptr;  // the --check report rows the lowering completes
    NumericEvidence* numeric_evidence = nullptr;  // notes for the peephole pass
};

// The state of one program's code generation.
struct CodegenState {
    const char* file_name = nullptr;  // the source's name, written into every body chunk
    AstNode* root = nullptr;          // the program's root block (calls, inline expansion)
    i32 last_line = -1;               // the line of the last LINE of the body being compiled
    const char* function_name = nullptr;  // the function being compiled (CALL_SELF)
    u32 temp_counter = 0;             // numbers of the hidden temporaries' names
    // A loop body's closing brace, marked under a debugger: the block whose end marks it (set
    // by the loop before it compiles the body) and where the mark went (the block sets it).
    const AstNode* turn_block = nullptr;
    u32 turn_end = 0;
    u32 inline_candidate_depth = 0;   // nesting of inline expansions (candidates, `inline`)
    u32 inline_depth = 0;
    // The names the closure body being compiled holds as copies in its own scope (its
    // captures, read and written as globals); null outside closures and in method bodies.
    const std::vector<const char*>* closure_copies = nullptr;
    ClassRegistry classes;            // the program's top-level classes
    ClassContext class_context = {};  // the class whose methods are being compiled
    JitLoweringQueue* jit_queue = nullptr;  // the functions lowered so far (JIT setting on)
    // Names the program may bind again (assigned, ++ or --, declared by a top-level `let` or
    // by more than one top-level function); made at the first typed call that asks.
    std::unique_ptr<std::unordered_set<std::string_view>> rebound_names;
    CodegenLinks links;

    CodegenState() = default;
    CodegenState(const CodegenState&) = delete;
    CodegenState& operator=(const CodegenState&) = delete;
    ~CodegenState();  // frees the class registry and the class context
};

// Compiles the program's root block into a new main chunk ending in RETURN_NONE. Errors print
// one line and end the compilation through abort_compile (the chunk and every body under
// construction are freed first). Reads the optimisation, debug-information and JIT settings.
Chunk* CompileProgram(AstNode* root, const char* file_name, CodegenLinks links = {});

// Owns a chunk under construction: freed on every path out unless released to the caller.
struct ChunkFreer {
    void operator()(Chunk* chunk) const { free_chunk(chunk); }
};
using ChunkOwner = std::unique_ptr<Chunk, ChunkFreer>;

// Compiles one node: LINE first (when debug information is on and the line changed), then the
// node's form. An expression leaves exactly one value; a statement leaves none.
void CompileNode(CodegenState* cg, AstNode* node, Chunk* chunk, LocalTable* locals, LoopContext* loop);

// ---- Shared between the code generator's parts -------------------------------------------

bool OptimizeOn();
bool DebugInfoOn();
void EmitLineFor(CodegenState* cg, Chunk* chunk, const AstNode* node);
// A string constant of the text; its index (aborts when the pool refuses it).
u16 StringConstant(Chunk* chunk, const char* text);
u16 ValueConstant(Chunk* chunk, Value value);
// GET_LOCAL0..3 or GET_LOCAL s; SET_LOCAL0..3 or SET_LOCAL s.
void EmitGetLocal(Chunk* chunk, u32 slot);
void EmitSetLocalShort(Chunk* chunk, u32 slot);
// The next temporary's name ("$tmp" and a number): no name of a program can spell it.
void NextTempName(CodegenState* cg, char out[32]);

// Expressions and conditions.
void CompileJumpIfFalse(CodegenState* cg, AstNode* condition, Chunk* chunk, LocalTable* locals, LoopContext* loop, JumpList* false_jumps);
void CompileJumpIfTrue(CodegenState* cg, AstNode* condition, Chunk* chunk, LocalTable* locals, LoopContext* loop, JumpList* true_jumps);
bool IsShortCircuit(const AstNode* condition);
// Statements: a statement node, or an expression whose value is dropped.
void CompileStatement(CodegenState* cg, AstNode* node, Chunk* chunk, LocalTable* locals, LoopContext* loop);
void CompileIncDec(CodegenState* cg, AstNode* node, Chunk* chunk, LocalTable* locals);
void CompileExpressionForm(CodegenState* cg, AstNode* node, Chunk* chunk, LocalTable* locals, LoopContext* loop);
void CompileStatementForm(CodegenState* cg, AstNode* node, Chunk* chunk, LocalTable* locals, LoopContext* loop);
// The names a body (not the functions in it) assigns a value that may hold something whose
// release runs script code, into the table's reference_assigned.
void NoteReferenceAssignments(AstNode* body, LocalTable* table);
// A block's statements; with own_scope the block is a scope of names (every block but a
// body's outermost, which shares the parameters' level).
void CompileBlock(CodegenState* cg, AstNode* block, Chunk* chunk, LocalTable* locals, LoopContext* loop,
                  bool own_scope);
// Assignments; with want_value the assigned value stays on the stack.
void CompileAssign(CodegenState* cg, AstNode* node, Chunk* chunk, LocalTable* locals, LoopContext* loop, bool want_value);
void CompileCall(CodegenState* cg, AstNode* node, Chunk* chunk, LocalTable* locals, LoopContext* loop);
void CompileSwitch(CodegenState* cg, AstNode* node, Chunk* chunk, LocalTable* locals, LoopContext* loop);
void CompileFunction(CodegenState* cg, AstNode* node, Chunk* chunk, LocalTable* locals);
void CompileEnumDecl(AstNode* node, Chunk* chunk, LocalTable* locals);
void CompileClass(CodegenState* cg, AstNode* node, Chunk* chunk);
void CompileImport(AstNode* node, Chunk* chunk);
// A new reference for a constant initializer (literal, array or object of constants), or 0.
Value ConstantInitializerToValue(const AstNode* node);

// Inline expansion: true when the call was compiled by expanding its resolved top-level
// declaration (an `inline` function or a marked candidate) in place.
bool TryInlineCall(CodegenState* cg, AstNode* call, Chunk* chunk, LocalTable* locals, LoopContext* loop);
// Replaces every identifier `name` in the subtree (respecting shadowing) by a copy of
// replacement; returns the node itself, or the copy for a matching identifier.
AstNode* SubstituteIdentifier(AstNode* node, const char* name, const AstNode* replacement, bool active);
// 1 when the subtree would capture or clobber a local of the caller.
i32 CheckInlineConflicts(AstNode* node, const LocalTable* locals, const AstNode* decl);
// 1 when an AST_RETURN occurs in the subtree outside nested functions.
i32 ContainsReturn(AstNode* node);

// Built-in names.
i32 ResolveBuiltinPath(const AstNode* node, u32* module, u32* function);
i32 IsLocalRooted(CodegenState* cg, const AstNode* node, const LocalTable* locals);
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
