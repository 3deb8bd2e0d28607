// The safety check of JIT IR read from files (jit/ir_safety.h), case by case: what it refuses
// (accesses without their bounds check, registers read as what they cannot hold, forged
// Values, natives called off their registry rows, references released or returned that the
// function does not own, a receiver reached by a function that has none), what it accepts as
// the lowering writes it (loops bounded by a length, owned locals, retained returns), and the
// run-time tests it asks for where only a Value's kind or a stale bounds check is unknown.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jit/ir_decode.h"
#include "jit/ir_safety.h"
#include "runtime/bytecode/opcodes.h"
#include "runtime/kinds/function.h"
#include "runtime/kinds/string.h"
#include "runtime/natives/registry.h"
#include "tests/fuzz/harness.h"
#include "tests/unit/jit_ir_asm.h"

namespace tarvik {
namespace {

// The signatures the cases are checked against.
struct Shape {
    std::vector<u32> params;
    u32 result;
    u32 flags;
    bool reads_this;  // the bytecode reaches `this`
};
const u32 INT_ARRAY = TYPE_ARRAY | TYPE_INT;
const u32 FLOAT_ARRAY = TYPE_ARRAY | TYPE_FLOAT;
const Shape INDEX = {{INT_ARRAY, TYPE_INT}, TYPE_INT, 0, false};           // (xs: [int], i: int): int
const Shape TWO_ARRAYS = {{INT_ARRAY, INT_ARRAY}, TYPE_INT, 0, false};     // (xs: [int], ys: [int]): int
const Shape FLOATS = {{FLOAT_ARRAY, TYPE_INT}, TYPE_FLOAT, 0, false};      // (xs: [float], i: int): float
const Shape TEXT = {{TYPE_STRING, TYPE_INT}, TYPE_INT, 0, false};          // (s: string, i: int): int
const Shape TEXT_OUT = {{TYPE_STRING}, TYPE_STRING, 0, false};             // (s: string): string
const Shape NUMBER = {{TYPE_INT}, TYPE_INT, 0, false};                     // (n: int): int
const Shape VOID = {{}, TYPE_ANY, 0, false};                               // (): untyped
const Shape METHOD = {{TYPE_INT}, TYPE_INT, FN_METHOD, true};              // a method reading this
const Shape METHOD_BLIND = {{TYPE_INT}, TYPE_INT, FN_METHOD, false};       // its bytecode never reads this
const Shape STATIC = {{TYPE_INT}, TYPE_INT, FN_METHOD | FN_STATIC, true};  // a static method
const Shape OBJECT = {{TYPE_INSTANCE, TYPE_INT}, TYPE_INT, 0, false};     // (o: Box, n: int): int

enum Verdict { REFUSED, ACCEPTED };

struct Case {
    const char* what;
    const Shape* shape;
    std::string ir;
    Verdict verdict;
    std::vector<u8> guards = {};  // the JitGuardKind of each guard asked for, in row order
    u64 owned_locals = 0;
    JitFileCallee callee = {0, nullptr, 0};  // of every script call row
};

class JitIrSafety : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fuzz::prepare_harness(); }
    static void TearDownTestSuite() { fuzz::release_harness(); }

    // Checks the case's IR; the guards it asks for in `kinds`.
    bool check(const Case& c, std::vector<u8>* kinds, const Value* constants = nullptr, u32 constant_count = 0) {
        const jit_asm::Assembly a = jit_asm::assemble(c.ir);
        EXPECT_TRUE(a.ok) << c.what << ": " << a.error;
        JitIrDecoded decoded;
        EXPECT_TRUE(jit_ir_decode(a.ir.data(), u32(a.ir.size()), &decoded)) << c.what;
        const u8 this_code[] = {OP_GET_THIS_SLOT, 0, 0, OP_RETURN_NIL};
        const u8 plain_code[] = {OP_RETURN_NIL};
        std::vector<JitFileCallee> callees(decoded.rows.size(), c.callee);
        const JitFileFunction f{u32(c.shape->params.size()),
                                c.shape->params.data(),
                                c.shape->result,
                                c.shape->flags,
                                constants,
                                constant_count,
                                c.shape->reads_this ? this_code : plain_code,
                                c.shape->reads_this ? u32(sizeof this_code) : u32(sizeof plain_code),
                                c.owned_locals,
                                callees.data()};
        std::vector<JitIrGuard> guards;
        const bool ok = verify_file_jit_ir(decoded, f, &guards);
        kinds->clear();
        for (const JitIrGuard& g : guards) kinds->push_back(g.kind);
        return ok;
    }

    void run(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            std::vector<u8> kinds;
            const bool ok = check(c, &kinds);
            EXPECT_EQ(ok, c.verdict == ACCEPTED) << c.what;
            if (ok && c.verdict == ACCEPTED) {
                EXPECT_EQ(kinds, c.guards) << c.what;
            }
        }
    }
};

std::string generic(const char* module, const char* function, const std::string& dst, u32 result,
                    const std::string& args) {
    const i32 m = find_builtin_module(module);
    const i32 f = find_builtin_function(m, function);
    return "CALL_GENERIC " + dst + ", " + std::to_string(result) + ", (" + args + "), " + std::to_string(m) + ", " +
           std::to_string(f);
}

TEST_F(JitIrSafety, ElementAccessesNeedTheirBoundsCheck) {
    run({
        {"an access right after its check", &INDEX, "BOUNDS_CHECK r0, r1\nLOAD_ARR r2, r0, r1\nRET r2", ACCEPTED},
        {"a check of another index register", &INDEX,
         "BOUNDS_CHECK r0, r1\nIMM r3, 0x10000000\nLOAD_ARR r2, r0, r3\nRET r2", REFUSED},
        {"no check at all", &INDEX, "LOAD_ARR r2, r0, r1\nRET r2", REFUSED},
        {"a check of another container", &TWO_ARRAYS,
         "IMM8 r2, 0\nBOUNDS_CHECK r1, r2\nLOAD_ARR r3, r0, r2\nRET r3", REFUSED},
        // Translated with its check, the load counts a negative index from the end; a later
        // store with the same register would store at it as it is.
        {"a check that covers only the access fused with it", &INDEX,
         "BOUNDS_CHECK r0, r1\nLOAD_ARR r2, r0, r1\nSTORE_ARR r0, r1, r2\nRET r2", REFUSED},
        {"a check ended by a write to the index", &INDEX,
         "BOUNDS_CHECK r0, r1\nIMM8 r3, 0\nARITH_IMM8 r1, ADD, r1, 1\nLOAD_ARR r2, r0, r1\nRET r2", REFUSED},
        {"a check that still holds further on", &INDEX,
         "BOUNDS_CHECK r0, r1\nIMM8 r3, 0\nLOAD_ARR r2, r0, r1\nRET r2", ACCEPTED},
        {"a constant index and its check", &INDEX, "BOUNDS_CHECKC r0, 3\nLOAD_ARRC r2, r0, 3\nRET r2", ACCEPTED},
        {"a constant index checked for another", &INDEX, "BOUNDS_CHECKC r0, 3\nLOAD_ARRC r2, r0, 4\nRET r2", REFUSED},
        // A call may shrink the array: the access tests the index again at run time.
        {"a check made before a call", &INDEX,
         "BOUNDS_CHECK r0, r1\nIMM8 r3, 0\nCALL r4, (r1), 0x1234\nLOAD_ARR r2, r0, r1\nRET r2", ACCEPTED,
         {JIT_GUARD_BOUNDS}, 0, {1, &NUMBER.params[0], TYPE_INT}},
        {"a check on one path only", &INDEX,
         "IMM8 r3, 0\nCMP_JUMP r1, r3, EQ, skip\nBOUNDS_CHECK r0, r1\nIMM8 r4, 0\nskip:\nLOAD_ARR r2, r0, r1\nRET r2",
         REFUSED},
    });
}

// The lowering's foreach compares its index with the container's length instead of checking.
TEST_F(JitIrSafety, LoopsBoundedByALengthIndexTheirContainer) {
    const std::string loop =
        "IMM8 r3, 0\nLEN r4, r0\nCMP_JUMP r3, r4, LT, end\nhead:\nQUANTUM\nLOAD_ARR r5, r0, r3\n"
        "ARITH_IMM8 r3, ADD, r3, 1\nCMP_LOOP r3, r4, LT, head\nend:\nRET r3";
    const std::string string_loop =
        "IMM8 r3, 0\nLEN r4, r0\nCMP_JUMP r3, r4, LT, end\nhead:\nLOAD_STR r5, r0, r3\n"
        "CALL r6, (r5), 0x99\nARITH_IMM8 r3, ADD, r3, 1\nCMP_LOOP r3, r4, LT, head\nend:\nRET r3";
    run({
        {"a foreach over an array", &INDEX, loop, ACCEPTED},
        {"a foreach over a string whose body calls out", &TEXT, string_loop, ACCEPTED, {JIT_GUARD_BOUNDS}, 0,
         {1, &NUMBER.params[0], TYPE_INT}},
        {"a loop bounded by another array's length", &TWO_ARRAYS,
         "IMM8 r3, 0\nLEN r4, r1\nCMP_JUMP r3, r4, LT, end\nLOAD_ARR r5, r0, r3\nend:\nRET r3", REFUSED},
        {"a loop that starts below zero", &INDEX,
         "IMM8 r3, -1\nLEN r4, r0\nCMP_JUMP r3, r4, LT, end\nLOAD_ARR r5, r0, r3\nend:\nRET r3", REFUSED},
        {"a length compared the other way", &INDEX,
         "IMM8 r3, 0\nLEN r4, r0\nCMP_JUMP r3, r4, LE, end\nLOAD_ARR r5, r0, r3\nend:\nRET r3", REFUSED},
        {"an index stepped down", &INDEX,
         "IMM8 r3, 0\nLEN r4, r0\nCMP_JUMP r3, r4, LT, end\nhead:\nLOAD_ARR r5, r0, r3\n"
         "ARITH_IMM8 r3, SUB, r3, 1\nCMP_LOOP r3, r4, LT, head\nend:\nRET r3",
         REFUSED},
    });
}

TEST_F(JitIrSafety, RegistersAreReadAsWhatTheyHold) {
    const std::string strings[] = {"hello"};
    const Value pool[] = {new_string_from(strings[0].c_str(), u32(strings[0].size()))};
    run({
        {"a string's bytes read as array items", &TEXT, "BOUNDS_CHECK r0, r1\nLOAD_ARR r2, r0, r1\nRET r2", REFUSED},
        {"a string's bytes read as bytes", &TEXT, "BOUNDS_CHECK r0, r1\nLOAD_STR r2, r0, r1\nRET r2", ACCEPTED},
        {"a double stored into an int array", &INDEX,
         "FIMM f3, 1.5\nBOUNDS_CHECK r0, r1\nSTORE_FARR r0, r1, f3\nRET r1", REFUSED},
        {"an int array read as doubles", &INDEX, "BOUNDS_CHECK r0, r1\nLOAD_FARR f2, r0, r1\nRET r1", REFUSED},
        {"a float array read as doubles", &FLOATS, "BOUNDS_CHECK r0, r1\nLOAD_FARR f2, r0, r1\nRET f2", ACCEPTED},
        {"the length of an int", &NUMBER, "LEN r1, r0\nRET r1", REFUSED},
        {"an int as an address", &NUMBER, "ARITH_IMM8 r1, SHL, r0, 4\nLEN r2, r1\nRET r2", REFUSED},
        {"a Value compared bit by bit", &TEXT, "IMM8 r2, 0\nCMP_JUMP r0, r2, LT, end\nend:\nRET r2", REFUSED},
        {"a Value in arithmetic", &TEXT, "ARITH_IMM8 r2, ADD, r0, 8\nRET r2", REFUSED},
        {"an unwritten register as a Value", &NUMBER, "LEN r1, r5\nRET r1", REFUSED},
        {"a double as an int", &NUMBER, "FIMM f2, 2.0\nRET r2", REFUSED},
        {"an operator no code exists for", &NUMBER, "ARITH_II r1, POW, r0, r0\nRET r1", REFUSED},
        // The store tests the cell's frozen flag before it tests for an instance.
        {"a field store into an instance", &OBJECT, "STORE_OBJ r0, r1, 1, 0x11, 0x22\nRET r1", ACCEPTED},
        {"a field store into the null word", &OBJECT, "IMM8 r2, 0\nSTORE_OBJ r2, r1, 1, 0x11, 0x22\nRET r1",
         REFUSED},
        // A static string (a built-in name) is never written: every store tests for one.
        {"a byte stored into a string", &TEXT, "BOUNDS_CHECK r0, r1\nSTORE_STR r0, r1, r1\nRET r1", ACCEPTED,
         {JIT_GUARD_WRITABLE_STRING}},
        {"a condition above GE", &NUMBER, "CMP_JUMP r0, r0, 9, end\nend:\nRET r0", REFUSED},
    });
    // A constant is what the pool holds.
    for (const Case& c : std::vector<Case>{
             {"a string constant's bytes as array items", &NUMBER,
              "CONST r1, 0, 0\nBOUNDS_CHECKC r1, 0\nLOAD_ARRC r2, r1, 0\nRET r2", REFUSED},
             {"a string constant's length", &NUMBER, "CONST r1, 0, 0\nLEN r2, r1\nRET r2", ACCEPTED},
             {"a constant the pool does not have", &NUMBER, "CONST r1, 1, 0\nLEN r2, r1\nRET r2", REFUSED},
         }) {
        std::vector<u8> kinds;
        EXPECT_EQ(check(c, &kinds, pool, 1), c.verdict == ACCEPTED) << c.what;
    }
    release_value(pool[0]);
}

TEST_F(JitIrSafety, ValuesAreNeverForged) {
    const Shape union_result = {{TYPE_INT}, TYPE_INT | TYPE_STRING, 0, false};
    const Shape object_param = {{TYPE_OBJECT}, TYPE_INT, 0, false};
    run({
        {"an int returned as a Value", &VOID, "IMM r0, 0x414141414140\nRET r0", REFUSED},
        {"an int returned as a string", &TEXT_OUT, "IMM r1, 0x414141414140\nRET r1", REFUSED},
        {"a result type the lowering never gives", &union_result, "RET r0", REFUSED},
        {"a parameter type the lowering never gives", &object_param, "IMM8 r1, 0\nRET r1", REFUSED},
        {"a field store of tag 0", &METHOD, "STORE_THIS r0, 0, 0x77\nRET r0", REFUSED},
        {"a field store of an int tag", &METHOD, "STORE_THIS r0, 1, 0x77\nRET r0", ACCEPTED},
        {"a Value stored as an int field", &METHOD, "LOAD_THIS_OBJ r1, 0x77\nSTORE_THIS r1, 1, 0x78\nRET r0", REFUSED},
        {"a native's int result taken as a Value", &NUMBER,
         generic("Math", "IsEven", "r1", JIT_RESULT_VALUE, "r0:1") + "\nLEN r2, r1\nRET r2", REFUSED},
    });
}

// CALL_GENERIC rows are checked against the registry as the lowering checks them.
TEST_F(JitIrSafety, NativeCallsFollowTheirRegistryRows) {
    run({
        {"a native's own row", &NUMBER, generic("Math", "IsEven", "r1", JIT_RESULT_INT, "r0:1") + "\nRET r1", ACCEPTED},
        {"fewer arguments than the native requires", &NUMBER,
         generic("Math", "IsEven", "r1", JIT_RESULT_INT, "") + "\nRET r1", REFUSED},
        {"an int for an int parameter", &NUMBER, generic("Time", "Year", "r1", JIT_RESULT_INT, "r0:1") + "\nRET r1",
         ACCEPTED},
        {"a double for an int parameter", &NUMBER,
         "I2F f2, r0\n" + generic("Time", "Year", "r1", JIT_RESULT_INT, "f2:4") + "\nRET r1", REFUSED},
        {"a Value for an int parameter", &TEXT,
         generic("Math", "IsEven", "r2", JIT_RESULT_INT, "r0:0") + "\nRET r2", REFUSED},
        {"an argument kind that does not exist", &NUMBER,
         generic("Math", "IsEven", "r1", JIT_RESULT_INT, "r0:7") + "\nRET r1", REFUSED},
        {"a string where the native takes one", &TEXT,
         generic("String", "Length", "r2", JIT_RESULT_INT, "r0:0") + "\nRET r2", ACCEPTED},
        {"a number where the native takes a string", &NUMBER,
         generic("String", "Length", "r2", JIT_RESULT_INT, "r0:0") + "\nRET r2", REFUSED},
        // A field holds any Value: the native's own argument check runs first.
        {"a retained field's value for a string parameter", &METHOD,
         "LOAD_THIS_OBJ r1, 0x77\nHELPER2 r3, r1, r1, 14\n" + generic("String", "Length", "r2", JIT_RESULT_INT, "r3:0") +
             "\nHELPER2 r4, r3, r3, 10\nRET r2",
         ACCEPTED, {JIT_GUARD_NATIVE}},
        // A native may make cells while it reads its arguments (its result, its temporaries): a
        // destructor that runs then could release a field's value under it.
        {"a field's value for a string parameter", &METHOD,
         "LOAD_THIS_OBJ r1, 0x77\n" + generic("String", "Length", "r2", JIT_RESULT_INT, "r1:0") + "\nRET r2", REFUSED},
    });
}

TEST_F(JitIrSafety, OnlyReferencesTheFunctionOwnsAreReleasedOrReturned) {
    // greet(s: string): string { let t = "x" + s; return t; } as the lowering writes it.
    const std::string concat = "IMM8 r1, 0\nHELPER2 r2, r1, r1, 10\nCONST r3, 0, 0\nHELPER2 r4, r3, r0, 13\n";
    const std::string strings[] = {"x"};
    const Value pool[] = {new_string_from(strings[0].c_str(), 1)};
    for (const Case& c : std::vector<Case>{
             {"an owned local returned", &TEXT_OUT, concat + "MOV r1, r4\nRET r1", ACCEPTED, {}, 0x2},
             {"an owned local released, then another made", &TEXT_OUT,
              concat + "MOV r1, r4\nHELPER2 r5, r1, r1, 10\n" + "HELPER2 r6, r3, r0, 13\nMOV r1, r6\nRET r1", ACCEPTED,
              {}, 0x2},
             {"a parameter returned without its retain", &TEXT_OUT, "RET r0", REFUSED},
             {"a parameter returned with its retain", &TEXT_OUT, "HELPER2 r1, r0, r0, 14\nRET r1", ACCEPTED},
             {"a parameter released", &TEXT_OUT, "HELPER2 r1, r0, r0, 10\nHELPER2 r2, r3, r3, 14\nRET r2", REFUSED},
             {"a constant returned without its retain", &TEXT_OUT, "CONST r1, 0, 0\nRET r1", REFUSED},
             // The shared exit releases the owned locals: one holding the caller's string
             // would free it.
             {"an owned local set to a parameter", &TEXT_OUT,
              "IMM8 r1, 0\nHELPER2 r2, r1, r1, 10\nMOV r1, r0\nHELPER2 r3, r0, r0, 14\nRET r3", REFUSED, {}, 0x2},
             {"a reference released once", &TEXT_OUT,
              concat + "MOV r5, r4\nHELPER2 r6, r4, r4, 10\nHELPER2 r8, r0, r0, 14\nRET r8", ACCEPTED},
             {"a reference released twice through a copy", &TEXT_OUT,
              concat + "MOV r5, r4\nHELPER2 r6, r4, r4, 10\nHELPER2 r7, r5, r5, 10\nHELPER2 r8, r0, r0, 14\nRET r8",
              REFUSED},
             {"a copy read after the release", &TEXT_OUT,
              concat + "MOV r5, r4\nHELPER2 r6, r4, r4, 10\nLEN r7, r5\nHELPER2 r8, r0, r0, 14\nRET r8", REFUSED},
             {"two owned locals holding their own references", &TEXT_OUT,
              "IMM8 r1, 0\nIMM8 r2, 0\nCONST r3, 0, 0\nHELPER2 r4, r3, r0, 13\nMOV r1, r4\n"
              "HELPER2 r5, r3, r0, 13\nMOV r2, r5\nRET r1",
              ACCEPTED, {}, 0x6},
             {"two owned locals holding one reference", &TEXT_OUT,
              "IMM8 r1, 0\nIMM8 r2, 0\nCONST r3, 0, 0\nHELPER2 r4, r3, r0, 13\nMOV r1, r4\nMOV r2, r4\nRET r1",
              REFUSED, {}, 0x6},
         }) {
        std::vector<u8> kinds;
        EXPECT_EQ(check(c, &kinds, pool, 1), c.verdict == ACCEPTED) << c.what;
    }
    release_value(pool[0]);
}

TEST_F(JitIrSafety, AFieldsValueLastsUntilSomethingMayRunScriptCode) {
    const JitFileCallee takes_string = {1, &TEXT_OUT.params[0], TYPE_INT};
    const JitFileCallee takes_int = {1, &NUMBER.params[0], TYPE_INT};
    run({
        {"a field's value read at once", &METHOD, "LOAD_THIS_OBJ r1, 0x77\nLEN r2, r1\nRET r2", ACCEPTED,
         {JIT_GUARD_CELL}},
        {"a field's value read after a call", &METHOD,
         "LOAD_THIS_OBJ r1, 0x77\nCALL r3, (r0), 0x55\nLEN r2, r1\nRET r2", REFUSED, {}, 0, takes_int},
        {"a field's value read after a field store", &METHOD,
         "LOAD_THIS_OBJ r1, 0x77\nSTORE_THIS r0, 1, 0x78\nLEN r2, r1\nRET r2", REFUSED},
        {"a field's value handed to a script function", &METHOD,
         "LOAD_THIS_OBJ r1, 0x77\nCALL r3, (r1), 0x55\nRET r3", REFUSED, {}, 0, takes_string},
        {"a field's value retained before the call", &METHOD,
         "LOAD_THIS_OBJ r1, 0x77\nHELPER2 r2, r1, r1, 14\nCALL r3, (r2), 0x55\nHELPER2 r4, r2, r2, 10\nRET r3",
         ACCEPTED, {JIT_GUARD_ARGUMENT}, 0, takes_string},
        {"a field array indexed", &METHOD,
         "LOAD_THIS_OBJ r1, 0x77\nBOUNDS_CHECK r1, r0\nLOAD_ARR r2, r1, r0\nRET r2", ACCEPTED,
         {JIT_GUARD_VALUE_ARRAY}},
        // Making a cell may take one from the queue of released cells, whose old contents are
        // released then: a destructor may replace the field.
        {"a field's value read after a block is made", &METHOD,
         "LOAD_THIS_OBJ r1, 0x77\nIMM8 r3, 1\nHELPER2 r4, r3, r3, 8\nHELPER2 r5, r4, r4, 10\nLEN r2, r1\nRET r2",
         REFUSED},
        {"a field's value read after an array is made", &METHOD,
         "LOAD_THIS_OBJ r1, 0x77\nIMM8 r3, 1\nHELPER2 r4, r3, r3, 11\nHELPER2 r5, r4, r4, 10\nLEN r2, r1\nRET r2",
         REFUSED},
        {"a field's value read after a native's float result", &METHOD,
         "LOAD_THIS_OBJ r1, 0x77\nI2F f3, r0\n" + generic("Math", "Sqrt", "f4", JIT_RESULT_FLOAT, "f3:4") +
             "\nLEN r2, r1\nRET r2",
         REFUSED},
        // A native declared pure still makes cells (its result, its temporaries), and an int
        // argument outside the immediate range is boxed.
        {"a field's value read after a pure native's int result", &METHOD,
         "LOAD_THIS_OBJ r1, 0x77\n" + generic("Math", "IsEven", "r3", JIT_RESULT_INT, "r0:1") + "\nLEN r2, r1\nRET r2",
         REFUSED},
        {"a field's value read before a pure native's call", &METHOD,
         "LOAD_THIS_OBJ r1, 0x77\nLEN r2, r1\n" + generic("Math", "IsEven", "r3", JIT_RESULT_INT, "r0:1") + "\nRET r2",
         ACCEPTED, {JIT_GUARD_CELL}},
    });
}

TEST_F(JitIrSafety, OnlyAMethodReachesItsReceiver) {
    run({
        {"a method whose bytecode reads this", &METHOD, "LOAD_THIS_I r1, 0x77\nRET r1", ACCEPTED},
        {"a static method", &STATIC, "LOAD_THIS_I r1, 0x77\nRET r1", REFUSED},
        {"a method flag on a function that never reads this", &METHOD_BLIND, "LOAD_THIS_I r1, 0x77\nRET r1", REFUSED},
        {"a plain function", &NUMBER, "LOAD_THIS_I r1, 0x77\nRET r1", REFUSED},
        {"a call on the receiver of a plain function", &NUMBER, "THISCALL r1, (r0), 0x55\nRET r1", REFUSED, {}, 0,
         {1, &NUMBER.params[0], TYPE_INT}},
    });
}

TEST_F(JitIrSafety, ScriptCallsPassWhatTheirCalleesTake) {
    const JitFileCallee takes_string = {1, &TEXT_OUT.params[0], TYPE_STRING};
    const JitFileCallee takes_float = {1, &FLOATS.result, TYPE_INT};
    run({
        {"a string for a string parameter", &TEXT_OUT, "CALL r1, (r0), 0x55\nRET r1", ACCEPTED, {}, 0, takes_string},
        {"an int for a string parameter", &NUMBER, "CALL r1, (r0), 0x55\nRET r0", REFUSED, {}, 0, takes_string},
        {"an int for a double parameter", &NUMBER, "CALL r1, (r0), 0x55\nRET r0", REFUSED, {}, 0, takes_float},
        {"a double for a double parameter", &NUMBER, "I2F f2, r0\nCALL r1, (f2), 0x55\nRET r0", ACCEPTED, {}, 0,
         takes_float},
        // A callee's result is whatever it returned: a further callee's entry test runs on it.
        {"a call's result for a string parameter", &TEXT_OUT,
         "CALL r1, (r0), 0x55\nCALL r2, (r1), 0x55\nHELPER2 r3, r1, r1, 10\nRET r2", ACCEPTED, {JIT_GUARD_ARGUMENT}, 0,
         takes_string},
    });
}

}  // namespace
}  // namespace tarvik
