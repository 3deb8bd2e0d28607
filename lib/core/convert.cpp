// The Convert module (module 29): conversions between the scalar types and from text.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change. An entry
// whose native is not written yet points at native_unavailable, which raises error 6.
#include "runtime/native_api.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_CONVERT;

// Whether a value has an integer reading of its own: an int, a char or a bool (immediate or
// boxed).
bool integral(Value v) {
    return is_int(v) || is_immediate_char(v) || is_immediate_bool(v) || is_cell_of(v, TYPE_CHAR) ||
           is_cell_of(v, TYPE_BOOL);
}

// Any value as a 64-bit integer: ints as they are, chars their code point, bools 0 or 1,
// floats truncated toward zero and saturated (NaN 0); everything else 0.
i64 to_int64(Value v) {
    if (v == 0) return 0;
    if (is_float(v)) {
        const f64 d = float_of(v);
        if (std::isnan(d)) return 0;
        if (d >= 9223372036854775808.0) return INT64_MAX;
        if (d < -9223372036854775808.0) return INT64_MIN;
        return i64(d);
    }
    if (integral(v))
        return value_to_int(v);
    return 0;
}

f64 to_double(Value v) {
    if (v == 0) return 0.0;
    if (is_float(v)) return float_of(v);
    if (integral(v))
        return f64(value_to_int(v));
    return 0.0;
}

template <typename T>
Value convert_width(Value* args, u32 argc) {
    return new_int(i64(T(u64(to_int64(arg(args, argc, 0))))));
}

Value convert_to_int64(Value* args, u32 argc) { return new_int(to_int64(arg(args, argc, 0))); }
Value convert_to_float(Value* args, u32 argc) { return new_float(to_double(arg(args, argc, 0))); }

Value convert_to_bool(Value* args, u32 argc) {
    Value v = arg(args, argc, 0);
    if (is_float(v)) return make_bool(float_of(v) != 0.0);
    if (integral(v))
        return make_bool(value_to_int(v) != 0);
    return make_bool(false);
}

Value convert_to_char(Value* args, u32 argc) {
    const i64 n = to_int64(arg(args, argc, 0));
    if (n < 0 || n > 0x10FFFF) return nil_value();
    return make_char(u32(n));
}

Value convert_to_string(Value* args, u32 argc) {
    Value v = arg(args, argc, 0);
    if (is_nil(v)) return new_string("nil");
    if (is_string(v)) return clone_object(v);
    if (is_float(v)) {
        char buffer[64];
        snprintf(buffer, sizeof buffer, "%.17g", float_of(v));
        return new_string(buffer);
    }
    if (integral(v)) {
        char digits[24];
        format_int_digits(to_int64(v), digits);
        return new_string(digits);
    }
    return nil_value();
}

Value convert_to_radix_string(Value* args, u32 argc) {
    const i64 value = to_int64(arg(args, argc, 0));
    const i64 radix = to_int64(arg(args, argc, 1));
    if (radix < 2 || radix > 36) return nil_value();
    static const char DIGITS[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    char buffer[72];
    char* p = buffer + sizeof buffer;
    *--p = 0;
    u64 magnitude = value < 0 ? 0 - u64(value) : u64(value);
    do {
        *--p = DIGITS[magnitude % u64(radix)];
        magnitude /= u64(radix);
    } while (magnitude != 0);
    if (value < 0) *--p = '-';
    return new_string(p);
}

bool is_space(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

// The integer parsers: white space, a sign, a base prefix (when prefix_rule), strtoull, then
// only white space. std::nullopt on any failure.
std::optional<i64> parse_integer(const char* text, int base, bool prefix_rule, bool allow_negative) {
    const char* p = text;
    while (*p && is_space(*p)) p++;
    if (*p == 0) return std::nullopt;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        p++;
    }
    if (negative && !allow_negative) return std::nullopt;
    if (prefix_rule && p[0] == '0' && p[1] != 0) {
        const char c = p[1];
        if (c == 'b' || c == 'B') base = 2, p += 2;
        else if (c == 'o' || c == 'O') base = 8, p += 2;
        else if (c == 'x' || c == 'X') base = 16, p += 2;
    }
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = strtoull(p, &end, base);
    if (end == p || errno == ERANGE) return std::nullopt;
    while (*end && is_space(*end)) end++;
    if (*end != 0) return std::nullopt;
    if (negative) {
        if (v > (u64(1) << 63)) return std::nullopt;
        return i64(0 - u64(v));
    }
    if (v > u64(INT64_MAX)) return std::nullopt;
    return i64(v);
}

Value int_or_nil(std::optional<i64> v) { return v ? new_int(*v) : nil_value(); }

Value convert_parse_int(Value* args, u32 argc) {
    auto text = arg_string(args, argc, 0);
    if (!text) return nil_value();
    return int_or_nil(parse_integer(text->data(), 10, true, true));
}

Value convert_parse_uint(Value* args, u32 argc) {
    auto text = arg_string(args, argc, 0);
    if (!text) return nil_value();
    return int_or_nil(parse_integer(text->data(), 10, true, false));
}

Value convert_parse_radix(Value* args, u32 argc) {
    auto text = arg_string(args, argc, 0);
    const i64 radix = to_int64(arg(args, argc, 1));
    if (!text || radix < 2 || radix > 36) return nil_value();
    return int_or_nil(parse_integer(text->data(), int(radix), false, true));
}

std::optional<f64> parse_float(const char* text) {
    const char* p = text;
    while (*p && is_space(*p)) p++;
    if (*p == 0) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const f64 d = strtod(p, &end);
    if (end == p || errno == ERANGE) return std::nullopt;
    while (*end && is_space(*end)) end++;
    if (*end != 0) return std::nullopt;
    return d;
}

Value convert_parse_float(Value* args, u32 argc) {
    auto text = arg_string(args, argc, 0);
    if (!text) return nil_value();
    auto d = parse_float(text->data());
    return d ? new_float(*d) : nil_value();
}

bool numeric(Value v) {
    return is_float(v) || integral(v);
}

Value convert_try_parse_int(Value* args, u32 argc) {
    Value v = arg(args, argc, 0);
    if (is_string(v)) return convert_parse_int(args, argc);
    if (numeric(v)) return new_int(to_int64(v));
    return nil_value();
}

Value convert_try_parse_uint(Value* args, u32 argc) {
    Value v = arg(args, argc, 0);
    if (is_string(v)) return convert_parse_uint(args, argc);
    if (numeric(v)) {
        const i64 n = to_int64(v);
        return n < 0 ? nil_value() : new_int(n);
    }
    return nil_value();
}

Value convert_try_parse_float(Value* args, u32 argc) {
    Value v = arg(args, argc, 0);
    if (is_string(v)) return convert_parse_float(args, argc);
    if (numeric(v)) return new_float(to_double(v));
    return nil_value();
}

// 1 true, 0 false, -1 not a bool text.
int parse_bool(std::string_view text) {
    size_t a = 0, b = text.size();
    while (a < b && is_space(text[a])) a++;
    while (b > a && is_space(text[b - 1])) b--;
    const std::string_view t = text.substr(a, b - a);
    auto same = [&](const char* word) {
        const size_t n = strlen(word);
        if (t.size() != n) return false;
        for (size_t i = 0; i < n; i++)
            if (tolower(static_cast<unsigned char>(t[i])) != word[i]) return false;
        return true;
    };
    if (t == "1" || same("true")) return 1;
    if (t == "0" || same("false")) return 0;
    return -1;
}

Value convert_parse_bool(Value* args, u32 argc) {
    auto text = arg_string(args, argc, 0);
    if (!text) return nil_value();
    const int b = parse_bool(std::string_view(text->data()));
    return b < 0 ? nil_value() : make_bool(b == 1);
}

Value convert_try_parse_bool(Value* args, u32 argc) {
    auto text = arg_string(args, argc, 0);
    return make_bool(text && parse_bool(std::string_view(text->data())) >= 0);
}

// The one UTF-8 character a text holds; -1 for anything else.
i64 parse_char(const char* s) {
    const u8* p = reinterpret_cast<const u8*>(s);
    if (p[0] == 0) return -1;
    u32 cp;
    int len;
    if (p[0] < 0x80) {
        cp = p[0];
        len = 1;
    } else if (p[0] >= 0xC0 && p[0] < 0xE0) {
        cp = p[0] & 0x1F;
        len = 2;
    } else if (p[0] >= 0xE0 && p[0] < 0xF0) {
        cp = p[0] & 0x0F;
        len = 3;
    } else if (p[0] >= 0xF0 && p[0] <= 0xF7) {
        cp = p[0] & 0x07;
        len = 4;
    } else {
        return -1;
    }
    for (int i = 1; i < len; i++) {
        if (p[i] < 0x80 || p[i] > 0xBF) return -1;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    if (p[len] != 0) return -1;
    if (len == 2 && cp < 0x80) return -1;
    if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return -1;
    if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return -1;
    return cp;
}

Value convert_parse_char(Value* args, u32 argc) {
    auto text = arg_string(args, argc, 0);
    if (!text) return nil_value();
    const i64 cp = parse_char(text->data());
    return cp < 0 ? nil_value() : make_char(u32(cp));
}

Value convert_try_parse_char(Value* args, u32 argc) {
    auto text = arg_string(args, argc, 0);
    return make_bool(text && parse_char(text->data()) >= 0);
}

constexpr NativeRow rows[] = {
    /*  0 */ native("ToInt8", NATIVE_PURE, 1, 0, convert_width<i8>,
        sig<TYPE_INT, TYPE_CHAR | TYPE_FLOAT | TYPE_INT | TYPE_BOOL>),
    /*  1 */ native("ToInt16", NATIVE_PURE, 1, 0, convert_width<i16>,
        sig<TYPE_INT, TYPE_CHAR | TYPE_FLOAT | TYPE_INT | TYPE_BOOL>),
    /*  2 */ native("ToInt32", NATIVE_PURE, 1, 0, convert_width<i32>,
        sig<TYPE_INT, TYPE_CHAR | TYPE_FLOAT | TYPE_INT | TYPE_BOOL>),
    /*  3 */ native("ToInt64", NATIVE_PURE, 1, 0, convert_to_int64,
        sig<TYPE_INT, TYPE_CHAR | TYPE_FLOAT | TYPE_INT | TYPE_BOOL>),
    /*  4 */ native("ToUInt8", NATIVE_PURE, 1, 0, convert_width<u8>,
        sig<TYPE_INT, TYPE_CHAR | TYPE_FLOAT | TYPE_INT | TYPE_BOOL>),
    /*  5 */ native("ToUInt16", NATIVE_PURE, 1, 0, convert_width<u16>,
        sig<TYPE_INT, TYPE_CHAR | TYPE_FLOAT | TYPE_INT | TYPE_BOOL>),
    /*  6 */ native("ToUInt32", NATIVE_PURE, 1, 0, convert_width<u32>,
        sig<TYPE_INT, TYPE_CHAR | TYPE_FLOAT | TYPE_INT | TYPE_BOOL>),
    /*  7 */ native("ToUInt64", NATIVE_PURE, 1, 0, convert_to_int64,
        sig<TYPE_INT, TYPE_CHAR | TYPE_FLOAT | TYPE_INT | TYPE_BOOL>),
    /*  8 */ native("ToFloat", NATIVE_PURE, 1, 0, convert_to_float,
        sig<TYPE_FLOAT, TYPE_CHAR | TYPE_FLOAT | TYPE_INT | TYPE_BOOL>),
    /*  9 */ native("ToInt", NATIVE_PURE, 1, 0, convert_to_int64,
        sig<TYPE_INT, TYPE_CHAR | TYPE_FLOAT | TYPE_INT | TYPE_BOOL>),
    /* 10 */ native("ToBool", NATIVE_PURE, 1, 0, convert_to_bool,
        sig<TYPE_BOOL, TYPE_CHAR | TYPE_FLOAT | TYPE_INT | TYPE_BOOL>),
    /* 11 */ native("ToChar", NATIVE_PURE, 1, 0, convert_to_char,
        sig<TYPE_CHAR, TYPE_CHAR | TYPE_FLOAT | TYPE_INT | TYPE_BOOL>),
    /* 12 */ native("ToString", NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 0, convert_to_string,
        sig<TYPE_STRING, TYPE_NIL | TYPE_CHAR | TYPE_FLOAT | TYPE_INT | TYPE_STRING | TYPE_BOOL>),
    /* 13 */ native("ParseInt", NATIVE_PURE, 1, 0, convert_parse_int,
        sig<TYPE_INT, TYPE_STRING>),
    /* 14 */ native("ParseUInt", NATIVE_PURE, 1, 0, convert_parse_uint,
        sig<TYPE_INT, TYPE_STRING>),
    /* 15 */ native("ParseFloat", NATIVE_PURE, 1, 0, convert_parse_float,
        sig<TYPE_FLOAT, TYPE_STRING>),
    /* 16 */ native("TryParseInt", NATIVE_PURE, 1, 0, convert_try_parse_int,
        sig<TYPE_INT, TYPE_STRING>),
    /* 17 */ native("TryParseUInt", NATIVE_PURE, 1, 0, convert_try_parse_uint,
        sig<TYPE_INT, TYPE_STRING>),
    /* 18 */ native("TryParseFloat", NATIVE_PURE, 1, 0, convert_try_parse_float,
        sig<TYPE_FLOAT, TYPE_STRING>),
    /* 19 */ native("ParseBool", NATIVE_PURE, 1, 0, convert_parse_bool,
        sig<TYPE_BOOL, TYPE_STRING>),
    /* 20 */ native("TryParseBool", NATIVE_PURE, 1, 0, convert_try_parse_bool,
        sig<TYPE_BOOL, TYPE_STRING>),
    /* 21 */ native("ParseChar", NATIVE_PURE, 1, 0, convert_parse_char,
        sig<TYPE_CHAR, TYPE_STRING>),
    /* 22 */ native("TryParseChar", NATIVE_PURE, 1, 0, convert_try_parse_char,
        sig<TYPE_BOOL, TYPE_STRING>),
    /* 23 */ native("ParseRadix", NATIVE_PURE, 2, 0, convert_parse_radix,
        sig<TYPE_INT, TYPE_STRING, TYPE_INT>),
    /* 24 */ native("ToRadixString", NATIVE_PURE | NATIVE_HEAP_RESULT, 2, 0, convert_to_radix_string,
        sig<TYPE_STRING, TYPE_INT, TYPE_INT>),
};

}  // namespace

NativeModule MODULE_CONVERT = native_module<MODULE_NUMBER_CONVERT, rows>("Convert");

}  // namespace tarvik
