// The peephole pass over hand-written bytecode: a table of code before and after the pass.
// The multiply-add fuses only where the code generator noted numeric operands.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "compiler/codegen/opt_peephole.h"
#include "runtime/bytecode/opcodes.h"
#include "tests/unit/disasm_ops.h"
#include "tests/unit/tasm.h"

using namespace tarvik;

namespace {

struct Row {
    const char* code;
    std::vector<std::pair<u32, u8>> numeric;  // offsets noted as numeric, with their kind
    const char* expected;      // the disassembly after the pass
};

std::string AfterPass(const Row& r) {
    std::string error;
    Chunk* c = tasm::assemble_chunk(r.code, &error);
    if (!c) return "<no assembly> " + error;
    NumericEvidence evidence;
    for (auto [at, kind] : r.numeric) NoteNumericOperands(&evidence, c, at, kind);
    RunPeephole(c, &evidence);
    std::string out = Ops(c);
    free_chunk(c);
    return out;
}

}  // namespace

TEST(OptPeephole, MultiplyAddFusesOnlyWithNumericEvidence) {
    const std::vector<Row> rows = {
        // Two one-byte reads: 6 bytes become one NOP and the fused instruction.
        {"GET_LOCAL0\nGET_LOCAL1\nMUL\nARITH_L 2, ADD\nRETURN_NIL", {{2, NUMERIC_INT}, {3, NUMERIC_INT}},
         "NOP; ARITH_FMA_LLL L2 = L0 * L1 + L2; RETURN_NIL"},
        // Two-byte reads: 8 bytes, three NOPs.
        {"GET_LOCAL 7\nGET_LOCAL 9\nMUL\nARITH_L 4, ADD\nRETURN_NIL", {{4, NUMERIC_ANY}, {5, NUMERIC_INT}},
         "NOP; NOP; NOP; ARITH_FMA_LLL L4 = L7 * L9 + L4; RETURN_NIL"},
        // Without evidence for both the product and the sum nothing changes: strings would
        // repeat or join where the fused instruction refuses them.
        {"GET_LOCAL0\nGET_LOCAL1\nMUL\nARITH_L 2, ADD\nRETURN_NIL", {},
         "GET_LOCAL0; GET_LOCAL1; MUL; ARITH_L dst=2 op=ADD; RETURN_NIL"},
        {"GET_LOCAL0\nGET_LOCAL1\nMUL\nARITH_L 2, ADD\nRETURN_NIL", {{2, NUMERIC_ANY}},
         "GET_LOCAL0; GET_LOCAL1; MUL; ARITH_L dst=2 op=ADD; RETURN_NIL"},
        {"GET_LOCAL0\nGET_LOCAL1\nMUL\nARITH_L 2, ADD\nRETURN_NIL", {{3, NUMERIC_ANY}},
         "GET_LOCAL0; GET_LOCAL1; MUL; ARITH_L dst=2 op=ADD; RETURN_NIL"},
        // Two ints multiply with wrapping, but the fused instruction multiplies them in doubles
        // when the addend may be a float.
        {"GET_LOCAL0\nGET_LOCAL1\nMUL\nARITH_L 2, ADD\nRETURN_NIL", {{2, NUMERIC_INT}, {3, NUMERIC_ANY}},
         "GET_LOCAL0; GET_LOCAL1; MUL; ARITH_L dst=2 op=ADD; RETURN_NIL"},
        // Only ADD fuses.
        {"GET_LOCAL0\nGET_LOCAL1\nMUL\nARITH_L 2, SUB\nRETURN_NIL", {{2, NUMERIC_INT}, {3, NUMERIC_INT}},
         "GET_LOCAL0; GET_LOCAL1; MUL; ARITH_L dst=2 op=SUB; RETURN_NIL"},
        // A jump into the sequence blocks the rewrite; one onto its first byte does not.
        {"FALSE\nJUMP_IF_FALSE in\nGET_LOCAL0\nin: GET_LOCAL1\nMUL\nARITH_L 2, ADD\nRETURN_NIL", {{6, NUMERIC_ANY}, {7, NUMERIC_ANY}},
         "FALSE; JUMP_IF_FALSE offset=1 target=[0005]; GET_LOCAL0; GET_LOCAL1; MUL; ARITH_L dst=2 op=ADD; RETURN_NIL"},
        {"FALSE\nJUMP_IF_FALSE at\nat: GET_LOCAL0\nGET_LOCAL1\nMUL\nARITH_L 2, ADD\nRETURN_NIL", {{6, NUMERIC_ANY}, {7, NUMERIC_ANY}},
         "FALSE; JUMP_IF_FALSE offset=0 target=[0004]; NOP; ARITH_FMA_LLL L2 = L0 * L1 + L2; RETURN_NIL"},
        // Code that ends inside a candidate is left alone.
        {"GET_LOCAL0\nGET_LOCAL1\nMUL", {{2, NUMERIC_INT}}, "GET_LOCAL0; GET_LOCAL1; MUL"},
    };
    for (const Row& r : rows) EXPECT_EQ(AfterPass(r), r.expected) << r.code;
}

TEST(OptPeephole, FieldElementReadsOfThisFuse) {
    const std::vector<Row> rows = {
        {".string \"items\"\nGET_THIS_PROP 0\nGET_LOCAL3\nGET_INDEX\nRETURN", {},
         "NOP; GET_THIS_ARR_L this.items[local 3]; RETURN"},
        {".string \"items\"\nGET_THIS_PROP 0\nGET_LOCAL 12\nGET_INDEX\nRETURN", {},
         "NOP; NOP; GET_THIS_ARR_L this.items[local 12]; RETURN"},
        // The index must be a local read, and nothing may jump into the sequence.
        {".string \"items\"\nGET_THIS_PROP 0\nIMM8 1\nGET_INDEX\nRETURN", {},
         "GET_THIS_PROP this.items; IMM8 1; GET_INDEX; RETURN"},
        {".string \"items\"\nFALSE\nJUMP_IF_FALSE in\nGET_THIS_PROP 0\nin: GET_LOCAL1\nGET_INDEX\nRETURN", {},
         "FALSE; JUMP_IF_FALSE offset=3 target=[0007]; GET_THIS_PROP this.items; GET_LOCAL1; GET_INDEX; RETURN"},
        // A global call keeps fusing, and a chunk that does not walk is left unchanged.
        {".string \"g\"\nGET_GLOBAL 0\nCALL 2\nRETURN", {}, "NOP; CALL_GLOBAL g(argc=2); RETURN"},
        {".string \"g\"\nGET_GLOBAL 0\nCALL 2\nJUMP 200", {}, "GET_GLOBAL [const 0]; CALL argc=2; JUMP offset=200 target=[0208]"},
    };
    for (const Row& r : rows) EXPECT_EQ(AfterPass(r), r.expected) << r.code;
}
