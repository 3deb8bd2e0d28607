// Lowering of typed functions into JIT IR, through the real compile driver with the JIT
// setting on: the division-by-constant sequences run on a small IR evaluator against exact
// truncating division, the shapes of prologues, epilogues and statements, ownership, the
// register count and leaf test, and the discard rules with their fixpoint over callers.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "compiler/driver.h"
#include "compiler/analysis/jit_eligibility.h"
#include "compiler/lower/lower.h"
#include "jit/ir.h"
#include "runtime/bytecode/chunk.h"
#include "runtime/kinds/class.h"
#include "runtime/kinds/function.h"
#include "runtime/kinds/string.h"
#include "runtime/values/settings.h"
#include "tests/fuzz/lowering_checks.h"

using namespace tarvik;

namespace {

// Compiles a program with the JIT setting on (and the eligibility report, so that discard
// reasons are kept) and keeps the main chunk for the test.
class Lowered {
public:
    explicit Lowered(const std::string& source, bool optimize = true) {
        saved_jit_ = settings.jit_enabled;
        saved_check_ = settings.check_mode_enabled;
        saved_opt_ = settings.optimize_enabled;
        settings.jit_enabled = 1;
        settings.check_mode_enabled = 1;
        settings.optimize_enabled = optimize;
        u32 saved_analysis = default_diagnostic_settings.analysis_enabled;
        default_diagnostic_settings.analysis_enabled = 1;  // the lowering reads the types the analyzer infers
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        std::string text = source + "\nfn Main() { return 0; }\n";
        chunk_ = CompileSource(text.c_str(), "t.tvs", COMPILE_MODULE, nullptr);
        out_ = testing::internal::GetCapturedStdout();
        err_ = testing::internal::GetCapturedStderr();
        default_diagnostic_settings.analysis_enabled = saved_analysis;
        settings.jit_enabled = saved_jit_;
        settings.check_mode_enabled = saved_check_;
        settings.optimize_enabled = saved_opt_;
        verify(chunk_);
    }
    ~Lowered() {
        if (chunk_) free_chunk(chunk_);
    }
    bool ok() const { return chunk_ != nullptr; }
    const std::string& err() const { return err_; }
    const std::string& out() const { return out_; }
    // Names of lowered functions whose IR the verifier or its register-class check refuses.
    const std::string& refused() const { return refused_; }

    // The function record of a top-level function or a method (searched through classes).
    FunctionRecord* record(const char* name) const { return find(chunk_, name); }
    Chunk* chunk(const char* name) const {
        FunctionRecord* r = record(name);
        return r ? r->chunk : nullptr;
    }
    std::vector<u8> ir(const char* name) const {
        Chunk* c = chunk(name);
        if (!c || !c->jit_ir) return {};
        return std::vector<u8>(c->jit_ir, c->jit_ir + c->jit_ir_length);
    }
    // The reason the --check table gives for a function (empty while it is eligible).
    std::string reason(const char* name) const {
        size_t at = out_.find(std::string(" ") + name + " ");
        if (at == std::string::npos) return "<no row>";
        size_t line_end = out_.find('\n', at);
        std::string line = out_.substr(at, line_end - at);
        size_t dash = line.find(") - ");
        return dash == std::string::npos ? "" : line.substr(dash + 4);
    }

private:
    // Every IR the lowering leaves must be what the .tvx reader accepts: well formed, with each
    // register used as one class.
    void verify_record(FunctionRecord* r) {
        Chunk* c = r->chunk;
        if (!c || c->jit_ir_length == 0) return;
        u8 registers = 0;
        const char* name = r->name ? string_chars(r->name) : "?";
        bool ok = verify_jit_ir(c->jit_ir, c->jit_ir_length, &registers) && registers <= c->jit_register_count;
        JitIrSignature signature{r->arity, r->param_masks, r->return_mask};
        if (ok) ok = verify_jit_ir_classes(c->jit_ir, c->jit_ir_length, signature);
        if (!ok) refused_ += std::string(name) + " ";
    }
    void verify(Chunk* c) {
        if (!c) return;
        for (u16 i = 0; i < c->constant_count; i++) {
            Value v = c->constants[i];
            if (is_function(v)) verify_record(function_record(v));
            if (!is_class(v)) continue;
            ClassRecord* k = class_record(v);
            for (u16 m = 0; m < k->member_count; m++)
                if (is_function(k->members[m].value)) verify_record(function_record(k->members[m].value));
        }
    }
    static FunctionRecord* find(Chunk* c, const char* name) {
        if (!c) return nullptr;
        for (u16 i = 0; i < c->constant_count; i++) {
            Value v = c->constants[i];
            if (is_function(v)) {
                FunctionRecord* r = function_record(v);
                if (r->name && strcmp(string_chars(r->name), name) == 0) return r;
            } else if (is_class(v)) {
                ClassRecord* k = class_record(v);
                for (u16 m = 0; m < k->member_count; m++) {
                    Value mv = k->members[m].value;
                    if (is_function(mv) && function_record(mv)->name &&
                        strcmp(string_chars(function_record(mv)->name), name) == 0)
                        return function_record(mv);
                }
            }
        }
        return nullptr;
    }
    Chunk* chunk_ = nullptr;
    std::string out_, err_, refused_;
    u32 saved_jit_ = 0, saved_check_ = 0, saved_opt_ = 0;
};

// The IR as operation names, one per instruction.
std::vector<std::string> ops(const std::vector<u8>& ir) {
    std::vector<std::string> names;
    u32 p = 0;
    while (p < ir.size()) {
        u32 n = jit_ir_instruction_length(ir.data(), u32(ir.size()), p);
        if (n == 0) {
            names.push_back("<malformed>");
            break;
        }
        names.push_back(JIT_OP_NAMES[ir[p]]);
        p += n;
    }
    return names;
}

std::string joined(const std::vector<std::string>& names) {
    std::string s;
    for (const std::string& n : names) s += (s.empty() ? "" : " ") + n;
    return s;
}

size_t count_of(const std::vector<std::string>& names, const char* name) {
    size_t k = 0;
    for (const std::string& n : names) k += n == name;
    return k;
}

// Runs the integer part of an IR over int registers: enough for the division sequences.
// Returns false on an operation it does not know.
bool evaluate(const std::vector<u8>& ir, i64 argument, i64* result) {
    i64 r[64] = {0};
    r[0] = argument;
    u32 p = 0;
    while (p < ir.size()) {
        const u8* q = ir.data() + p;
        u32 n = jit_ir_instruction_length(ir.data(), u32(ir.size()), p);
        if (n == 0) return false;
        auto arith = [](u8 op, i64 a, i64 b) -> i64 {
            u64 ua = u64(a), ub = u64(b);
            switch (op) {
            case JIT_ADD: return i64(ua + ub);
            case JIT_SUB: return i64(ua - ub);
            case JIT_MUL: return i64(ua * ub);
            case JIT_AND: return a & b;
            case JIT_OR: return a | b;
            case JIT_XOR: return a ^ b;
            case JIT_SHL: return i64(ua << (b & 63));
            case JIT_SHR: return a >> (b & 63);
            case JIT_DIV: return b == 0 ? 0 : a / b;
            case JIT_MOD: return b == 0 ? 0 : a % b;
            default: return 0;
            }
        };
        switch (q[0]) {
        case IR_IMM8: r[q[1]] = i8(q[2]); break;
        case IR_IMM: r[q[1]] = i64(jit_read_u64(q + 2)); break;
        case IR_MOV: r[q[1]] = r[q[2]]; break;
        case IR_NEG_I: r[q[1]] = i64(u64(0) - u64(r[q[2]])); break;
        case IR_ARITH_II: r[q[1]] = arith(q[2], r[q[3]], r[q[4]]); break;
        case IR_ARITH_IMM8: r[q[1]] = arith(q[2], r[q[3]], i8(q[4])); break;
        case IR_MULHI: r[q[1]] = i64((__int128(r[q[2]]) * __int128(r[q[3]])) >> 64); break;
        case IR_RET: *result = r[q[1]]; return true;
        default: return false;
        }
        p += n;
    }
    return false;
}

std::string literal(i64 d) {
    // The smallest integer has no positive literal of its own.
    if (d == INT64_MIN) return "(-9223372036854775807 - 1)";
    return std::to_string(d);
}

// ---- Division by constants -----------------------------------------------------------------

TEST(JitLowering, DivisionMagicNumbers) {
    struct Case {
        i64 d;
        u64 multiplier;
        u32 shift;
    } cases[] = {
        {3, 0x5555555555555556ull, 0},  {5, 0x6666666666666667ull, 1},   {7, 0x4924924924924925ull, 1},
        {10, 0x6666666666666667ull, 2}, {100, 0xA3D70A3D70A3D70Bull, 6}, {-3, 0x5555555555555555ull, 1},
        {-7, 0xB6DB6DB6DB6DB6DBull, 1}, {256, 0x8000000000000001ull, 7},
    };
    for (const Case& c : cases) {
        JitDivisionMagic m = ComputeDivisionMagic(c.d);
        EXPECT_EQ(u64(m.multiplier), c.multiplier) << c.d;
        EXPECT_EQ(m.shift, c.shift) << c.d;
    }
}

TEST(JitLowering, DivisionByConstantsMatchesTruncatingDivision) {
    const i64 divisors[] = {2,       3,        4,          5,          6,           7,        8,         9,
                            10,      11,       16,         25,         60,          64,       100,       125,
                            127,     128,      129,        255,        256,         641,      1000,      1024,
                            65535,   1 << 20,  1000000007, 0x7FFFFFFF, 1ll << 40,   (1ll << 62) + 1,
                            INT64_MAX, -2,     -3,         -5,         -7,          -8,       -10,       -64,
                            -128,    -129,     -1000,      -(1ll << 33), INT64_MIN + 1, INT64_MIN};
    std::string source;
    for (size_t i = 0; i < std::size(divisors); i++) {
        source += "fn q" + std::to_string(i) + "(x: int): int { return x / " + literal(divisors[i]) + "; }\n";
        source += "fn r" + std::to_string(i) + "(x: int): int { return x % " + literal(divisors[i]) + "; }\n";
    }
    Lowered p(source);
    ASSERT_TRUE(p.ok()) << p.err();
    EXPECT_EQ(p.refused(), "");
    std::mt19937_64 random(20240611);
    std::vector<i64> xs = {0, 1, -1, 2, -2, 7, -7, 8, -8, 9, -9, 127, -128, INT64_MAX, INT64_MIN, INT64_MIN + 1,
                           INT64_MAX - 1};
    for (int i = 0; i < 2000; i++) xs.push_back(i64(random()));
    for (int i = 0; i < 200; i++) xs.push_back(i64(random()) >> (random() % 64));
    for (size_t i = 0; i < std::size(divisors); i++) {
        const i64 d = divisors[i];
        std::vector<u8> qir = p.ir(("q" + std::to_string(i)).c_str());
        std::vector<u8> rir = p.ir(("r" + std::to_string(i)).c_str());
        ASSERT_FALSE(qir.empty()) << d;
        ASSERT_FALSE(rir.empty()) << d;
        std::vector<std::string> qops = ops(qir);
        // No division instruction is left: powers of two up to 128 shift, the rest multiply.
        EXPECT_EQ(joined(qops).find("DIV"), std::string::npos) << d;
        bool power = d >= 2 && d <= 128 && (d & (d - 1)) == 0;
        if (d != INT64_MIN) {
            EXPECT_EQ(count_of(qops, "MULHI"), power ? 0u : 1u) << d << ": " << joined(qops);
        }
        for (i64 x : xs) {
            if (d == -1 && x == INT64_MIN) continue;
            i64 q = 0, r = 0;
            ASSERT_TRUE(evaluate(qir, x, &q)) << d << ": " << joined(qops);
            ASSERT_TRUE(evaluate(rir, x, &r)) << d << ": " << joined(ops(rir));
            const i64 want_q = d == INT64_MIN ? (x == INT64_MIN ? 1 : 0) : x / d;
            const i64 want_r = d == INT64_MIN ? (x == INT64_MIN ? 0 : x) : x % d;
            ASSERT_EQ(q, want_q) << x << " / " << d;
            ASSERT_EQ(r, want_r) << x << " % " << d;
        }
    }
}

TEST(JitLowering, DivisionShapes) {
    struct Case {
        const char* expression;
        const char* ops;
    } cases[] = {
        {"x / 8", "ARITH_IMM8 ARITH_IMM8 ARITH_II ARITH_IMM8 RET"},
        {"x % 8", "ARITH_IMM8 ARITH_IMM8 ARITH_II ARITH_IMM8 ARITH_II RET"},
        {"x / 1", "RET"},
        {"x % 1", "IMM8 RET"},
        {"x / -1", "NEG_I RET"},
        {"x % -1", "IMM8 RET"},
        {"x / 0", "ARITH_IMM8 RET"},
        {"x / 7", "IMM MULHI ARITH_IMM8 ARITH_IMM8 ARITH_IMM8 ARITH_II RET"},
        {"x % 7", "IMM MULHI ARITH_IMM8 ARITH_IMM8 ARITH_IMM8 ARITH_II ARITH_IMM8 ARITH_II RET"},
        {"x / 1000", "IMM MULHI ARITH_IMM8 ARITH_IMM8 ARITH_IMM8 ARITH_II RET"},
        {"x % 1000", "IMM MULHI ARITH_IMM8 ARITH_IMM8 ARITH_IMM8 ARITH_II IMM ARITH_II ARITH_II RET"},
    };
    for (const Case& c : cases) {
        Lowered p(std::string("fn f(x: int): int { return ") + c.expression + "; }");
        ASSERT_TRUE(p.ok()) << p.err();
        EXPECT_EQ(p.refused(), "");
        EXPECT_EQ(joined(ops(p.ir("f"))), c.ops) << c.expression;
    }
}

// ---- Shapes of whole functions -------------------------------------------------------------

TEST(JitLowering, PrologueEpilogueAndStatements) {
    struct Case {
        const char* source;
        const char* ops;
    } cases[] = {
        // A body ending in return gets no RET_NIL; one ending in anything else does.
        {"fn f(a: int): int { return a; }", "RET"},
        {"fn f(a: int): int { if (a > 0) { return 1; } else { return 2; } }",
         "IMM8 IMM8 CMP_JUMP IMM8 IMM8 CMP_JUMP IMM8 RET JUMP IMM8 RET"},
        {"fn f(a: int) { let b = a; b += 2; }", "MOV ARITH_IMM8 RET_NIL"},
        {"fn f() { }", "RET_NIL"},
        // Loops: a head marker, the exit test, the body, the jump back.
        {"fn f(n: int) { let i = 0; while (i < n) { i += 1; } }",
         "IMM8 MOV QUANTUM IMM8 CMP_JUMP IMM8 IMM8 CMP_JUMP ARITH_IMM8 LOOP RET_NIL"},
        {"fn f(n: int): int { let s = 0; iter (i from 0 to n) { s += i; } return s; }",
         "IMM8 MOV IMM8 MOV MOV CMP_JUMP QUANTUM ARITH_II ARITH_IMM8 CMP_LOOP RET"},
        {"fn f(a: [int]): int { let n = 0; foreach (v in a) { if (v > 0) { n += 1; } } return n; }",
         "IMM8 MOV MOV IMM8 LEN CMP_JUMP QUANTUM LOAD_ARR IMM8 IMM8 CMP_JUMP IMM8 IMM8 CMP_JUMP ARITH_IMM8 "
         "ARITH_IMM8 CMP_LOOP RET"},
        {"fn f(n: int): int { switch (n) { case 1: return 10; case 2: case 3: return 20; default: return 0; } }",
         "IMM8 CMP_JUMP JUMP IMM8 CMP_JUMP JUMP IMM8 CMP_JUMP JUMP JUMP IMM8 RET IMM8 RET IMM8 RET"},
        // An owned string: zeroed at entry, released before the final RET_NIL.
        {"fn f(a: string) { let s = a + \"x\"; }", "IMM8 HELPER2 CONST HELPER2 MOV HELPER2 RET_NIL"},
    };
    for (const Case& c : cases) {
        Lowered p(c.source);
        ASSERT_TRUE(p.ok()) << p.err();
        EXPECT_EQ(p.refused(), "");
        EXPECT_EQ(joined(ops(p.ir("f"))), c.ops) << c.source << "\n" << p.reason("f") << "\n" << p.err();
    }
}

TEST(JitLowering, ExpressionShapes) {
    struct Case {
        const char* source;
        const char* ops;
    } cases[] = {
        // Multiply-add of floats is one FFMA; of ints two operations.
        {"fn f(a: float, b: float, c: float): float { return a * b + c; }", "FFMA RET"},
        {"fn f(a: int, b: int, c: int): int { return a * b + c; }", "ARITH_II ARITH_II RET"},
        // The complement is an XOR with -1; a typed parameter is never nil.
        {"fn f(a: int): int { return ~a; }", "ARITH_IMM8 RET"},
        {"fn f(p: string): bool { return p == nil; }", "IMM8 RET"},
        // Casts.
        {"fn f(x: float): int { return (int) x; }", "F2I RET"},
        {"fn f(n: int): float { return (float) n; }", "I2F RET"},
        {"fn f(n: int): bool { return (bool) n; }", "IMM8 IMM8 CMP_JUMP IMM8 RET"},
        // Short-circuit operators and the conditional operator.
        {"fn f(a: int, b: int): bool { return a > 0 && b > 0; }",
         "IMM8 IMM8 CMP_JUMP IMM8 IMM8 IMM8 CMP_JUMP IMM8 IMM8 CMP_JUMP IMM8 MOV RET"},
        {"fn f(a: int): int { return a > 0 ? 1 : 2; }", "IMM8 IMM8 CMP_JUMP IMM8 IMM8 CMP_JUMP IMM8 MOV JUMP IMM8 MOV RET"},
        // String bytes: a small constant index and a register index.
        {"fn f(s: string): char { return s[0]; }", "BOUNDS_CHECKC LOAD_STRC RET"},
        {"fn f(s: string): char { return s[300]; }", "IMM BOUNDS_CHECK LOAD_STR RET"},
        {"fn f(a: [float], i: int): float { return a[i]; }", "BOUNDS_CHECK LOAD_FARR RET"},
        {"fn f(a: [int], i: int) { a[i] += 2; }", "BOUNDS_CHECK LOAD_ARR IMM8 ARITH_II BOUNDS_CHECK STORE_ARR RET_NIL"},
        {"fn f(s: string): int { return len(s); }", "LEN RET"},
        // A typed array's element bits belong to its type: len takes it.
        {"fn f(a: [float]): int { return len(a); }", "LEN RET"},
        {"fn f(x: float): int { return int(x); }", "F2I RET"},
    };
    for (const Case& c : cases) {
        Lowered p(c.source);
        ASSERT_TRUE(p.ok()) << p.err();
        EXPECT_EQ(p.refused(), "");
        EXPECT_EQ(joined(ops(p.ir("f"))), c.ops) << c.source << "\n" << p.reason("f");
    }
}

TEST(JitLowering, OwnershipShapes) {
    struct Case {
        const char* source;
        const char* function;
        const char* ops;
    } cases[] = {
        // A returned string literal is retained: the pool keeps its own reference.
        {"fn f(): string { return \"x\"; }", "f", "CONST HELPER2 RET"},
        // A borrowed parameter is retained for the caller; an owned local is handed over.
        {"fn f(a: string): string { return a; }", "f", "HELPER2 RET"},
        {"fn f(a: string): string { let s = a + \"x\"; return s; }", "f", "IMM8 HELPER2 CONST HELPER2 MOV RET"},
        // A string result nobody takes is released at once; one that a local takes is owned.
        {"fn g(n: int): string { return \"g\"; }\nfn f(n: int): int { g(n); return n; }", "f",
         "CALL HELPER2 RET"},
        {"fn g(n: int): string { return \"g\"; }\nfn f(n: int): int { let s = g(n); return n; }", "f",
         "IMM8 HELPER2 CALL MOV HELPER2 RET"},
        // A declaration that runs again in a loop releases what the local held, and so does the
        // end of its block, before the next turn makes the next value.
        {"fn f(a: string, n: int) { while (n > 0) { let s = a + \"x\"; n -= 1; } }", "f",
         "IMM8 QUANTUM IMM8 IMM8 CMP_JUMP IMM8 IMM8 CMP_JUMP HELPER2 CONST HELPER2 MOV ARITH_IMM8 HELPER2 LOOP HELPER2 RET_NIL"},
        // Concatenation of three pieces: two additions, the intermediate string released.
        {"fn f(x: string): string { let s = \"a\" + x + \"b\"; return s; }", "f",
         "IMM8 HELPER2 CONST HELPER2 CONST HELPER2 HELPER2 MOV RET"},
        // String comparison through the ordering helper.
        {"fn f(a: string, b: string): bool { return a < b; }", "f", "IMM8 HELPER3 RET"},
        // A constructor-less class: the instance is owned and its fields reached by hash.
        {"class C { let n: int = 0; }\nfn f(k: int): int { let c = new C(); c.n = k; return c.n; }", "f",
         "IMM8 HELPER2 NEW MOV STORE_OBJ LOAD_OBJ_I HELPER2 RET"},
        {"class C { let n: int = 0; fn Up(k: int): int { this.n += k; return this.n; } }", "Up",
         "LOAD_THIS_I ARITH_II STORE_THIS LOAD_THIS_I RET"},
        // A field's string handed to a join or a library call, which make a cell while they
        // read it (a destructor run then could replace the field): retained for the call.
        {"class C { let s: string = \"\"; fn J(k: string): int { let t = this.s + k; return len(t); } }", "J",
         "IMM8 HELPER2 LOAD_THIS_OBJ HELPER2 HELPER2 HELPER2 MOV LEN HELPER2 RET"},
        {"class C { let s: string = \"\"; fn U(): int { let t = String.ToUpper(this.s); return len(t); } }", "U",
         "IMM8 HELPER2 LOAD_THIS_OBJ HELPER2 CALL_GENERIC HELPER2 MOV LEN HELPER2 RET"},
        // A compare allocates nothing: no retain.
        {"class C { let s: string = \"\"; fn L(k: string): bool { return this.s < k; } }", "L",
         "LOAD_THIS_OBJ IMM8 HELPER3 RET"},
    };
    for (const Case& c : cases) {
        Lowered p(c.source);
        ASSERT_TRUE(p.ok()) << p.err();
        EXPECT_EQ(p.refused(), "");
        EXPECT_EQ(joined(ops(p.ir(c.function))), c.ops) << c.source << "\n" << p.reason(c.function);
    }
}

TEST(JitLowering, LibraryCallShapes) {
    struct Case {
        const char* source;
        const char* ops;
    } cases[] = {
        // A math-table row converts an int argument.
        {"fn f(n: int): float { return Math.Sqrt(n); }", "I2F CALL_BUILTIN RET"},
        // Integer Min, Max and Abs are inline sequences; a float argument takes the generic path.
        {"fn f(a: int, b: int): int { return Math.Min(a, b); }", "MOV CMP_JUMP MOV RET"},
        {"fn f(a: int): int { return Math.Abs(a); }", "MOV IMM8 CMP_JUMP NEG_I RET"},
        {"fn f(a: float, b: int): float { return Math.Min(a, b) * 0.5; }", "CALL_GENERIC I2F FIMM ARITH_FF RET"},
        {"fn f(a: float, b: float): float { return Math.Lerp(a, b, 0.5); }", "FIMM ARITH_FF ARITH_FF ARITH_FF RET"},
        {"fn f(c: char): bool { return Char.IsAlpha(c); }", "CALL_BUILTIN_I RET"},
        // Floor has no table row: the native's int result comes through the generic path.
        {"fn f(x: float): int { return Math.Floor(x); }", "CALL_GENERIC RET"},
        // Allocating builtins as the initializers of owned locals.
        {"fn f(n: int): int { let a = Array.Create(n, Type.Float); return len(a); }",
         "IMM8 HELPER2 IMM8 IMM8 HELPER3 MOV LEN HELPER2 RET"},
        {"fn f(n: int): int { let b = Buffer.Create(n, 4); b[1] = 7; return b[1]; }",
         "IMM8 HELPER2 IMM8 IMM8 HELPER3 MOV IMM8 IMM8 BLOCK_ST IMM8 BLOCK_LD HELPER2 RET"},
        {"fn f(s: string): string { let u = String.ToUpper(s); return u; }", "IMM8 HELPER2 CALL_GENERIC MOV RET"},
        {"fn f(p: int): float { return Memory.ReadFloat64(p, 8); }", "IMM8 IMM8 MEM_READF RET"},
    };
    for (const Case& c : cases) {
        Lowered p(c.source);
        ASSERT_TRUE(p.ok()) << p.err();
        EXPECT_EQ(p.refused(), "");
        EXPECT_EQ(joined(ops(p.ir("f"))), c.ops) << c.source << "\n" << p.reason("f");
    }
    // The bool element type does not fit a signed byte: it is loaded whole.
    Lowered p("fn f(n: int): int { let a = Array.Create(n, Type.Bool); return len(a); }");
    ASSERT_TRUE(p.ok()) << p.err();
    std::vector<u8> ir = p.ir("f");
    ASSERT_EQ(joined(ops(ir)), "IMM8 HELPER2 IMM IMM8 HELPER3 MOV LEN HELPER2 RET");
    EXPECT_EQ(jit_read_u64(ir.data() + 10), u64(TYPE_BOOL));
}

// A result is boxed by one rule per return type, so a union of different scalar types, or of
// scalars and references, is never lowered (an int|string function returning a string would
// come back as a tagged int); one type, a typed array with its element bits, or a union of
// references only, is.
TEST(JitLowering, UnionReturnTypesAreNotLowered) {
    const std::string union_reason = "return type is a union of different kinds (no single result conversion)";
    struct Case {
        const char* signature;
        const char* body;
        bool lowered;
    } cases[] = {
        {"(n: int): int|string", "return n;", false},
        {"(n: int): float|string", "return 1.5;", false},
        {"(n: int): char|int", "return n;", false},
        {"(n: int): bool|int", "return n;", false},
        {"(n: int): int|block", "return n;", false},
        {"(n: int): float|int", "return n;", false},
        {"(n: int): int", "return n;", true},
        {"(x: float): float", "return x;", true},
        {"(s: string): string", "return s;", true},
        {"(c: char): char", "return c;", true},
        {"(xs: [int]): [int]", "return xs;", true},
        {"(xs: [float]): [float]", "return xs;", true},
        // References of different kinds are all returned as the value itself.
        {"(s: string): string|block", "return s;", true},
    };
    for (const Case& c : cases) {
        const std::string source = std::string("fn f") + c.signature + " { " + c.body + " }";
        Lowered p(source);
        ASSERT_TRUE(p.ok()) << source << "\n" << p.err();
        EXPECT_EQ(p.refused(), "") << source;
        EXPECT_EQ(p.ir("f").empty(), !c.lowered) << source;
        EXPECT_EQ(p.reason("f"), c.lowered ? "" : union_reason) << source;
        const FunctionRecord* r = p.record("f");
        ASSERT_NE(r, nullptr) << source;
        EXPECT_EQ((r->flags & FN_HAS_JIT_IR) != 0, c.lowered) << source;
    }
}

TEST(JitLowering, RegisterCountLeafAndLocalLimit) {
    // An IR that names no register still counts one.
    {
        Lowered p("fn f() { }");
        ASSERT_TRUE(p.ok()) << p.err();
        EXPECT_EQ(p.refused(), "");
        EXPECT_EQ(p.chunk("f")->jit_register_count, 1u);
        EXPECT_EQ(p.record("f")->jit_register_count, 1u);
    }
    // The register count is the highest register named plus one.
    {
        Lowered p("fn f(a: int, b: int): int { let c = a * b; return c + a; }");
        ASSERT_TRUE(p.ok()) << p.err();
        EXPECT_EQ(p.refused(), "");
        EXPECT_EQ(joined(ops(p.ir("f"))), "ARITH_II MOV ARITH_II RET");
        EXPECT_EQ(p.chunk("f")->jit_register_count, 4u);
    }
    // Leaves: no calls, an int, string, block or char/float/bool array first, ints after it.
    struct Leaf {
        const char* source;
        bool leaf;
    } leaves[] = {
        {"fn f(a: [int], n: int): int { return a[n]; }", true},
        {"fn f(s: string, n: int): char { return s[n]; }", true},
        {"fn f(s: string, x: float): int { return len(s); }", false},
        {"fn f(x: float): float { return x; }", false},
        {"fn f(s: string, i: int) { s[i] = 65; }", false},
        {"fn g(n: int): int { return n; }\nfn f(n: int): int { return g(n); }", false},
        {"fn f(a: string): int { let s = a + \"x\"; return 0; }", false},
    };
    for (const Leaf& c : leaves) {
        Lowered p(c.source);
        ASSERT_TRUE(p.ok()) << p.err();
        EXPECT_EQ(p.refused(), "");
        ASSERT_NE(p.record("f"), nullptr);
        EXPECT_NE(p.chunk("f")->jit_ir_length, 0u) << c.source;
        EXPECT_EQ((p.record("f")->flags & FN_JIT_LEAF) != 0, c.leaf) << c.source;
    }
    // 63 locals are lowered, 64 are not (and no reason is given).
    for (u32 locals : {63u, 64u}) {
        std::string body;
        for (u32 i = 1; i < locals; i++) body += " let v" + std::to_string(i) + " = a + " + std::to_string(i) + ";";
        Lowered p("fn f(a: int): int {" + body + " return a; }");
        ASSERT_TRUE(p.ok()) << p.err();
        EXPECT_EQ(p.refused(), "");
        EXPECT_EQ(p.chunk("f")->jit_ir_length != 0, locals < 64) << locals;
        EXPECT_EQ(p.reason("f"), locals < 64 ? "" : "no JIT lowering for the body") << locals;
    }
}

TEST(JitLowering, DiscardsPropagateToCallersAndKeepTheFirstReason) {
    // Callers first, so that their first lowering succeeds and the fixpoint discards them.
    Lowered p("fn a(x: float): int { return b(x) + 1; }\n"
              "fn b(x: float): int { return c(x) * 2; }\n"
              "fn c(x: float): int { if (x) { return 1; } do { x -= 1.0; } while (x > 0.0); return 0; }\n");
    ASSERT_TRUE(p.ok()) << p.err();
    EXPECT_EQ(p.refused(), "");
    EXPECT_EQ(p.reason("c"), "float if-condition");
    EXPECT_EQ(p.reason("b"), "call to a function the JIT did not compile (or a non-lowered builtin)");
    EXPECT_EQ(p.reason("a"), "call to a function the JIT did not compile (or a non-lowered builtin)");
    for (const char* name : {"a", "b", "c"}) {
        EXPECT_EQ(p.chunk(name)->jit_ir_length, 0u) << name;
        EXPECT_EQ(p.record(name)->flags & FN_HAS_JIT_IR, 0u) << name;
    }
}

// Every program of the script tests, and every input the lowering fuzzer kept, compiled with
// the JIT on: the IR of every lowered function holds what the .tvx reader demands.
TEST(JitLowering, ScriptProgramsAndSavedFuzzInputsLowerToValidIr) {
    namespace fs = std::filesystem;
    const fs::path tests = fs::path(TARVIK_SOURCE_DIR) / "tests";
    std::vector<fs::path> files;
    for (const char* folder : {"scripts", "jit", "fuzz/regressions/lowering"}) {
        if (!fs::exists(tests / folder)) continue;
        for (const auto& entry : fs::directory_iterator(tests / folder)) {
            const fs::path& path = entry.path();
            if (entry.is_regular_file() && (path.extension() == ".tvs" || std::string(folder).find("fuzz") == 0))
                files.push_back(path);
        }
    }
    ASSERT_GT(files.size(), 100u);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::string faults;
    for (const fs::path& path : files) {
        std::ifstream in(path, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string fault = fuzz::lowering_fault(text.c_str());
        if (!fault.empty()) faults += path.filename().string() + ": " + fault + "\n";
    }
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(faults, "");
}

}  // namespace
