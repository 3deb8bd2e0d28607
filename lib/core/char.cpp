// The Char module (module 35): single characters.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change.
//
// Every native is a pure function of one code point; the classes and case rules live in
// runtime/text (unicode_class.h, unicode_case.h), shared with generated code.
#include "runtime/native_api.h"

namespace tarvik {

namespace {

// The argument's code point: an immediate char its own; a boxed cell (a boxed char, and nil)
// its word, which is 0 for nil.
u32 code_point(const Value* args, u32 argc) {
    const Value v = arg(args, argc, 0);
    if (is_immediate_char(v)) return immediate_char(v);
    if (is_ptr(v)) return u32(as_cell(v)->word);
    return u32(value_to_int(v));
}

template <bool (*Test)(u32)>
Value char_test(Value* args, u32 argc) {
    return make_bool(Test(code_point(args, argc)));
}
template <u32 (*Map)(u32)>
Value char_map(Value* args, u32 argc) {
    return make_char(Map(code_point(args, argc)));
}

bool is_ascii(u32 cp) { return cp < 128; }

constexpr auto char_is_alpha = char_test<unicode_is_alpha>;
constexpr auto char_is_digit = char_test<unicode_is_digit>;
constexpr auto char_is_alnum = char_test<unicode_is_alnum>;
constexpr auto char_is_upper = char_test<unicode_is_upper>;
constexpr auto char_is_lower = char_test<unicode_is_lower>;
constexpr auto char_is_space = char_test<unicode_is_space>;
constexpr auto char_is_punct = char_test<unicode_is_punct>;
constexpr auto char_is_xdigit = char_test<unicode_is_xdigit>;
constexpr auto char_is_print = char_test<unicode_is_print>;
constexpr auto char_is_control = char_test<unicode_is_control>;
constexpr auto char_to_upper = char_map<unicode_to_upper>;
constexpr auto char_to_lower = char_map<unicode_to_lower>;
constexpr auto char_swap_case = char_map<unicode_swap_case>;
constexpr auto char_is_ascii = char_test<is_ascii>;
constexpr auto char_is_cased = char_test<unicode_is_cased>;
constexpr auto char_is_newline = char_test<unicode_is_newline>;

Value char_utf8_len(Value* args, u32 argc) { return new_int(unicode_utf8_length(code_point(args, argc))); }

Value char_digit_value(Value* args, u32 argc) { return new_int(unicode_digit_value(code_point(args, argc))); }

// The code point as an unsigned 32-bit number.
Value char_code(Value* args, u32 argc) { return new_int(i64(code_point(args, argc))); }

// The integer's low 32 bits as a code point, unchecked: a negative int or one beyond U+10FFFF
// makes a char that is no valid code point.
Value char_from_int(Value* args, u32 argc) {
    const Value v = arg(args, argc, 0);
    if (is_int(v)) return make_char(u32(u64(int_of(v))));
    return make_char(u32(u64(value_to_int(v))));
}

constexpr NativeRow rows[] = {
    /*  0 */ native("IsAlpha", NATIVE_PURE, 1, 0, char_is_alpha,
        sig<TYPE_BOOL, TYPE_CHAR>),
    /*  1 */ native("IsDigit", NATIVE_PURE, 1, 0, char_is_digit,
        sig<TYPE_BOOL, TYPE_CHAR>),
    /*  2 */ native("IsAlNum", NATIVE_PURE, 1, 0, char_is_alnum,
        sig<TYPE_BOOL, TYPE_CHAR>),
    /*  3 */ native("IsUpper", NATIVE_PURE, 1, 0, char_is_upper,
        sig<TYPE_BOOL, TYPE_CHAR>),
    /*  4 */ native("IsLower", NATIVE_PURE, 1, 0, char_is_lower,
        sig<TYPE_BOOL, TYPE_CHAR>),
    /*  5 */ native("IsSpace", NATIVE_PURE, 1, 0, char_is_space,
        sig<TYPE_BOOL, TYPE_CHAR>),
    /*  6 */ native("IsPunct", NATIVE_PURE, 1, 0, char_is_punct,
        sig<TYPE_BOOL, TYPE_CHAR>),
    /*  7 */ native("IsXDigit", NATIVE_PURE, 1, 0, char_is_xdigit,
        sig<TYPE_BOOL, TYPE_CHAR>),
    /*  8 */ native("IsPrint", NATIVE_PURE, 1, 0, char_is_print,
        sig<TYPE_BOOL, TYPE_CHAR>),
    /*  9 */ native("IsControl", NATIVE_PURE, 1, 0, char_is_control,
        sig<TYPE_BOOL, TYPE_CHAR>),
    /* 10 */ native("ToUpper", NATIVE_PURE, 1, 0, char_to_upper,
        sig<TYPE_CHAR, TYPE_CHAR>),
    /* 11 */ native("ToLower", NATIVE_PURE, 1, 0, char_to_lower,
        sig<TYPE_CHAR, TYPE_CHAR>),
    /* 12 */ native("SwapCase", NATIVE_PURE, 1, 0, char_swap_case,
        sig<TYPE_CHAR, TYPE_CHAR>),
    /* 13 */ native("IsAscii", NATIVE_PURE, 1, 0, char_is_ascii,
        sig<TYPE_BOOL, TYPE_CHAR>),
    /* 14 */ native("IsCased", NATIVE_PURE, 1, 0, char_is_cased,
        sig<TYPE_BOOL, TYPE_CHAR>),
    /* 15 */ native("IsNewline", NATIVE_PURE, 1, 0, char_is_newline,
        sig<TYPE_BOOL, TYPE_CHAR>),
    /* 16 */ native("Utf8Len", NATIVE_PURE, 1, 0, char_utf8_len,
        sig<TYPE_INT, TYPE_CHAR>),
    /* 17 */ native("DigitValue", NATIVE_PURE, 1, 0, char_digit_value,
        sig<TYPE_INT, TYPE_CHAR>),
    /* 18 */ native("Code", NATIVE_PURE, 1, 0, char_code,
        sig<TYPE_INT, TYPE_CHAR>),
    /* 19 */ native("FromInt", NATIVE_PURE, 1, 0, char_from_int,
        sig<TYPE_CHAR, TYPE_INT>),
};

}  // namespace

NativeModule MODULE_CHAR = native_module<MODULE_NUMBER_CHAR, rows>("Char");

}  // namespace tarvik
