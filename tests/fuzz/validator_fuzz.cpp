// Feeds arbitrary bytes to the chunk validator as one chunk (a few constants chosen by the
// first bytes, the rest as code; see tasm::fuzz_input_chunk). The validator must accept or
// refuse every input without touching memory outside the chunk, and what it accepts must
// satisfy the promises the interpreter relies on, which are checked here again by hand.
// Then the accepted chunk runs as a module top level for a few time slices on a fresh fiber
// (tests/fuzz/harness.h, with a registry whose natives only return nil): it must not crash,
// touch memory it does not own, or run past the step cap.
// Inputs that ever failed are kept in tests/fuzz/regressions/validator/ and replayed by the
// unit tests.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "runtime/natives/builtin_modules.h"
#include "runtime/bytecode/chunk.h"
#include "runtime/errors/diag.h"
#include "runtime/errors/error.h"
#include "runtime/bytecode/opcodes.h"
#include "runtime/natives/registry.h"
#include "runtime/bytecode/validate.h"
#include "tests/fuzz/harness.h"
#include "tests/unit/tasm.h"

using namespace tarvik;

namespace {

// Every operand of an accepted chunk is in range: registers below MAX_LOCALS (255 only as
// FOREACH's key), constant indexes inside the pool, argument counts at most 16, builtin
// references to existing entries, and every target on an instruction start.
void check_accepted(const Chunk* c) {
    const u8* code = c->code;
    const u32 len = c->code_length;
    u8* starts = static_cast<u8*>(calloc(len, 1));
    for (u32 ip = 0; ip < len;) {
        u32 size = instruction_length(code, len, ip);
        if (size == 0 || u64(ip) + size > len) abort();
        starts[ip] = 1;
        ip += size;
    }
    for (u32 ip = 0; ip < len; ip += instruction_length(code, len, ip)) {
        const u8 op = code[ip];
        const OpcodeInfo& info = OPCODE_TABLE[op];
        if (info.flags & OPF_SLOT_FORM) abort();
        const u8* p = code + ip + 1;
        const u32 next = ip + instruction_length(code, len, ip);
        u32 module = 0;
        for (u32 i = 0; i < info.operand_count; i++) {
            OperandKind k = info.operands[i];
            i64 v = read_operand(k, p);
            switch (k) {
            case OPND_REG: if (v >= MAX_LOCALS) abort(); break;
            case OPND_REG_OPT: if (v >= MAX_LOCALS && v != FOREACH_NO_KEY) abort(); break;
            case OPND_ARGC: if (v > i64(MAX_CALL_ARGUMENTS)) abort(); break;
            case OPND_CONST: if (v >= c->constant_count) abort(); break;
            case OPND_MODULE: module = u32(v); break;
            case OPND_FUNCTION: if (!builtin_entry(module, u32(v))) abort(); break;
            case OPND_JUMP_FWD: if (next + v >= len || !starts[next + v]) abort(); break;
            case OPND_JUMP_BACK: if (v > next || !starts[next - v]) abort(); break;
            case OPND_JUMP_ABS: if (v >= len || !starts[v]) abort(); break;
            case OPND_CASES:
                for (u32 j = 0; j <= p[0]; j++) {
                    u32 t = read_u16_le(p + 1 + 2 * j);
                    if (t >= len || !starts[t]) abort();
                }
                break;
            case OPND_CAPTURES:
                for (u32 j = 0; j < p[0]; j++)
                    if (read_u16_le(p + 1 + 3 * j) >= c->constant_count || p[3 + 3 * j] >= MAX_LOCALS) abort();
                break;
            default: break;
            }
            p += k == OPND_CASES ? 3 + 2 * p[0] : k == OPND_CAPTURES ? 1 + 3 * p[0] : operand_kind_size(k);
        }
    }
    free(starts);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every registry row filled (harmless natives), so that builtin references can be
    // valid; messages are not wanted.
    fuzz::prepare_harness();
    quiet_diagnostics = 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Chunk* c = tasm::fuzz_input_chunk(data, size);
    if (!c) return 0;
    if (validate_chunk(c, 0)) {
        check_accepted(c);
        // Validation is idempotent.
        if (!validate_chunk(c, 0)) abort();
        fuzz::CappedRun run;
        run.run_chunk(c);
    }
    free_chunk(c);
    return 0;
}
