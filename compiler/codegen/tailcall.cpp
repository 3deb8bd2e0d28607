#include "compiler/codegen/tailcall.h"

#include "runtime/errors/diag.h"
#include "runtime/values/memory.h"
#include "runtime/bytecode/opcodes.h"

namespace tarvik {

namespace {

void Mark(u8* map, u32 length, i64 target) {
    if (target >= 0 && target < i64(length)) map[target] = 1;
}

}  // namespace

u8* BuildJumpTargetMap(const Chunk* chunk) {
    u32 length = chunk->code_length;
    u8* map = static_cast<u8*>(counted_calloc(i64(length > 0 ? length : 1)));
    if (!map) return nullptr;
    const u8* code = chunk->code;
    u32 ip = 0;
    while (ip < length) {
        u32 n = instruction_length(code, length, ip);
        if (n == 0 || ip + n > length) break;
        const OpcodeInfo& info = OPCODE_TABLE[code[ip]];
        if (info.flags & OPF_BRANCH) {
            u32 at = ip + 1;
            for (u32 k = 0; k < info.operand_count; k++) {
                OperandKind kind = info.operands[k];
                if (kind == OPND_CASES) {
                    u32 count = code[at];
                    for (u32 c = 0; c <= count; c++) Mark(map, length, read_u16_le(code + at + 1 + 2 * c));
                    at += 1 + 2 * (count + 1);
                    continue;
                }
                u32 v = u32(read_operand(kind, code + at));
                if (kind == OPND_JUMP_FWD) Mark(map, length, i64(ip) + n + v);
                else if (kind == OPND_JUMP_BACK) Mark(map, length, i64(ip) + n - v);
                else if (kind == OPND_JUMP_ABS) Mark(map, length, v);
                at += operand_kind_size(kind);
            }
        }
        ip += n;
    }
    return map;
}

void OptimizeTailCalls(Chunk* chunk) {
    if (!chunk) return;
    u8* map = BuildJumpTargetMap(chunk);
    u8* code = chunk->code;
    u32 length = chunk->code_length;
    u32 ip = 0;
    while (ip < length) {
        u32 n = instruction_length(code, length, ip);
        if (n == 0) break;
        u8 op = code[ip];
        u32 next = ip + n;
        if ((op == OP_CALL || op == OP_CALL_TYPED || op == OP_CALL_SELF) && next < length && code[next] == OP_RETURN) {
            bool self = op == OP_CALL_SELF;
            code[ip] = self ? OP_TAIL_SELF : OP_TAIL_CALL;
            // Without a map no RETURN may go: a jump could land on it.
            if (map && !map[next]) code[next] = OP_NOP;
            print_info("    [Optimization] %s inserted at ip: %u\n", self ? "Tail-self" : "Tail-call", ip);
        }
        ip = next;
    }
    counted_free(map);
    for (u16 i = 0; i < chunk->constant_count; i++) {
        Chunk* body = function_constant_chunk(chunk->constants[i]);
        if (body) OptimizeTailCalls(body);
    }
}

}  // namespace tarvik
