#include "compiler/codegen/tailcall.h"

#include "runtime/errors/diag.h"
#include "runtime/values/memory.h"
#include "runtime/bytecode/branches.h"
#include "runtime/bytecode/opcodes.h"

namespace tarvik {

u8* BuildJumpTargetMap(const Chunk* chunk) {
    const u32 length = chunk->code_length;
    u8* map = static_cast<u8*>(counted_calloc(i64(length > 0 ? length : 1)));
    if (!map) return nullptr;
    for_each_branch_in_code(chunk->code, length, [&](u32, const BranchTarget& t) {
        if (t.target >= 0 && t.target < i64(length)) map[t.target] = 1;
    });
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
