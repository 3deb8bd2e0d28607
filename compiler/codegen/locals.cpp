#include "compiler/codegen/locals.h"

#include <cstdio>
#include <cstring>

#include "compiler/diagnostics.h"
#include "compiler/front/ast.h"
#include "compiler/front/scope_rule.h"
#include "runtime/errors/diag.h"
#include "runtime/values/memory.h"
#include "runtime/bytecode/opcodes.h"

namespace tarvik {

// ---- Locals ----------------------------------------------------------------------------------

void AbortTooManyLocals() {
    ReportCompilerError("Too many local variables. Max locals is %d. Re-use or re-strucure code.\n",
                        int(MAX_LOCALS));
    abort_compile();
}

namespace {

void NoteDeclared(LocalTable* table, const char* name) {
    if (!name || !name[0] || is_compiler_temporary_name(name)) return;
    for (const std::string& n : table->declared)
        if (n == name) return;
    table->declared.emplace_back(name);
}

// The next register, named `name` (null: none) and not yet seen when `pending` is given.
u32 TakeRegister(LocalTable* table, const char* name, const AstNode* pending) {
    if (table->count >= i32(MAX_LOCALS)) AbortTooManyLocals();
    char* copy = nullptr;
    if (name) {
        copy = counted_strdup(name);
        if (!copy) abort_compile();  // the allocator raised code 8
    }
    const u32 slot = u32(table->count++);
    table->names[slot] = copy;
    table->levels[slot] = table->level;
    table->pending[slot] = pending;
    table->clear_at_end[slot] = false;
    if (table->count > table->peak) table->peak = table->count;
    if (slot >= table->register_names.size()) table->register_names.emplace_back(name ? name : "");
    return slot;
}

bool Seen(const LocalTable* table, i32 slot) {
    return table->names[slot] != nullptr && table->pending[slot] == nullptr;
}

void EmitNilStore(Chunk* chunk, u32 slot) {
    EmitOp(chunk, OP_NIL);
    if (slot < 4) {
        EmitOp(chunk, u8(OP_SET_LOCAL0 + slot));
    } else {
        EmitOpU8(chunk, OP_SET_LOCAL, u8(slot));
    }
}

}  // namespace

u32 AddLocal(LocalTable* table, const char* name) {
    NoteDeclared(table, name);
    return TakeRegister(table, name ? name : "", nullptr);
}

u32 AddTemporary(LocalTable* table, u32* counter) {
    char name[32];
    snprintf(name, sizeof name, "%ctmp%u", COMPILER_TEMPORARY_MARK, unsigned((*counter)++));
    return TakeRegister(table, name, nullptr);
}

u32 PrepareLocal(LocalTable* table, const char* name, const AstNode* declaration) {
    if (!name) name = "";
    NoteDeclared(table, name);
    const i32 visible = FindLocalInnermost(table, name);
    if (visible >= 0 && table->levels[visible] == table->level) return u32(visible);
    for (i32 i = table->count - 1; declaration && i >= 0; i--)
        if (table->pending[i] == declaration && table->names[i] && strcmp(table->names[i], name) == 0) return u32(i);
    // Not seen until CompleteLocal: it waits for no declaration but this one.
    static const AstNode UNNAMED_DECLARATION{};
    return TakeRegister(table, name, declaration ? declaration : &UNNAMED_DECLARATION);
}

void CompleteLocal(LocalTable* table, u32 slot, bool clear_at_end) {
    if (i32(slot) >= table->count) return;
    table->pending[slot] = nullptr;
    if (clear_at_end) table->clear_at_end[slot] = true;
}

u32 DeclareLocal(LocalTable* table, const char* name, const AstNode* declaration, bool clear_at_end) {
    const u32 slot = PrepareLocal(table, name, declaration);
    CompleteLocal(table, slot, clear_at_end);
    return slot;
}

i32 FindLocal(const LocalTable* table, const char* name) {
    if (!table || !name) return -1;
    for (i32 i = 0; i < table->count; i++)
        if (Seen(table, i) && strcmp(table->names[i], name) == 0) return i;
    return -1;
}

i32 FindLocalInnermost(const LocalTable* table, const char* name) {
    if (!table || !name) return -1;
    for (i32 i = table->count - 1; i >= 0; i--)
        if (Seen(table, i) && strcmp(table->names[i], name) == 0) return i;
    return -1;
}

i32 LocalSlotOf(const AstNode* node, const LocalTable* table, u32* slot) {
    if (!node || node->kind != AST_IDENTIFIER || !table) return 0;
    i32 s = FindLocalInnermost(table, node->identifier.name);
    if (s < 0) return 0;
    if (slot) *slot = u32(s);
    return 1;
}

i32 IsMethodContext(const LocalTable* table) {
    return table && table->count > 0 && table->names[0] && strcmp(table->names[0], "this") == 0;
}

i32 LocalRegisterCount(const LocalTable* table) {
    return table->peak > table->count ? table->peak : table->count;
}

void FreeLocalTable(LocalTable* table) {
    TruncateLocalTable(table, 0);
}

void TruncateLocalTable(LocalTable* table, i32 count) {
    if (count < 0) count = 0;
    for (i32 i = count; i < table->count; i++) {
        counted_free(table->names[i]);
        table->names[i] = nullptr;
        table->pending[i] = nullptr;
        table->clear_at_end[i] = false;
    }
    if (count < table->count) table->count = count;
}

bool MayHoldDestructible(u32 type_mask) {
    // Numbers, chars, bools, texts and byte blocks never hold an instance; anything else may
    // (an array or object may hold one, an unknown or widened type may be one).
    constexpr u32 PLAIN = TYPE_NIL | TYPE_CHAR | TYPE_FLOAT | TYPE_INT | TYPE_STRING | TYPE_BOOL | TYPE_BLOCK;
    const u32 m = type_mask & ~u32(TYPE_OPTIONAL);
    return m == 0 || (m & ~PLAIN) != 0;
}

// ---- Scopes of names -------------------------------------------------------------------------

u32 OpenNameScope(LocalTable* table) {
    if (!table) return 0;
    table->level++;
    return LocalScopeMark(table);
}

void CloseNameScope(LocalTable* table, u32 mark, Chunk* chunk) {
    if (!table) return;
    i32 first = table->count;
    while (first > 0 && table->levels[first - 1] >= table->level) first--;
    ClearScopedLocals(table, first, chunk);
    CloseLocalScopes(table, mark, chunk->code_length);
    TruncateLocalTable(table, first);
    if (table->level > 0) table->level--;
}

void ClearScopedLocals(LocalTable* table, i32 from, Chunk* chunk) {
    if (!table) return;
    for (i32 i = table->count - 1; i >= from && i >= 0; i--)
        if (table->clear_at_end[i] && Seen(table, i)) EmitNilStore(chunk, u32(i));
}

void ReserveNestedDeclarations(LocalTable* table, AstNode* statement, Chunk* chunk) {
    if (!table) return;
    ForEachNestedDeclaration(statement, [&](const char* name, AstNode* declaration) {
        for (i32 i = 0; i < table->count; i++)
            if (table->pending[i] == declaration && table->names[i] && strcmp(table->names[i], name) == 0) return;
        const i32 visible = FindLocalInnermost(table, name);
        if (visible >= 0 && table->levels[visible] == table->level) return;
        EmitNilStore(chunk, TakeRegister(table, name, declaration));
    });
}

// ---- Scopes of locals ------------------------------------------------------------------------

void OpenLocalScope(LocalTable* table, u32 slot, u32 at) {
    if (!table || !table->scopes || i32(slot) >= table->count || slot >= MAX_LOCALS) return;
    LocalScopes* scopes = table->scopes;
    const char* name = table->names[slot];
    if (scopes->open[slot] >= 0 || !name || !name[0] || name[0] == COMPILER_TEMPORARY_MARK) return;
    scopes->open[slot] = i32(scopes->entries.size());
    scopes->entries.push_back({name, slot, at, LocalScopes::OPEN});
}

u32 LocalScopeMark(const LocalTable* table) {
    return table && table->scopes ? u32(table->scopes->entries.size()) : 0;
}

void CloseLocalScopes(LocalTable* table, u32 mark, u32 at) {
    if (!table || !table->scopes) return;
    LocalScopes* scopes = table->scopes;
    for (size_t i = mark; i < scopes->entries.size(); i++) {
        LocalScopes::Entry& e = scopes->entries[i];
        if (e.end != LocalScopes::OPEN) continue;
        e.end = at;
        scopes->open[e.slot] = -1;
    }
}

void StoreLocalScopes(Chunk* chunk, LocalTable* table) {
    if (!table->scopes || !chunk->debug_names) return;
    CloseLocalScopes(table, 0, chunk->code_length);
    const std::vector<LocalScopes::Entry>& entries = table->scopes->entries;
    u32 kept = 0;
    for (const LocalScopes::Entry& e : entries)
        if (e.start < e.end) kept++;
    if (!chunk_set_local_scopes(chunk->debug_names, kept)) abort_compile();  // code 8 raised
    u32 i = 0;
    for (const LocalScopes::Entry& e : entries) {
        if (e.start >= e.end) continue;
        LocalScope& scope = chunk->debug_names->scopes[i++];
        scope.name = counted_strdup(e.name.c_str());
        if (!scope.name) abort_compile();
        scope.start = e.start;
        scope.end = e.end;
        scope.slot = u8(e.slot);
    }
}

// ---- Jump lists ------------------------------------------------------------------------------

namespace {

void ReserveJumps(JumpList* list, i32 capacity) {
    u32* p = static_cast<u32*>(counted_calloc(i64(capacity) * i64(sizeof(u32))));
    if (!p) abort_compile();
    list->positions = p;
    list->capacity = capacity;
    list->count = 0;
}

}  // namespace

void AppendJump(JumpList* list, u32 position) {
    if (list->count >= list->capacity) {
        i32 capacity = list->capacity > 0 ? list->capacity * 2 : 4;
        void* p = counted_realloc(list->positions, i64(capacity) * i64(sizeof(u32)));
        if (!p) abort_compile();  // nothing is written outside the list
        list->positions = static_cast<u32*>(p);
        list->capacity = capacity;
    }
    list->positions[list->count++] = position;
}

void FreeJumpList(JumpList* list) {
    counted_free(list->positions);
    list->positions = nullptr;
    list->count = 0;
    list->capacity = 0;
}

void OpenLoopContext(LoopContext* context, i32 try_depth) {
    memset(context, 0, sizeof *context);
    context->try_depth = try_depth;
    context->entry_try_depth = try_depth;
    context->continue_try_depth = try_depth;
    context->continue_target = -1;
    context->breakable = true;
    context->continuable = true;
    context->break_locals = i32(MAX_LOCALS);
    context->continue_locals = i32(MAX_LOCALS);
    ReserveJumps(&context->break_jumps, 256);
    ReserveJumps(&context->continue_jumps, 128);
    ReserveJumps(&context->break_leaves, 64);
    ReserveJumps(&context->continue_leaves, 64);
}

void FreeLoopContext(LoopContext* context) {
    FreeJumpList(&context->break_jumps);
    FreeJumpList(&context->continue_jumps);
    FreeJumpList(&context->break_leaves);
    FreeJumpList(&context->continue_leaves);
}

// ---- Emission --------------------------------------------------------------------------------

void EmitU16(Chunk* chunk, u16 value) {
    emit_byte(chunk, u8(value & 0xFF));
    emit_byte(chunk, u8(value >> 8));
}

void EmitU32(Chunk* chunk, u32 value) {
    for (int i = 0; i < 4; i++) emit_byte(chunk, u8(value >> (8 * i)));
}

void EmitOp(Chunk* chunk, u8 opcode) { emit_byte(chunk, opcode); }

void EmitOpU8(Chunk* chunk, u8 opcode, u8 operand) { emit_bytes(chunk, opcode, operand); }

void EmitOpU16(Chunk* chunk, u8 opcode, u16 operand) {
    emit_byte(chunk, opcode);
    EmitU16(chunk, operand);
}

u32 EmitJump(Chunk* chunk, u8 opcode) {
    emit_byte(chunk, opcode);
    EmitU16(chunk, 0xFFFF);
    return chunk->code_length - 2;
}

void WriteU16At(Chunk* chunk, u32 position, u16 value) {
    chunk->code[position] = u8(value & 0xFF);
    chunk->code[position + 1] = u8(value >> 8);
}

namespace {

[[noreturn]] void AbortOffset(u32 offset) {
    ReportCompilerError("[Compiler] Bytecode offset %d exceeds 16-bit addressable limit. Too many "
                        "instructions in chunk. \n",
                        int(offset));
    abort_compile();
}

void WriteForward(Chunk* chunk, u32 position, u32 target) {
    u32 offset = target - position - 2;
    if (offset >= 0x10000) AbortOffset(offset);
    WriteU16At(chunk, position, u16(offset));
}

}  // namespace

void CheckAbsoluteAddress(u32 address) {
    if (address >= 0x10000) {
        ReportCompilerError("[Compiler] Bytecode address %d exceeds 16-bit addressable limit. Too many "
                            "instructions in chunk.\n",
                            int(address));
        abort_compile();
    }
}

void PatchJump(Chunk* chunk, u32 position) { WriteForward(chunk, position, chunk->code_length); }

void PatchAddress(Chunk* chunk, u32 position, u32 value) {
    if (value >= 0x10000) AbortOffset(value);
    WriteU16At(chunk, position, u16(value));
}

void EmitLoop(Chunk* chunk, u32 start) {
    emit_byte(chunk, OP_LOOP);
    u32 offset = chunk->code_length - start + 2;
    if (offset >= 0x10000) {
        ReportCompilerError("[Compiler] Bytecode offset %d exceeds 16-bit addressable limit. Too many "
                            "instructions in chunk. Target address out of chunk %d\n",
                            int(chunk->code_length), int(offset));
        abort_compile();
    }
    EmitU16(chunk, u16(offset));
}

void PatchJumpList(Chunk* chunk, JumpList* list) {
    for (i32 i = 0; i < list->count; i++) PatchJump(chunk, list->positions[i]);
}

void PatchLoopContext(Chunk* chunk, LoopContext* context, u32 target) {
    PatchJumpList(chunk, &context->break_jumps);
    for (i32 i = 0; i < context->continue_jumps.count; i++) {
        u32 p = context->continue_jumps.positions[i];
        if (p + 2 > target) {
            // The target lies behind: the jump becomes a LOOP back to it.
            chunk->code[p - 1] = OP_LOOP;
            u32 offset = p + 2 - target;
            if (offset >= 0x10000) AbortOffset(offset);
            WriteU16At(chunk, p, u16(offset));
        } else {
            WriteForward(chunk, p, target);
        }
    }
    if (context->break_leaves.count > 0) CheckAbsoluteAddress(chunk->code_length);
    for (i32 i = 0; i < context->break_leaves.count; i++)
        WriteU16At(chunk, context->break_leaves.positions[i], u16(chunk->code_length));
    if (context->continue_leaves.count > 0 && target >= 0x10000) AbortOffset(target);
    for (i32 i = 0; i < context->continue_leaves.count; i++)
        WriteU16At(chunk, context->continue_leaves.positions[i], u16(target));
    FreeLoopContext(context);
}

void CloseSwitchContext(Chunk* chunk, LoopContext* inner, LoopContext* outer) {
    PatchJumpList(chunk, &inner->break_jumps);
    if (inner->break_leaves.count > 0) CheckAbsoluteAddress(chunk->code_length);
    for (i32 i = 0; i < inner->break_leaves.count; i++)
        WriteU16At(chunk, inner->break_leaves.positions[i], u16(chunk->code_length));
    if (outer) {
        for (i32 i = 0; i < inner->continue_jumps.count; i++)
            AppendJump(&outer->continue_jumps, inner->continue_jumps.positions[i]);
        for (i32 i = 0; i < inner->continue_leaves.count; i++)
            AppendJump(&outer->continue_leaves, inner->continue_leaves.positions[i]);
    }
    FreeLoopContext(inner);
}

}  // namespace tarvik
