// The bytecode compiler's small toolkit: the table of local slot names of the body being
// compiled, jump lists, loop contexts (the jumps of break and continue), and the emission and
// patching of operands under the 16-bit limits. All operands are written low byte first.
#pragma once

#include <string>
#include <vector>

#include "runtime/bytecode/chunk.h"
#include "runtime/values/value.h"

namespace tarvik {

struct AstNode;

// Where the named locals of one body can be seen, recorded for the debugger while the body is
// compiled (LocalScope, runtime/bytecode/chunk.h): a declaration opens its register's scope
// after the store that gives it its value, the end of the block, loop, catch clause or inline
// expansion that declared it closes it, and the parameters are seen over the whole body. A
// register serves one name after another, so the code ranges are kept beside the table.
struct LocalScopes {
    struct Entry {
        std::string name;
        u32 slot;
        u32 start;
        u32 end;  // OPEN while the scope lasts
    };
    static constexpr u32 OPEN = 0xFFFFFFFF;
    std::vector<Entry> entries;
    i32 open[MAX_LOCALS];  // the open entry of each register, or -1
    LocalScopes() {
        for (i32& e : open) e = -1;
    }
};

// The registers of one function or method body, held as a stack: slot = index.
//
// Names are scoped by the scope rule (compiler/front/scope_rule.h): a block, a `for`
// statement, the body of an `iter` or `foreach` loop that has a scope of its own together with
// the loop's variables, a catch clause and an inline expansion each open a scope. A
// declaration takes the register of a name its own scope declared already, else the next
// register; the end of a scope gives back every register taken since it opened, whatever its
// name, so a body needs as many registers as its deepest nesting of live locals, and a name
// an inner declaration hid means the enclosing variable again. A declaration made below a
// statement's top (in an `if` branch, a loop body or a `switch` case without a scope of its
// own) gets its register reserved, and set to nil, before the statement runs: so a name read
// after a loop that never ran, or a branch not taken, gives nil (ReserveNestedDeclarations).
// The temporaries the compiler adds are named with COMPILER_TEMPORARY_MARK, which no name
// of a program can spell. The body itself (its parameters and outermost statements) is level 0.
struct LocalTable {
    char* names[MAX_LOCALS] = {};  // owned copies; null for a register taken without a name
    u32 levels[MAX_LOCALS] = {};   // the nesting level of the scope that declared each name
    // The declaration a reserved register waits for: its name is not seen before that
    // declaration is compiled. Null for every other register.
    const AstNode* pending[MAX_LOCALS] = {};
    // Whether the register may hold a value whose release runs script code (an instance, or
    // what may hold one): the end of its scope sets it to nil.
    bool clear_at_end[MAX_LOCALS] = {};
    i32 count = 0;        // registers taken
    i32 peak = 0;         // most registers taken at once: what the body's frame needs
    u32 level = 0;        // the nesting level of the scope being compiled
    LocalScopes* scopes = nullptr;  // the body's scopes; null when none are recorded (--strip)
    // Every name the body declared, in any scope, once each (the JIT lowering asks whether a
    // name is a local anywhere); temporaries are not among them.
    std::vector<std::string> declared;
    // The first name each register carried, up to the peak: the register names a chunk keeps
    // beside its scopes (the parameters first).
    std::vector<std::string> register_names;
    // The names the body assigns a value that may hold something whose release runs script
    // code (NoteReferenceAssignments): a block's variable of such a name is set to nil at the
    // end of its block whatever its initial value.
    std::vector<std::string> reference_assigned;
};

// A growable list of operand positions.
struct JumpList {
    u32* positions;  // owned
    i32 count;
    i32 capacity;
};

// The jumps that leave a loop, switch or body, and those that go to its continue target.
struct LoopContext {
    JumpList break_jumps;      // JUMP operands leaving the construct
    i32 try_depth;             // try blocks open at this point of the function
    i32 entry_try_depth;       // try depth when the context was opened
    i32 continue_try_depth;    // try depth at the entry of the loop `continue` goes to: a
                               // switch passes its enclosing loop's on, so a `continue` in a
                               // switch leaves the try blocks opened since that loop began
    JumpList continue_jumps;   // JUMP operands going to the continue target
    i32 continue_target;       // -1 until set
    JumpList break_leaves;     // TRY_LEAVE target operands leaving the construct
    JumpList continue_leaves;  // TRY_LEAVE target operands going to the continue target
    bool breakable;            // `break` may leave it: loops and switches, not a body
    bool continuable;          // `continue` has a loop to go to: loops, and a switch inside one
    // Registers taken where the construct's body begins: a `break` (`continue`) clears the
    // scoped locals above them before it leaves (ClearScopedLocals). A switch passes its
    // enclosing loop's continue count on. MAX_LOCALS until set: nothing to clear.
    i32 break_locals;
    i32 continue_locals;
};

// ---- Locals ----
// Takes the next register for a copy of name, declared in the current scope; at 128 registers
// prints the locals message and aborts.
u32 AddLocal(LocalTable* table, const char* name);
// Takes the next register for one of the compiler's own temporaries ("$tmpN", numbered by
// counter), which no source name can reach.
u32 AddTemporary(LocalTable* table, u32* counter);
// The register a declaration of `name` in the current scope stores into: the one the scope
// declared under that name already, else the one reserved for this declaration, else the next.
// `declaration` is the declaring node (null for none). With clear_at_end the register is set
// to nil when its scope ends.
u32 DeclareLocal(LocalTable* table, const char* name, const AstNode* declaration = nullptr, bool clear_at_end = false);
// DeclareLocal in two steps, for a declaration whose name must not be seen while something
// before it compiles (a loop's bounds): the register, taken without its name being seen when it
// is a new one; then the name seen from here on.
u32 PrepareLocal(LocalTable* table, const char* name, const AstNode* declaration);
void CompleteLocal(LocalTable* table, u32 slot, bool clear_at_end = false);
// First slot with that name from 0 upwards, or -1.
i32 FindLocal(const LocalTable* table, const char* name);
// Last slot with that name, or -1 (also for a null table).
i32 FindLocalInnermost(const LocalTable* table, const char* name);
// 1 and the slot when the node is an identifier naming a local (innermost), else 0.
i32 LocalSlotOf(const AstNode* node, const LocalTable* table, u32* slot);
// 1 when the table exists, holds a name and slot 0 is "this".
i32 IsMethodContext(const LocalTable* table);
// Registers a body needs: the peak of its table.
i32 LocalRegisterCount(const LocalTable* table);
// Frees every name and sets the count to 0.
void FreeLocalTable(LocalTable* table);
// Gives back the registers from slot `count` upwards (the peak stays).
void TruncateLocalTable(LocalTable* table, i32 count);
// Prints the locals message and aborts (callers that add names directly).
[[noreturn]] void AbortTooManyLocals();
// Whether a local of this type may hold a value whose release runs script code.
bool MayHoldDestructible(u32 type_mask);

// ---- Scopes of names ----
// Opens a scope (one level deeper); gives the mark of the debugger's scopes that its close
// takes. Nothing for a null table (the top level, whose names are globals).
u32 OpenNameScope(LocalTable* table);
// Ends the scope opened last: sets to nil the registers it declared that may hold a value
// whose release runs script code (so that such values go when the block ends, as in compiled
// code), closes the debugger's scopes opened since the mark, gives back every register taken
// since the scope opened and goes back one level.
void CloseNameScope(LocalTable* table, u32 mark, Chunk* chunk);
// Emits the nil stores of the registers from slot `from` upwards that a scope's end clears
// (what a `break` or `continue` does before it leaves the scopes it stands in).
void ClearScopedLocals(LocalTable* table, i32 from, Chunk* chunk);
// Reserves, and sets to nil, a register for each declaration the statement makes below its
// top into the current scope (ForEachNestedDeclaration) that has none yet, unless the scope
// declares that name already.
void ReserveNestedDeclarations(LocalTable* table, AstNode* statement, Chunk* chunk);

// ---- Scopes of locals, for the debugger ----
// Opens the scope of the local in `slot` at code offset `at`, unless it is open already or
// the register holds one of the compiler's temporaries. Nothing when the table records no
// scopes.
void OpenLocalScope(LocalTable* table, u32 slot, u32 at);
// The scopes opened so far: what the end of a block closes down to.
u32 LocalScopeMark(const LocalTable* table);
// Closes at `at` every scope opened since the mark that is still open.
void CloseLocalScopes(LocalTable* table, u32 mark, u32 at);
// Closes every scope at the end of the chunk's code and stores the scopes that hold code into
// the chunk's debug names (which must exist). Aborts when memory runs out.
void StoreLocalScopes(Chunk* chunk, LocalTable* table);

// ---- Jump lists and loop contexts ----
void AppendJump(JumpList* list, u32 position);
void FreeJumpList(JumpList* list);
// Opens a loop's context (breakable and continuable) with the given try depth (all three
// depth fields) and empty lists.
void OpenLoopContext(LoopContext* context, i32 try_depth);
void FreeLoopContext(LoopContext* context);

// ---- Emission ----
void EmitU16(Chunk* chunk, u16 value);
void EmitU32(Chunk* chunk, u32 value);
void EmitOp(Chunk* chunk, u8 opcode);
void EmitOpU8(Chunk* chunk, u8 opcode, u8 operand);
void EmitOpU16(Chunk* chunk, u8 opcode, u16 operand);
// Emits the opcode and the placeholder 0xFFFF; returns the position of the operand.
u32 EmitJump(Chunk* chunk, u8 opcode);
// Writes the forward offset code_length - position - 2 (aborts at 0x10000 or more).
void PatchJump(Chunk* chunk, u32 position);
// Writes an absolute code address (aborts at 0x10000 or more with the offset message).
void PatchAddress(Chunk* chunk, u32 position, u32 value);
// LOOP back to the instruction at `start` (aborts when the offset reaches 0x10000).
void EmitLoop(Chunk* chunk, u32 start);
// Writes a u16 operand in place.
void WriteU16At(Chunk* chunk, u32 position, u16 value);
void PatchJumpList(Chunk* chunk, JumpList* list);
// Patches breaks to here and continues to target, then frees the four lists.
void PatchLoopContext(Chunk* chunk, LoopContext* context, u32 target);
// Patches the breaks of a switch to here and hands its continues to the enclosing context.
void CloseSwitchContext(Chunk* chunk, LoopContext* inner, LoopContext* outer);

// Aborts with the absolute-address message when the address does not fit 16 bits.
void CheckAbsoluteAddress(u32 address);

}  // namespace tarvik
