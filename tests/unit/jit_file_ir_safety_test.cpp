// What the safety check of IR from files proves about the error exits of compiled code and the
// values compiled code hands on: every register an exit releases holds a reference the function
// owns on every path into the exit (loops and joins included), no register is read before it
// is written on every path, and a function whose result cannot be nil never returns nil (a
// compiled caller would read the nil cell's address as the number). And the code generator's
// own analysis of the temporaries those exits release, at loop heads and joins.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jit/codegen_internal.h"
#include "jit/ir_decode.h"
#include "jit/ir_safety.h"
#include "runtime/bytecode/opcodes.h"
#include "runtime/kinds/function.h"
#include "tests/fuzz/harness.h"
#include "tests/unit/jit_ir_asm.h"

namespace tarvik {
namespace {

const std::vector<u32> TEXT_AND_INDEX = {TYPE_STRING, TYPE_INT};  // v(s: string, i: int)

// An exit as the test names it: the labels of its first and last row, the registers it
// releases besides the owned locals.
struct Exit {
    const char* first;
    const char* last;  // nullptr: the first row's own translation
    u64 registers;
};

enum Verdict { REFUSED, ACCEPTED };

struct Case {
    const char* what;
    std::string ir;
    Verdict verdict;
    std::vector<Exit> exits = {};
    u32 result = TYPE_INT;
    u64 owned_locals = 0;
    std::vector<u32> params = TEXT_AND_INDEX;
};

class JitFileIrCheck : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fuzz::prepare_harness(); }
    static void TearDownTestSuite() { fuzz::release_harness(); }

    // The row that starts at a label's offset.
    static u32 row_at(const JitIrDecoded& d, const jit_asm::Assembly& a, const char* label) {
        const auto it = a.labels.find(label);
        EXPECT_NE(it, a.labels.end()) << label;
        for (u32 k = 0; k < d.rows.size(); k++)
            if (it != a.labels.end() && d.rows[k].at == it->second) return k;
        ADD_FAILURE() << "no row at " << label;
        return 0;
    }

    static bool check(const Case& c) {
        const jit_asm::Assembly a = jit_asm::assemble(c.ir);
        EXPECT_TRUE(a.ok) << c.what << ": " << a.error;
        JitIrDecoded decoded;
        EXPECT_TRUE(jit_ir_decode(a.ir.data(), u32(a.ir.size()), &decoded)) << c.what;
        std::vector<JitFileExit> exits;
        for (const Exit& e : c.exits) {
            const u32 first = row_at(decoded, a, e.first);
            exits.push_back({first, e.last ? row_at(decoded, a, e.last) : first, e.registers});
        }
        const u8 code[] = {OP_RETURN_NIL};
        const std::vector<JitFileCallee> callees(decoded.rows.size(), JitFileCallee{0, nullptr, 0});
        const JitFileFunction f{u32(c.params.size()), c.params.data(), c.result,      0,
                                nullptr,              0,               code,          u32(sizeof code),
                                c.owned_locals,       callees.data(),  exits.data(),  u32(exits.size())};
        std::vector<JitIrGuard> guards;
        return verify_file_jit_ir(decoded, f, &guards);
    }

    static void run(const std::vector<Case>& cases) {
        for (const Case& c : cases) EXPECT_EQ(check(c), c.verdict == ACCEPTED) << c.what;
    }
};

constexpr u64 R(u32 r) { return u64(1) << r; }

// A block made before a loop (r2), then the loop: on the way round r2 may have become the
// caller's string, so an exit inside the loop must not release it. The loop closed by LOOP, by
// CMP_LOOP, and entered at its bottom.
const std::string LOOP_BACK =
    "IMM8 r3, 1\nHELPER2 r2, r3, r3, 8\nmade: IMM8 r4, 0\nhead: QUANTUM\ncheck: BOUNDS_CHECK r0, r4\nLEN r5, r2\n"
    "MOV r2, r0\nARITH_IMM8 r4, ADD, r4, 100\nLOOP head";
const std::string CMP_LOOP_BACK =
    "IMM8 r3, 1\nHELPER2 r2, r3, r3, 8\nmade: IMM8 r4, 0\nIMM8 r6, 9\nhead: QUANTUM\ncheck: BOUNDS_CHECK r0, r4\n"
    "LEN r5, r2\nMOV r2, r0\nARITH_IMM8 r4, ADD, r4, 100\nCMP_LOOP r4, r6, GT, head\nRET r4";
const std::string BOTTOM_ENTRY =
    "IMM8 r3, 1\nHELPER2 r2, r3, r3, 8\nmade: IMM8 r4, 0\nJUMP test\nbody: MOV r2, r0\nARITH_IMM8 r4, ADD, r4, 100\n"
    "test: QUANTUM\ncheck: BOUNDS_CHECK r0, r4\nLEN r5, r2\nIMM8 r6, 9\nCMP_LOOP r4, r6, GT, body\nRET r4";
// The block stays in r2 all the way round.
const std::string LOOP_KEEPS =
    "IMM8 r3, 1\nHELPER2 r2, r3, r3, 8\nIMM8 r4, 0\nhead: QUANTUM\ncheck: BOUNDS_CHECK r0, r4\nLEN r5, r2\n"
    "ARITH_IMM8 r4, ADD, r4, 100\nLOOP head";

TEST_F(JitFileIrCheck, AnExitInALoopReleasesOnlyWhatIsOwnedOnTheWayRound) {
    run({
        {"LOOP: nothing released", LOOP_BACK, ACCEPTED, {{"check", nullptr, 0}}},
        {"LOOP: the block register released", LOOP_BACK, REFUSED, {{"check", nullptr, R(2)}}},
        {"LOOP: the block released before the loop", LOOP_BACK, ACCEPTED, {{"made", nullptr, R(2)}}},
        {"CMP_LOOP: the block register released", CMP_LOOP_BACK, REFUSED, {{"check", nullptr, R(2)}}},
        {"entered at the bottom: the block register released", BOTTOM_ENTRY, REFUSED, {{"check", nullptr, R(2)}}},
        {"entered at the bottom: the block released before the loop", BOTTOM_ENTRY, ACCEPTED,
         {{"made", nullptr, R(2)}}},
        {"a loop that keeps the block: released", LOOP_KEEPS, ACCEPTED, {{"check", nullptr, R(2)}}},
        {"a loop that keeps the block: the parameter released", LOOP_KEEPS, REFUSED, {{"check", nullptr, R(0)}}},
    });
}

// A join where one way in left a block in r2 and the other the caller's string (reached by a
// JUMP and by falling through), a guarded access (LEN of r7, which is no cell on one way) at
// the join.
const std::string JOIN_BY_JUMP =
    "IMM8 r7, 0\nMOV r2, r0\nIMM8 r3, 1\nCMP_JUMP r1, r3, NEQ, join\nHELPER2 r2, r3, r3, 8\nmade: MOV r7, r0\n"
    "JUMP join\njoin: LEN r6, r7\nLEN r8, r2\nRET r8";
const std::string JOIN_BY_FALLING =
    "IMM8 r7, 0\nMOV r2, r0\nIMM8 r3, 1\nCMP_JUMP r1, r3, NEQ, join\nHELPER2 r2, r3, r3, 8\nmade: MOV r7, r0\n"
    "join: LEN r6, r7\nLEN r8, r2\nRET r8";
// Both ways make a block of their own.
const std::string JOIN_BOTH_OWN =
    "IMM8 r3, 1\nCMP_JUMP r1, r3, NEQ, other\nHELPER2 r2, r3, r3, 8\nJUMP join\n"
    "other: HELPER2 r2, r3, r3, 11\njoin: LEN r8, r2\nRET r8";

TEST_F(JitFileIrCheck, AnExitAtAJoinReleasesOnlyWhatEveryWayInOwns) {
    run({
        {"by a jump: nothing released", JOIN_BY_JUMP, ACCEPTED, {{"join", nullptr, 0}}},
        {"by a jump: the block register released", JOIN_BY_JUMP, REFUSED, {{"join", nullptr, R(2)}}},
        {"by a jump: the block released on its own way", JOIN_BY_JUMP, ACCEPTED, {{"made", nullptr, R(2)}}},
        {"falling through: the block register released", JOIN_BY_FALLING, REFUSED, {{"join", nullptr, R(2)}}},
        {"each way its own block: released", JOIN_BOTH_OWN, ACCEPTED, {{"join", nullptr, R(2)}}},
    });
}

TEST_F(JitFileIrCheck, AnExitReleasesEachReferenceOnce) {
    const std::string made = "IMM8 r3, 1\nHELPER2 r2, r3, r3, 8\n";
    // An owned local (r9) takes the block over.
    const std::string local = "IMM8 r9, 0\n" + made +
                              "MOV r9, r2\nat: BOUNDS_CHECK r0, r1\nLOAD_STR r6, r0, r1\nHELPER2 r7, r9, r9, 10\nRET r6";
    run({
        {"a copy and its original", made + "MOV r5, r2\nat: BOUNDS_CHECK r0, r1\nLOAD_STR r6, r0, r1\nRET r6", REFUSED,
         {{"at", nullptr, R(2) | R(5)}}},
        {"the original alone", made + "MOV r5, r2\nat: BOUNDS_CHECK r0, r1\nLOAD_STR r6, r0, r1\nRET r6", ACCEPTED,
         {{"at", nullptr, R(5)}}},
        {"a temporary that is also an owned local", local, REFUSED, {{"at", nullptr, R(9)}}, TYPE_INT, R(9)},
        {"a temporary beside an owned local holding its copy", local, REFUSED, {{"at", nullptr, R(2)}}, TYPE_INT, R(9)},
        // The released register itself is cleared; a copy of it still names the reference.
        {"a released register", made + "HELPER2 r7, r2, r2, 10\nat: BOUNDS_CHECK r0, r1\nLOAD_STR r6, r0, r1\nRET r6",
         ACCEPTED, {{"at", nullptr, R(2)}}},
        {"a copy of a released reference",
         made + "MOV r5, r2\nHELPER2 r7, r2, r2, 10\nat: BOUNDS_CHECK r0, r1\nLOAD_STR r6, r0, r1\nRET r6", REFUSED,
         {{"at", nullptr, R(5)}}},
        {"a register holding an int", made + "IMM8 r2, 5\nat: BOUNDS_CHECK r0, r1\nLOAD_STR r6, r0, r1\nRET r6",
         REFUSED, {{"at", nullptr, R(2)}}},
        {"a register the IR never names", made + "at: BOUNDS_CHECK r0, r1\nLOAD_STR r6, r0, r1\nRET r6", REFUSED,
         {{"at", nullptr, R(40)}}},
        // An exit of a translation that takes over the next row: there the block register is
        // overwritten.
        {"over two rows, overwritten in the second",
         made + "at: BOUNDS_CHECK r0, r1\nnext: LOAD_STR r2, r0, r1\nRET r2", REFUSED, {{"at", "next", R(2)}}},
        {"over two rows, kept in both", made + "at: BOUNDS_CHECK r0, r1\nnext: LOAD_STR r6, r0, r1\nRET r6", ACCEPTED,
         {{"at", "next", R(2)}}},
        {"rows out of order", made + "at: BOUNDS_CHECK r0, r1\nnext: LOAD_STR r6, r0, r1\nRET r6", REFUSED,
         {{"next", "at", R(2)}}},
    });
}

TEST_F(JitFileIrCheck, EveryRegisterReadIsWrittenOnEveryPathToTheRead) {
    const std::vector<u32> floats = {TYPE_FLOAT};
    run({
        {"an int never written, returned", "RET r9", REFUSED},
        {"a double never written, returned", "RET r9", REFUSED, {}, TYPE_FLOAT},
        {"a parameter returned", "RET r1", ACCEPTED},
        {"a float parameter returned", "RET r0", ACCEPTED, {}, TYPE_FLOAT, 0, floats},
        {"an int never written, in arithmetic", "ARITH_II r2, ADD, r9, r1\nRET r2", REFUSED},
        {"an int never written, as an index", "BOUNDS_CHECK r0, r9\nLOAD_STR r2, r0, r9\nRET r2", REFUSED},
        {"an int never written, copied", "MOV r2, r9\nIMM8 r2, 1\nRET r2", REFUSED},
        {"a double never written, converted", "F2I r2, r9\nRET r2", REFUSED},
        {"written on one way only", "IMM8 r3, 0\nCMP_JUMP r1, r3, NEQ, join\nIMM8 r4, 1\njoin: RET r4", REFUSED},
        {"written on both ways", "IMM8 r3, 0\nCMP_JUMP r1, r3, NEQ, other\nIMM8 r4, 1\nJUMP join\nother: IMM8 r4, 2\n"
                                 "join: RET r4",
         ACCEPTED},
        {"written in a loop's body, read at its head",
         "IMM8 r3, 0\nhead: ARITH_IMM8 r5, ADD, r4, 1\nIMM8 r4, 1\nARITH_IMM8 r3, ADD, r3, 1\n"
         "CMP_LOOP r3, r1, LT, head\nRET r5",
         REFUSED},
        {"written before a loop, read in it",
         "IMM8 r3, 0\nIMM8 r4, 0\nhead: ARITH_IMM8 r4, ADD, r4, 1\nARITH_IMM8 r3, ADD, r3, 1\n"
         "CMP_LOOP r3, r1, LT, head\nRET r4",
         ACCEPTED},
    });
}

TEST_F(JitFileIrCheck, AResultThatCannotBeNilIsNeverNil) {
    const std::string one_way = "IMM8 r3, 0\nCMP_JUMP r1, r3, NEQ, other\nRET r1\nother: RET_NIL";
    const std::string both_return = "IMM8 r3, 0\nCMP_JUMP r1, r3, NEQ, other\nRET r1\nother: RET r3\nRET_NIL";
    run({
        {"an int function returning nil", "RET_NIL", REFUSED, {}, TYPE_INT},
        {"a bool function returning nil", "RET_NIL", REFUSED, {}, TYPE_BOOL},
        {"a char function returning nil", "RET_NIL", REFUSED, {}, TYPE_CHAR},
        {"a float function returning nil", "RET_NIL", REFUSED, {}, TYPE_FLOAT},
        {"an int function returning nil on one way", one_way, REFUSED, {}, TYPE_INT},
        {"a string function returning nil", "RET_NIL", ACCEPTED, {}, TYPE_STRING},
        {"an untyped function returning nil", "RET_NIL", ACCEPTED, {}, TYPE_ANY},
        // The lowering ends a function with RET_NIL that its returns leave unreachable.
        {"an int function whose RET_NIL no way reaches", both_return, ACCEPTED, {}, TYPE_INT},
        {"an int function running off its end", "IMM8 r3, 1", REFUSED, {}, TYPE_INT},
        {"an int function jumping to its end", "IMM8 r3, 0\nCMP_JUMP r1, r3, NEQ, end\nRET r1\nend:", REFUSED, {},
         TYPE_INT},
        {"a float function running off its end on one way",
         "IMM8 r3, 0\nCMP_JUMP r1, r3, NEQ, end\nI2F f4, r1\nRET f4\nend:", REFUSED, {}, TYPE_FLOAT},
        {"an untyped function running off its end", "IMM8 r3, 1", ACCEPTED, {}, TYPE_ANY},
    });
}

// ---- The code generator's owned temporaries --------------------------------------------------

class JitOwnedTemporaries : public ::testing::Test {
protected:
    // The temporaries an exit in the row at a label releases (as a mask of the first 64
    // registers), every register taken as live (what the analysis alone decides), call results
    // owned.
    static u64 at(const std::string& text, const char* label, u64 owned = 0) {
        const jit_asm::Assembly a = jit_asm::assemble(text);
        EXPECT_TRUE(a.ok) << a.error;
        JitIrDecoded d;
        EXPECT_TRUE(jit_ir_decode(a.ir.data(), u32(a.ir.size()), &d));
        const std::vector<JitRegSet> live(a.ir.size() + 1, JitRegSet::all());
        std::vector<JitRegSet> temps;
        jit_codegen::owned_temporaries(d, owned, live, [](const JitIrRow&) { return true; }, &temps);
        EXPECT_EQ(temps.size(), a.ir.size() + 1);
        return temps.at(a.labels.at(label)).w[0];
    }
};

TEST_F(JitOwnedTemporaries, ALoopHeadOwnsOnlyWhatEveryWayRoundOwns) {
    // Made before the loop, replaced by the caller's string inside it.
    EXPECT_EQ(at(LOOP_BACK, "made"), R(2));
    EXPECT_EQ(at(LOOP_BACK, "check"), 0u);
    EXPECT_EQ(at(CMP_LOOP_BACK, "check"), 0u);
    EXPECT_EQ(at(BOTTOM_ENTRY, "made"), R(2));
    EXPECT_EQ(at(BOTTOM_ENTRY, "check"), 0u);
    EXPECT_EQ(at(BOTTOM_ENTRY, "body"), 0u);
    // Kept all the way round.
    EXPECT_EQ(at(LOOP_KEEPS, "check"), R(2));
    // Made inside the loop and owned through the rest of the body, not at the head (the first
    // time round the register held nothing).
    const std::string inside =
        "IMM8 r3, 1\nIMM8 r4, 0\nhead: QUANTUM\nfirst: BOUNDS_CHECK r0, r4\nHELPER2 r2, r3, r3, 8\nlater: LEN r5, r2\n"
        "ARITH_IMM8 r4, ADD, r4, 1\nLOOP head";
    EXPECT_EQ(at(inside, "first"), 0u);
    EXPECT_EQ(at(inside, "later"), R(2));
    // A nested loop whose outer back edge drops the reference.
    const std::string nested =
        "IMM8 r3, 1\nHELPER2 r2, r3, r3, 8\nIMM8 r4, 0\nouter: QUANTUM\ninner: QUANTUM\ncheck: BOUNDS_CHECK r0, r4\n"
        "ARITH_IMM8 r4, ADD, r4, 1\nCMP_LOOP r4, r1, LT, inner\nMOV r2, r0\nLOOP outer";
    EXPECT_EQ(at(nested, "check"), 0u);
}

TEST_F(JitOwnedTemporaries, AJoinOwnsOnlyWhatEveryWayInOwns) {
    EXPECT_EQ(at(JOIN_BY_JUMP, "made"), R(2));
    EXPECT_EQ(at(JOIN_BY_JUMP, "join"), 0u);
    EXPECT_EQ(at(JOIN_BY_FALLING, "made"), R(2));
    EXPECT_EQ(at(JOIN_BY_FALLING, "join"), 0u);
    EXPECT_EQ(at(JOIN_BOTH_OWN, "join"), R(2));
}

TEST_F(JitOwnedTemporaries, ACopyTakesTheReferenceOverAndOwnedLocalsAreNoTemporaries) {
    const std::string copy = "IMM8 r3, 1\nHELPER2 r2, r3, r3, 8\nMOV r5, r2\nat: BOUNDS_CHECK r0, r1\nRET r1";
    EXPECT_EQ(at(copy, "at"), R(5));
    const std::string local =
        "IMM8 r9, 0\nIMM8 r3, 1\nHELPER2 r2, r3, r3, 8\nMOV r9, r2\nat: BOUNDS_CHECK r0, r1\nRET r1";
    EXPECT_EQ(at(local, "at", R(9)), 0u);
    // A call's reference result, until it is released.
    const std::string call = "CALL r4, (r1), 0x55\nat: BOUNDS_CHECK r0, r1\nHELPER2 r5, r4, r4, 10\nafter: RET r1";
    EXPECT_EQ(at(call, "at"), R(4));
    EXPECT_EQ(at(call, "after"), 0u);
}

}  // namespace
}  // namespace tarvik
