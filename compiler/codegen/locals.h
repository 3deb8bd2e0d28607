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
// after the store that gives it its value, the end of the block, loop or catch clause that
// declared it closes it, and the parameters are seen over the whole body. The table itself
// keeps every register's name (it only grows), so the code ranges are kept beside it.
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

// Local slot names of one function or method body; slot = index.
//
// Names are block scoped, as the analyzer sees them: a block, a `for` statement (its header
// and body), the body of an `iter` or `foreach` loop together with the loop's variables, a
// catch clause and an inline expansion each open a scope. A declaration takes the register
// of a name its own scope declared already; one that shadows a name of an enclosing scope
// gets a register of its own, and the end of a scope hides what it declared, so that a name
// means the enclosing variable again. A register whose scope has ended is taken again by the
// next declaration of its name, so sibling blocks share it. The body itself (its parameters
// and its outermost statements) is level 0.
struct LocalTable {
    char* names[MAX_LOCALS];  // owned copies; a hidden name carries a mark (HideLocal)
    u32 levels[MAX_LOCALS];   // the nesting level of the scope that declared each name
    i32 count;
    i32 peak;  // most names held at once: temporaries dropped again still need their registers
    u32 level;            // the nesting level of the scope being compiled
    LocalScopes* scopes;  // the body's scopes (shared by the copies of the table its loops
                          // compile against); null when none are recorded (--strip)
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
};

// ---- Locals ----
// Adds a copy of name at the next slot, declared in the current scope; at 128 names prints the
// locals message and aborts.
u32 AddLocal(LocalTable* table, const char* name);
// The register a declaration of `name` in the current scope stores into: the one the scope
// declared under that name already, else one whose scope has ended, else a new one.
u32 DeclareLocal(LocalTable* table, const char* name);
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
// A copy of the table (names duplicated) for the loop bodies that work on one.
void CopyLocalTable(LocalTable* to, const LocalTable* from);
// Takes back what a loop compiled against its copy: every name (the copy's own and any it
// hid or took again), the count and the peak. The copy is left empty.
void AdoptLocalTable(LocalTable* table, LocalTable* copy);
// Drops the names from slot `count` upwards (the peak stays).
void TruncateLocalTable(LocalTable* table, i32 count);
// The name of a slot whose scope has ended: no lookup finds it from then on, so a name it hid
// is found again; the debugger still shows it (DebugLocalName). The slot stays taken.
void HideLocal(LocalTable* table, u32 slot);
// A slot's name as the debugger shows it (a hidden one without its mark).
const char* DebugLocalName(const char* name);
// Prints the locals message and aborts (callers that add names directly).
[[noreturn]] void AbortTooManyLocals();

// ---- Scopes of names ----
// Opens a scope (one level deeper); gives the mark of the debugger's scopes that its close
// takes. Nothing for a null table (the top level, whose names are globals).
u32 OpenNameScope(LocalTable* table);
// Ends the scope opened last: hides every name it declared, goes back one level and closes
// the debugger's scopes opened since the mark at code offset `at`.
void CloseNameScope(LocalTable* table, u32 mark, u32 at);

// ---- Scopes of locals, for the debugger ----
// Opens the scope of the local in `slot` at code offset `at`, unless it is open already or
// its name is one of the compiler's temporaries. Nothing when the table records no scopes.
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
