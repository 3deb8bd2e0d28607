// The peephole pass. A rewrite puts NOPs first and the fused instruction last, so that every
// offset and jump stays valid and the fused instruction ends where the sequence ended (return
// positions and the offsets that stack traces print stay as in unoptimised code); it is
// refused when control can land inside the sequence. The pass only fuses where the fused
// instruction behaves like the sequence:
//  - a multiply-add into a local (a, b, MUL, ARITH_L d ADD) only where the code generator
//    noted that a, b and d hold numbers of kinds the fused instruction treats alike: it
//    refuses other operands, where MUL and ADD would repeat or join strings, and it multiplies
//    two ints in doubles when the addend is a float, where MUL wraps;
//  - an element of a field of this indexed by a local (GET_THIS_PROP k, b, GET_INDEX);
//  - a call of a global function (GET_GLOBAL k; CALL n).
#include "compiler/codegen/opt_peephole.h"

#include "compiler/codegen/tailcall.h"
#include "runtime/bytecode/branches.h"
#include "runtime/bytecode/opcodes.h"
#include "runtime/errors/diag.h"
#include "runtime/kinds/class.h"
#include "runtime/values/memory.h"

namespace tarvik {

namespace {

u8 NumericKind(const NumericEvidence* evidence, const Chunk* chunk, u32 at) {
    if (!evidence) return 0;
    auto it = evidence->notes.find({chunk, at});
    return it == evidence->notes.end() ? 0 : it->second;
}

// A local read at `at`: its slot and length, or 0.
u32 LocalRead(const u8* code, u32 at, u32 length, u32* slot) {
    if (at >= length) return 0;
    switch (code[at]) {
    case OP_GET_LOCAL0:
    case OP_GET_LOCAL1:
    case OP_GET_LOCAL2:
    case OP_GET_LOCAL3: *slot = u32(code[at] - OP_GET_LOCAL0); return 1;
    case OP_GET_LOCAL:
        if (u64(at) + 2 > length) return 0;
        *slot = code[at + 1];
        return 2;
    default: return 0;
    }
}

// No byte after the first of [at, at + n) is a jump target.
bool Unlanded(const u8* map, u32 at, u32 n) {
    for (u32 i = at + 1; i < at + n; i++)
        if (map[i]) return false;
    return true;
}

// Writes `fused` (its bytes) at the end of [at, at + total) with NOPs before it.
void WriteFused(u8* code, u32 at, u32 total, const u8* fused, u32 n) {
    for (u32 i = 0; i < total - n; i++) code[at + i] = OP_NOP;
    for (u32 i = 0; i < n; i++) code[at + total - n + i] = fused[i];
}

// The code walks cleanly from 0 to its end and every branch lands inside it (or at its end).
bool Walkable(const Chunk* chunk) {
    const u32 length = chunk->code_length;
    bool inside = true;
    const bool whole = for_each_branch_in_code(chunk->code, length, [&](u32, const BranchTarget& t) {
        if (t.target < 0 || t.target > i64(length)) inside = false;
    });
    return whole && inside;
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

// a, b, MUL, ARITH_L d ADD -> NOPs; ARITH_FMA_LLL d, a, b, d (d = a * b + d).
u32 PeepholeFuseFma(const NumericEvidence* evidence, const Chunk* chunk, u8* code, u32 at, u32 length, const u8* map) {
    u32 a, b;
    const u32 ra = LocalRead(code, at, length, &a);
    if (!ra) return 0;
    const u32 rb = LocalRead(code, at + ra, length, &b);
    if (!rb) return 0;
    const u32 mul = at + ra + rb;
    const u32 total = ra + rb + 4;
    if (u64(at) + total > length) return 0;
    if (code[mul] != OP_MUL || code[mul + 1] != OP_ARITH_L || code[mul + 3] != ARITH_ADD) return 0;
    if (!Unlanded(map, at, total)) return 0;
    const u8 product = NumericKind(evidence, chunk, mul), sum = NumericKind(evidence, chunk, mul + 1);
    if (!(product == NUMERIC_ANY && sum != 0) && !(product == NUMERIC_INT && sum == NUMERIC_INT)) return 0;
    const u8 d = code[mul + 2];
    const u8 fused[5] = {OP_ARITH_FMA_LLL, d, u8(a), u8(b), d};
    WriteFused(code, at, total, fused, 5);
    print_info("    [Peephole] FMA_LLL at offset %d\n", int(at));
    return total;
}

// GET_THIS_PROP k, b, GET_INDEX -> NOPs; GET_THIS_ARR_L k, b.
u32 PeepholeThisArray(const NumericEvidence*, const Chunk*, u8* code, u32 at, u32 length, const u8* map) {
    if (u64(at) + 3 > length || code[at] != OP_GET_THIS_PROP) return 0;
    u32 b;
    const u32 rb = LocalRead(code, at + 3, length, &b);
    if (!rb) return 0;
    const u32 total = 3 + rb + 1;
    if (u64(at) + total > length || code[at + 3 + rb] != OP_GET_INDEX) return 0;
    if (!Unlanded(map, at, total)) return 0;
    const u8 fused[4] = {OP_GET_THIS_ARR_L, code[at + 1], code[at + 2], u8(b)};
    WriteFused(code, at, total, fused, 4);
    print_info("    [Peephole] GET_THIS_ARR_L at offset %d\n", int(at));
    return total;
}

u32 PeepholeCallGlobalRule(const NumericEvidence*, const Chunk*, u8* code, u32 at, u32 length, const u8* map) {
    return PeepholeCallGlobal(code, at, length, map);
}

using PeepholeRule = u32 (*)(const NumericEvidence* evidence, const Chunk* chunk, u8* code, u32 at, u32 length, const u8* map);
const PeepholeRule RULES[] = {PeepholeFuseFma, PeepholeThisArray, PeepholeCallGlobalRule, nullptr};

void RunOn(Chunk* chunk, const NumericEvidence* evidence);

void RunOnValue(Value v, const NumericEvidence* evidence) {
    if (Chunk* body = function_constant_chunk(v)) RunOn(body, evidence);
}

void RunOn(Chunk* chunk, const NumericEvidence* evidence) {
    if (!chunk) return;
    for (u16 i = 0; i < chunk->constant_count; i++) {
        Value v = chunk->constants[i];
        RunOnValue(v, evidence);
        if (is_class(v)) {
            ClassRecord* rec = class_record(v);
            for (u16 m = 0; m < rec->member_count; m++) RunOnValue(rec->members[m].value, evidence);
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
            for (const PeepholeRule* r = RULES; *r && !used; r++) used = (*r)(evidence, chunk, code, ip, length, map);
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

void RunPeephole(Chunk* chunk, const NumericEvidence* evidence) { RunOn(chunk, evidence); }

void NoteNumericOperands(NumericEvidence* evidence, const Chunk* chunk, u32 offset, u8 kind) {
    if (evidence) evidence->notes[{chunk, offset}] = kind;
}

}  // namespace tarvik
