// The peephole pass. A rewrite writes the fused instruction at the start of the sequence and
// fills the rest with NOP, so every offset and jump stays valid; it is refused when control
// can land inside the sequence. The pass only fuses where the fused instruction behaves like
// the sequence for every operand: a call of a global function (GET_GLOBAL k; CALL n).
// Multiply-add on locals is not fused here: ARITH_FMA_LLL refuses operands that are not
// numbers, where ADD would concatenate, and the bytecode carries no types to rule that out.
#include "compiler/opt_peephole.h"

#include "compiler/tailcall.h"
#include "runtime/bytecode/opcodes.h"
#include "runtime/errors/diag.h"
#include "runtime/kinds/class.h"
#include "runtime/values/memory.h"

namespace tarvik {

namespace {

// The code walks cleanly from 0 to its end and every branch lands inside it.
bool Walkable(const Chunk* chunk) {
    const u8* code = chunk->code;
    const u32 length = chunk->code_length;
    u32 ip = 0;
    while (ip < length) {
        u32 n = instruction_length(code, length, ip);
        if (n == 0 || u64(ip) + n > length) return false;
        const OpcodeInfo& info = OPCODE_TABLE[code[ip]];
        if (info.flags & OPF_BRANCH) {
            u32 at = ip + 1;
            for (u32 k = 0; k < info.operand_count; k++) {
                OperandKind kind = info.operands[k];
                if (kind == OPND_CASES) {
                    u32 count = code[at];
                    for (u32 c = 0; c <= count; c++)
                        if (read_u16_le(code + at + 1 + 2 * c) > length) return false;
                    at += 1 + 2 * (count + 1);
                    continue;
                }
                i64 v = i64(read_operand(kind, code + at));
                i64 target = -1;
                if (kind == OPND_JUMP_FWD) target = i64(ip) + n + v;
                else if (kind == OPND_JUMP_BACK) target = i64(ip) + n - v;
                else if (kind == OPND_JUMP_ABS) target = v;
                if (target > i64(length) || (kind == OPND_JUMP_BACK && target < 0)) return false;
                at += operand_kind_size(kind);
            }
        }
        ip += n;
    }
    return true;
}

// GET_GLOBAL k; CALL n -> NOP; CALL_GLOBAL k, n. The NOP goes first so that the call ends
// where the CALL ended: return positions (and the offsets stack traces print) stay the same
// as in unoptimised code.
u32 PeepholeCallGlobal(u8* code, u32 at, u32 length, const u8* map) {
    if (u64(at) + 5 > length) return 0;
    if (code[at] != OP_GET_GLOBAL || code[at + 3] != OP_CALL) return 0;
    for (u32 i = at + 1; i < at + 5; i++)
        if (map[i]) return 0;
    const u8 k0 = code[at + 1], k1 = code[at + 2], n = code[at + 4];
    code[at] = OP_NOP;
    code[at + 1] = OP_CALL_GLOBAL;
    code[at + 2] = k0;
    code[at + 3] = k1;
    code[at + 4] = n;
    print_info("    [Peephole] CALL_GLOBAL at offset %d\n", int(at));
    return 5;
}

using PeepholeRule = u32 (*)(u8* code, u32 at, u32 length, const u8* map);
const PeepholeRule RULES[] = {PeepholeCallGlobal, nullptr};

void RunOn(Chunk* chunk);

void RunOnValue(Value v) {
    if (Chunk* body = function_constant_chunk(v)) RunOn(body);
}

void RunOn(Chunk* chunk) {
    if (!chunk) return;
    for (u16 i = 0; i < chunk->constant_count; i++) {
        Value v = chunk->constants[i];
        RunOnValue(v);
        if (is_class(v)) {
            ClassRecord* rec = class_record(v);
            for (u16 m = 0; m < rec->member_count; m++) RunOnValue(rec->members[m].value);
        }
    }
    if (chunk->code_length == 0 || !Walkable(chunk)) return;
    u8* map = BuildJumpTargetMap(chunk);
    if (!map) return;
    u8* code = chunk->code;
    const u32 length = chunk->code_length;
    bool changed = true;
    while (changed) {
        changed = false;
        u32 ip = 0;
        while (ip < length) {
            u32 used = 0;
            for (const PeepholeRule* r = RULES; *r && !used; r++) used = (*r)(code, ip, length, map);
            if (used) {
                changed = true;
                ip += used;
                continue;
            }
            u32 n = instruction_length(code, length, ip);
            if (n == 0) break;
            ip += n;
        }
    }
    counted_free(map);
}

}  // namespace

void RunPeephole(Chunk* chunk) { RunOn(chunk); }

}  // namespace tarvik
