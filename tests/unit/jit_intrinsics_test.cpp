// The intrinsic and math tables of generated code: every slot called through its JIT_ABI
// pointer and compared with the Char or Math native of the same builtin (and with the edge
// values the tables are known by), and the calling convention checked from generated code:
// a call of a math slot gives back every register the convention says a callee keeps,
// xmm6..xmm15 (live doubles of compiled code sit in xmm8 and up) and rbx, rsi, rdi, r12..r15.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "jit/intrinsics.h"
#include "jit/x64_encoders.h"
#include "platform/exec_memory.h"
#include "runtime/natives/registry.h"
#include "runtime/text/unicode_class.h"
#include "test_helpers.h"

using namespace tarvik;

namespace {

NativeFn native_named(const char* module, const char* function) {
    const i32 m = find_builtin_module(module);
    const i32 f = m < 0 ? -1 : find_builtin_function(m, function);
    if (f < 0) return nullptr;
    return native_function(builtin_entry(u32(m), u32(f)));
}

// The native's result for one argument as an integer (a bool 0/1, a char its code point).
i64 native_int(NativeFn fn, Value arg) {
    Value a[1] = {arg};
    const Value r = fn(a, 1);
    i64 n;
    if (is_immediate_bool(r)) {
        n = immediate_bool(r) ? 1 : 0;
    } else if (is_immediate_char(r)) {
        n = immediate_char(r);
    } else {
        n = int_of(r);
    }
    release_value(r);
    release_value(arg);
    return n;
}

f64 native_float(NativeFn fn, std::initializer_list<f64> args) {
    Value a[2];
    u32 n = 0;
    for (f64 d : args) a[n++] = new_float(d);
    const Value r = fn(a, n);
    for (u32 i = 0; i < n; i++) release_value(a[i]);
    const f64 d = is_float(r) ? float_of(r) : f64(int_of(r));
    release_value(r);
    return d;
}

bool same_double(f64 a, f64 b) {
    if (std::isnan(a) && std::isnan(b)) return true;
    return std::bit_cast<u64>(a) == std::bit_cast<u64>(b);
}

const char* const CHAR_SLOT_NATIVES[JIT_INTRINSIC_COUNT] = {
    "IsAlpha", "IsDigit",  "IsAlNum",   "IsUpper", "IsLower",   "IsSpace",    "IsPunct", "IsXDigit", "IsPrint",
    "IsControl", "ToUpper", "ToLower",  "SwapCase", "IsAscii",  "IsCased",    "IsNewline", "Utf8Len", "DigitValue",
    nullptr,   nullptr,    nullptr,     nullptr,   nullptr,     nullptr,      "Code",    "FromInt",
};
constexpr bool is_predicate(u32 slot) { return slot <= 9 || slot == 13 || slot == 14 || slot == 15; }

}  // namespace

TEST(JitIntrinsics, CharSlotsAgreeWithTheCharNativesOverTheWholeBmp) {
    std::vector<u64> points;
    for (u64 c = 0; c <= 0xFFFF; c++) points.push_back(c);
    for (u64 c : {0x10000ull, 0x1F600ull, 0x10FFFFull, 0x110000ull, 0xFFFFFFFFull, (1ull << 32) + 65, ~0ull - 2})
        points.push_back(c);
    for (u32 slot = 0; slot < JIT_INTRINSIC_COUNT; slot++) {
        if (CHAR_SLOT_NATIVES[slot] == nullptr) continue;
        const NativeFn native = native_named("Char", CHAR_SLOT_NATIVES[slot]);
        ASSERT_NE(native, nullptr) << CHAR_SLOT_NATIVES[slot];
        const JitIntrinsicFn fn = JIT_INTRINSIC_TABLE[slot];
        u32 mismatches = 0;
        for (u64 c : points) {
            const i32 got = fn(i64(c));
            // Char.FromInt takes an int; the others a char of the low 32 bits.
            const Value arg = slot == 25 ? new_int(i64(c)) : make_char(u32(c));
            const i64 expected = native_int(native, arg);
            if (got != i32(expected) && mismatches++ < 5)
                ADD_FAILURE() << CHAR_SLOT_NATIVES[slot] << "(0x" << std::hex << c << ") = " << got << ", native "
                              << expected;
            if (is_predicate(slot) && got != 0 && got != 1 && mismatches++ < 5)
                ADD_FAILURE() << CHAR_SLOT_NATIVES[slot] << " is not 0 or 1 for 0x" << std::hex << c;
        }
    }
}

TEST(JitIntrinsics, CharSlotsGiveTheKnownAnswers) {
    struct Case {
        i32(JIT_ABI* fn)(i64) noexcept;
        i64 in;
        i32 out;
    } cases[] = {
        {jit_char_is_alpha, 'A', 1},      {jit_char_is_alpha, 0xD7, 0},     {jit_char_is_alpha, 0xF7, 0},
        {jit_char_is_alpha, 0x100, 1},    {jit_char_is_alpha, 0x300, 0},    {jit_char_is_alpha, 0xAC00, 1},
        {jit_char_is_alpha, 0xFFDC, 1},   {jit_char_is_alpha, 0x10000, 0},  {jit_char_is_alpha, 0x1FDB, 1},
        {jit_char_is_digit, 0x669, 1},    {jit_char_is_digit, 0x66A, 0},    {jit_char_is_alnum, 0xFF19, 1},
        {jit_char_digit_value, 0x967, 1}, {jit_char_digit_value, 0xFF19, 9}, {jit_char_digit_value, 'a', -1},
        {jit_char_digit_value, '7', 7},   {jit_char_is_lower, 'a', 1},      {jit_char_is_upper, 'a', 0},
        {jit_char_to_upper, 0xFF, 0x178}, {jit_char_to_lower, 0x130, 'i'},  {jit_char_to_upper, 0x3C2, 0x3C2},
        {jit_char_to_upper, 0xB5, 0x39C}, {jit_char_to_upper, 0x17F, 'S'},  {jit_char_swap_case, 0x149, 0x149},
        {jit_char_swap_case, 'q', 'Q'},   {jit_char_is_space, 0x3000, 1},   {jit_char_is_space, 0x85, 0},
        {jit_char_is_punct, '~', 1},      {jit_char_is_punct, 0xA1, 0},     {jit_char_is_xdigit, 'f', 1},
        {jit_char_is_print, 127, 0},      {jit_char_is_print, 159, 0},      {jit_char_is_print, 160, 1},
        {jit_char_is_control, 0x9F, 1},   {jit_char_is_control, -1, 0},     {jit_char_is_newline, 0x85, 1},
        {jit_char_is_ascii, 127, 1},      {jit_char_is_ascii, 128, 0},      {jit_char_is_cased, 0x10A0, 1},
        {jit_char_utf8_len, 0x7F, 1},     {jit_char_utf8_len, 0x7FF, 2},    {jit_char_utf8_len, 0xFFFF, 3},
        {jit_char_utf8_len, 0x10000, 4},  {jit_char_code, 0x1F600, 0x1F600}, {jit_char_from_int, (1ll << 32) + 65, 'A'},
    };
    for (const Case& c : cases) EXPECT_EQ(c.fn(c.in), c.out) << "input 0x" << std::hex << c.in;
    // The range tables the classes search.
    EXPECT_EQ(CHAR_LETTER_RANGE_COUNT, 290u);
    EXPECT_EQ(CHAR_LETTER_RANGES[0].first, 0x100u);
    EXPECT_EQ(CHAR_LETTER_RANGES[0].last, 0x2C1u);
    EXPECT_EQ(CHAR_LETTER_RANGES[CHAR_LETTER_RANGE_COUNT - 1].first, 0xFFDAu);
    EXPECT_EQ(CHAR_LETTER_RANGES[CHAR_LETTER_RANGE_COUNT - 1].last, 0xFFDCu);
    for (u32 i = 1; i < CHAR_LETTER_RANGE_COUNT; i++)
        EXPECT_GT(CHAR_LETTER_RANGES[i].first, CHAR_LETTER_RANGES[i - 1].last) << i;
    ASSERT_EQ(CHAR_DIGIT_RANGE_COUNT, 36u);
    for (u32 i = 0; i < CHAR_DIGIT_RANGE_COUNT; i++)
        EXPECT_EQ(CHAR_DIGIT_RANGES[i].last, CHAR_DIGIT_RANGES[i].first + 9) << i;
}

TEST(JitIntrinsics, BitSlotsAgreeWithTheMathNatives) {
    const i64 values[] = {0, 1, -1, 2, 7, -7, 255, 1 << 20, INT64_MIN, INT64_MAX, IMMEDIATE_INT_MAX,
                          IMMEDIATE_INT_MAX + 1, IMMEDIATE_INT_MIN, -(i64(1) << 40), 0x5555555555555555};
    struct Slot {
        u32 slot;
        const char* native;
    } slots[] = {{18, "BitCount"}, {19, "LeadingZeros"}, {20, "TrailingZeros"}, {21, "BitLength"}, {23, "Sign"}};
    for (const Slot& s : slots) {
        const NativeFn native = native_named("Math", s.native);
        ASSERT_NE(native, nullptr) << s.native;
        for (i64 v : values)
            EXPECT_EQ(JIT_INTRINSIC_TABLE[s.slot](v), native_int(native, new_int(v))) << s.native << "(" << v << ")";
    }
    EXPECT_EQ(jit_math_leading_zeros(0), 64);
    EXPECT_EQ(jit_math_trailing_zeros(0), 64);
    EXPECT_EQ(jit_math_bit_length(-1), 1);
    EXPECT_EQ(jit_math_bit_length(INT64_MIN), 64);
    EXPECT_EQ(jit_math_bit_length(0), 0);
    EXPECT_EQ(jit_math_sign(-7), -1);
    EXPECT_EQ(jit_math_bit_count(-1), 64);
    EXPECT_EQ(JIT_INTRINSIC_TABLE[22](-5), 5);
    EXPECT_EQ(JIT_INTRINSIC_TABLE[22](INT64_MIN), 0);  // -2^63 unchanged; its low 32 bits are 0
}

namespace {

struct MathSlotCase {
    u32 slot;
    const char* native;  // the Math native of the slot's builtin, null where none exists
    f64 (*reference)(f64, f64);  // the library function otherwise
};

const MathSlotCase MATH_SLOTS[JIT_MATH_SLOT_COUNT] = {
    {0, "Sin", nullptr},         {1, "Cos", nullptr},        {2, "Tan", nullptr},
    {3, "Sqrt", nullptr},        {4, "AbsF", nullptr},       {5, "Exp", nullptr},
    {6, "Log", nullptr},         {7, "Log10", nullptr},      {8, "Log2", nullptr},
    // Math.Floor and Math.Ceil give ints, the slots the library's doubles.
    {9, nullptr, [](f64 x, f64) { return std::floor(x); }},
    {10, nullptr, [](f64 x, f64) { return std::ceil(x); }},
    {11, "Round", nullptr},      {12, "Trunc", nullptr},     {13, "Asin", nullptr},
    {14, "Acos", nullptr},       {15, "Atan", nullptr},      {16, "Sinh", nullptr},
    {17, "Cosh", nullptr},       {18, "Tanh", nullptr},      {19, "Cbrt", nullptr},
    // Math.Exp2 has no native.
    {20, nullptr, [](f64 x, f64) { return std::exp2(x); }},
    {21, "Pow", nullptr},        {22, "Atan2", nullptr},     {23, "MinF", nullptr},
    {24, "MaxF", nullptr},       {25, "Hypot", nullptr},     {26, "Log1p", nullptr},
    {27, "Expm1", nullptr},      {28, "IEEERemainder", nullptr}, {29, "CopySign", nullptr},
    {30, "Asinh", nullptr},      {31, "Acosh", nullptr},     {32, "Atanh", nullptr},
    {33, "Deg", nullptr},        {34, "Rad", nullptr},       {35, "Fract", nullptr},
    {36, "Clamp01", nullptr},    {37, "Sech", nullptr},      {38, "Acot", nullptr},
    {39, "Cot", nullptr},        {40, "Csc", nullptr},       {41, "Sec", nullptr},
    {42, "Csch", nullptr},       {43, "Acoth", nullptr},     {44, "LogBase", nullptr},
    {45, "Gamma", nullptr},      {46, "LnGamma", nullptr},   {47, "Erf", nullptr},
    {48, "Erfc", nullptr},
};

const f64 MATH_INPUTS[] = {0.0, -0.0, 0.5, -0.5, 1.0, -1.0, 2.5, -2.5, 3.0, 0.49999999999999994, 1e-300,
                           1e300, -1e300, 710.0, -745.5, 1e-10, M_PI, -M_PI / 2, INFINITY, -INFINITY, NAN};

}  // namespace

TEST(JitMathTable, EverySlotComputesWhatItsMathBuiltinComputes) {
    const u32 binary_slots[] = {21, 22, 23, 24, 25, 28, 29, 44};
    for (u32 slot = 0; slot < JIT_MATH_SLOT_COUNT; slot++) {
        const bool binary = std::find(std::begin(binary_slots), std::end(binary_slots), slot) != std::end(binary_slots);
        ASSERT_EQ(jit_math_slot_arity(slot), binary ? 2u : 1u) << slot;
        ASSERT_NE(jit_math_slot_address(slot), nullptr) << slot;
        const MathSlotCase& c = MATH_SLOTS[slot];
        ASSERT_EQ(c.slot, slot);
        const NativeFn native = c.native ? native_named("Math", c.native) : nullptr;
        if (c.native) {
            ASSERT_NE(native, nullptr) << c.native;
        }
        for (f64 x : MATH_INPUTS) {
            for (f64 y : MATH_INPUTS) {
                if (!binary && !same_double(y, 0.0)) continue;
                const f64 got = binary ? JIT_MATH_TABLE[slot].binary(x, y) : JIT_MATH_TABLE[slot].unary(x);
                const f64 expected = native ? (binary ? native_float(native, {x, y}) : native_float(native, {x}))
                                            : c.reference(x, y);
                EXPECT_TRUE(same_double(got, expected))
                    << "slot " << slot << " (" << (c.native ? c.native : "library") << ") of " << x
                    << (binary ? ", " + std::to_string(y) : std::string()) << ": " << got << " vs " << expected;
            }
        }
    }
    // Known answers, among them the signed zeros the two-argument slots must keep.
    EXPECT_EQ(JIT_MATH_TABLE[11].unary(2.5), 3.0);
    EXPECT_EQ(JIT_MATH_TABLE[11].unary(-2.5), -3.0);
    EXPECT_EQ(JIT_MATH_TABLE[23].binary(NAN, 3.0), 3.0);
    EXPECT_EQ(JIT_MATH_TABLE[24].binary(3.0, NAN), 3.0);
    EXPECT_FALSE(std::signbit(JIT_MATH_TABLE[23].binary(0.0, -0.0)));
    EXPECT_TRUE(std::signbit(JIT_MATH_TABLE[24].binary(-0.0, 0.0)));
    EXPECT_EQ(JIT_MATH_TABLE[29].binary(3.0, -0.0), -3.0);
    EXPECT_EQ(JIT_MATH_TABLE[22].binary(1.0, 0.0), M_PI / 2);
    EXPECT_EQ(JIT_MATH_TABLE[38].unary(-0.0), -M_PI / 2);
    EXPECT_TRUE(std::isnan(JIT_MATH_TABLE[43].unary(0.5)));
    EXPECT_EQ(JIT_MATH_TABLE[35].unary(-0.25), 0.75);
    EXPECT_EQ(JIT_MATH_TABLE[20].unary(10.0), 1024.0);
}

// ---- The convention, seen from generated code -----------------------------------------------

namespace {

// Machine code that calls a math slot the way compiled code does, with a known value in every
// register the callee must keep, and counts the registers that changed:
//   u64 probe(const void* target, f64 x, f64 y, f64* result)   (rcx, xmm1, xmm2, r9)
// The probe saves and restores those registers for its own caller.
class RegisterProbe {
public:
    RegisterProbe() {
        CodeBuffer c;
        EXPECT_TRUE(code_buffer_init(&c, 0));
        code_emit_byte(&c, 0x55);                        // push rbp
        x64_alu_rr(&c, X64_MOV, X64_RBP, X64_RSP);       // mov rbp, rsp
        x64_sub_imm(&c, X64_RSP, FRAME);
        for (u32 i = 0; i < GPR_COUNT; i++) x64_store64(&c, GPRS[i], X64_RBP, gpr_slot(i));
        x64_store64(&c, X64_R9, X64_RBP, RESULT_SLOT);
        for (u32 i = 0; i < XMM_COUNT; i++) movaps(&c, 0x29, 6 + i, xmm_slot(i));
        // Known values everywhere the callee must not change.
        for (u32 i = 0; i < GPR_COUNT; i++) x64_mov_imm64(&c, GPRS[i], gpr_magic(i));
        for (u32 i = 0; i < XMM_COUNT; i++) {
            x64_mov_imm64(&c, X64_R11, std::bit_cast<u64>(xmm_magic(i)));
            x64_movq_xmm_r11(&c, 6 + i);
        }
        // The call: arguments in xmm0 and xmm1, home area, address in r11.
        x64_sse2_rr(&c, X64_MOVSD, 0, 1);
        x64_sse2_rr(&c, X64_MOVSD, 1, 2);
        x64_alu_rr(&c, X64_MOV, X64_R11, X64_RCX);
        x64_sub_imm(&c, X64_RSP, 32);
        x64_call_r11(&c);
        x64_alu_imm32(&c, X64_RSP, 32);
        x64_load64(&c, X64_RAX, X64_RBP, RESULT_SLOT);
        x64_movsd_store(&c, 0, X64_RAX, 0);
        // Count what changed.
        x64_mov_imm64(&c, X64_RAX, 0);
        for (u32 i = 0; i < GPR_COUNT; i++) {
            x64_mov_imm64(&c, X64_R11, gpr_magic(i));
            x64_alu_rr(&c, X64_CMP, GPRS[i], X64_R11);
            count_unless_equal(&c);
        }
        for (u32 i = 0; i < XMM_COUNT; i++) {
            x64_mov_imm64(&c, X64_R11, std::bit_cast<u64>(xmm_magic(i)));
            x64_movq_xmm_r11(&c, 0);
            x64_ucomisd(&c, 6 + i, 0);
            count_unless_equal(&c);
        }
        for (u32 i = 0; i < GPR_COUNT; i++) x64_load64(&c, GPRS[i], X64_RBP, gpr_slot(i));
        for (u32 i = 0; i < XMM_COUNT; i++) movaps(&c, 0x28, 6 + i, xmm_slot(i));
        code_emit_byte(&c, 0xC9);  // leave
        code_emit_byte(&c, 0xC3);  // ret
        EXPECT_TRUE(c.ok);
        size_ = c.length;
        code_ = platform_exec_map(size_);
        EXPECT_NE(code_, nullptr);
        if (code_) {
            memcpy(code_, c.bytes, size_);
            EXPECT_TRUE(platform_exec_protect(code_, size_));
        }
        code_buffer_free(&c);
    }
    ~RegisterProbe() { platform_exec_release(code_, size_); }

    // The registers the call changed (0 when the convention held), and the call's result.
    u64 run(const void* target, f64 x, f64 y, f64* result) const {
        using Probe = u64(JIT_ABI*)(const void*, f64, f64, f64*);
        return reinterpret_cast<Probe>(code_)(target, x, y, result);
    }

private:
    static constexpr u32 GPR_COUNT = 7;
    static constexpr u32 GPRS[GPR_COUNT] = {X64_RBX, X64_RSI, X64_RDI, X64_R12, X64_R13, X64_R14, X64_R15};
    static constexpr u32 XMM_COUNT = 10;  // xmm6..xmm15
    static constexpr i32 FRAME = 240;
    static constexpr i32 RESULT_SLOT = -64;
    static i32 gpr_slot(u32 i) { return -8 * i32(i + 1); }
    static i32 xmm_slot(u32 i) { return -80 - 16 * i32(i); }  // 16-byte aligned below rbp
    static u64 gpr_magic(u32 i) { return 0x5A5A000000000000ull + 0x1111 * (i + 1); }
    static f64 xmm_magic(u32 i) { return 1234.5 + 1000.25 * i; }

    static void movaps(CodeBuffer* c, u8 opcode, u32 xmm, i32 disp) {
        if (xmm >= 8) code_emit_byte(c, 0x44);
        code_emit_byte(c, 0x0F);
        code_emit_byte(c, opcode);
        x64_mem_operand(c, xmm, X64_RBP, disp);
    }
    // je over an "add rax, 1".
    static void count_unless_equal(CodeBuffer* c) {
        const u32 skip = x64_jcc_rel32(c, X64_CC_E);
        x64_add_imm8(c, X64_RAX, 1);
        code_patch_rel32(c, skip, c->length);
    }

    void* code_ = nullptr;
    u32 size_ = 0;
};

}  // namespace

TEST(JitMathTable, TheProbeSeesRegistersACalleeChanged) {
    // A callee that breaks the convention: it changes xmm8 and rbx and returns.
    CodeBuffer c;
    ASSERT_TRUE(code_buffer_init(&c, 0));
    x64_mov_imm64(&c, X64_R11, std::bit_cast<u64>(-1.0));
    x64_movq_xmm_r11(&c, 8);
    x64_mov_imm64(&c, X64_RBX, 0);
    code_emit_byte(&c, 0xC3);
    void* bad = platform_exec_map(c.length);
    ASSERT_NE(bad, nullptr);
    memcpy(bad, c.bytes, c.length);
    ASSERT_TRUE(platform_exec_protect(bad, c.length));
    RegisterProbe probe;
    f64 result;
    EXPECT_EQ(probe.run(bad, 1.0, 2.0, &result), 2u);
    platform_exec_release(bad, c.length);
    code_buffer_free(&c);
}

TEST(JitMathTable, SinKeepsALiveDoubleInXmm8AndEveryOtherKeptRegister) {
    RegisterProbe probe;
    f64 result = 0;
    EXPECT_EQ(probe.run(jit_math_slot_address(0), 0.5, 0.0, &result), 0u);
    EXPECT_EQ(result, std::sin(0.5));
}

TEST(JitMathTable, EverySlotKeepsTheRegistersACalleeMustKeep) {
    RegisterProbe probe;
    for (u32 slot = 0; slot < JIT_MATH_SLOT_COUNT; slot++) {
        for (f64 x : {0.75, -3.5, 100.0}) {
            f64 result = 0;
            EXPECT_EQ(probe.run(jit_math_slot_address(slot), x, 1.25, &result), 0u) << "slot " << slot;
            const f64 direct = jit_math_slot_arity(slot) == 1 ? JIT_MATH_TABLE[slot].unary(x)
                                                                : JIT_MATH_TABLE[slot].binary(x, 1.25);
            EXPECT_TRUE(same_double(result, direct)) << "slot " << slot << " of " << x;
        }
    }
}
