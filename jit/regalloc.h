// Register planning of the code generator: where each IR register of a function lives.
//
// The lowering numbers temporaries from the same base in every statement, so one IR register
// number stands for many unrelated values, and a local and the temporary it is copied from
// look like two registers that live at once. The planner first splits every register into its
// webs (the writes that reach a common read, with those reads) and gives each web a number of
// its own; then it packs the webs of each register file into as few places as their lifetimes
// allow, the busiest first, giving a web the place of a web it is copied to or from when it
// can (the copy then vanishes). The code generator translates the renamed IR.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "jit/ir_decode.h"
#include "jit/ir_effects.h"
#include "runtime/values/value.h"

namespace tarvik {

// Register numbers of the renamed IR: 0..255.
constexpr u32 JIT_PLAN_REGISTERS = 256;
// Webs that keep no number of their own are numbered from here up (every IR register number
// lies below it).
constexpr u32 JIT_PLAN_FIRST_WEB = 64;

// A set of register numbers.
struct JitRegSet {
    u64 w[4] = {};
    bool has(u32 r) const { return r < JIT_PLAN_REGISTERS && ((w[r >> 6] >> (r & 63)) & 1) != 0; }
    void add(u32 r) {
        if (r < JIT_PLAN_REGISTERS) w[r >> 6] |= u64(1) << (r & 63);
    }
    void remove(u32 r) {
        if (r < JIT_PLAN_REGISTERS) w[r >> 6] &= ~(u64(1) << (r & 63));
    }
    JitRegSet& operator|=(const JitRegSet& o) {
        for (u32 i = 0; i < 4; i++) w[i] |= o.w[i];
        return *this;
    }
    JitRegSet minus(const JitRegSet& o) const {
        JitRegSet s;
        for (u32 i = 0; i < 4; i++) s.w[i] = w[i] & ~o.w[i];
        return s;
    }
    bool operator==(const JitRegSet& o) const {
        return w[0] == o.w[0] && w[1] == o.w[1] && w[2] == o.w[2] && w[3] == o.w[3];
    }
    bool empty() const { return (w[0] | w[1] | w[2] | w[3]) == 0; }
    static JitRegSet all() {
        JitRegSet s;
        for (u32 i = 0; i < 4; i++) s.w[i] = ~u64(0);
        return s;
    }
};

// Lists the register operands of the instruction of a row (appending to `out`); false when it
// cannot be decoded.
using JitOperandLister = std::function<bool(const JitIrRow& row, std::vector<JitRegOperand>& out)>;

struct JitRegisterPlan {
    std::vector<u8> ir;              // the IR to translate: renamed, or the original when renaming was not possible
    u8 int_place[JIT_PLAN_REGISTERS];    // the place of each int register (identity when unused)
    u8 float_place[JIT_PLAN_REGISTERS];  // the place of each float register
    u8 int_origin[JIT_PLAN_REGISTERS];   // the IR's own number of each int register of `ir`
    // Float registers written once, by FIMM, and read only where an instruction can take a
    // double from memory: they take no place, their double lives in the code's constant pool.
    JitRegSet float_constants;
    u64 float_constant_bits[JIT_PLAN_REGISTERS] = {};
    // Int registers written once, by IMM8 or IMM with a value that fits 32 bits, and read only
    // where an instruction takes an immediate instead (the second operand of ARITH_II with an
    // operator that has an immediate form, either side of a compare, the source of MOV): they
    // take no place.
    JitRegSet int_constants;
    i64 int_constant_value[JIT_PLAN_REGISTERS] = {};
    u32 int_places = 0;              // places taken in each file
    u32 float_places = 0;
    // Per IR offset of an instruction, the registers of each file that hold a value still to
    // be read after it; every register at other offsets.
    std::vector<JitRegSet> int_live_after, float_live_after;
};

// What the planner must know of the function besides its IR.
struct JitPlanInput {
    const u8* ir;
    u32 length;
    const JitIrDecoded* rows;  // `ir` decoded
    JitOperandLister operands;
    JitRegSet int_params, float_params;  // the parameters, written by the entry, by file
    JitRegSet fixed_ints;  // int registers that keep their number and one place throughout (owned locals)
    // Disjoint IR ranges [first, second) that control enters only at the start and leaves only
    // at the end (inlined bodies): registers used only inside one may share numbers with those
    // of another.
    std::vector<std::pair<u32, u32>> regions;
    std::vector<u32> region_groups;  // per region: regions with the same group hold the same code
    // Per IR offset, non-zero for a row whose register reads take a constant as well as a
    // register (its translation makes the constant where it needs it): reading a register there
    // leaves it a constant. Empty: no such row.
    std::vector<u8> reads_constants;
};

// False when the IR cannot be decoded. A function with too many webs for the renamed numbers
// keeps its own numbers.
bool jit_plan_registers(const JitPlanInput& input, JitRegisterPlan* plan);

}  // namespace tarvik
