#include "lib/core/string_format.h"

#include <bit>
#include <cinttypes>
#include <cstdio>

#include "runtime/native_api.h"

namespace tarvik {

namespace {

// A parsed placeholder.
struct Placeholder {
    u32 index = 0;
    u32 width = 0;
    bool left = false;
    char letter = 0;          // 0: none
    u32 number = 0;           // the letter's number, 0 when absent
    bool has_precision = false;
    u32 precision = 0;
};

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Digits at p into value, capped; p moves past them. False when there is no digit.
bool read_capped(const char*& p, u32 cap, u32& value) {
    if (!is_digit(*p)) return false;
    u64 v = 0;
    while (is_digit(*p)) {
        v = v * 10 + u64(*p - '0');
        if (v > cap) v = cap;
        p++;
    }
    value = u32(v);
    return true;
}

// Parses a placeholder after its '{'; p ends past the closing '}'. False for bad syntax or an
// index at or above count.
bool parse_placeholder(const char*& p, u32 count, Placeholder& ph) {
    if (!is_digit(*p)) return false;
    u64 index = 0;
    while (is_digit(*p)) {
        index = index * 10 + u64(*p - '0');
        if (index >= count) return false;
        p++;
    }
    ph.index = u32(index);
    if (*p == ',') {
        p++;
        if (*p == '-') {
            ph.left = true;
            p++;
        }
        read_capped(p, FORMAT_WIDTH_CAP, ph.width);
    }
    if (*p == ':') {
        p++;
        if (*p == '.') {
            p++;
            if (!read_capped(p, FORMAT_PRECISION_CAP, ph.precision)) return false;
            ph.has_precision = true;
            if (*p == 'f' || *p == 'F') ph.letter = *p++;
        } else if (is_letter(*p)) {
            ph.letter = *p++;
            read_capped(p, FORMAT_PRECISION_CAP, ph.number);
        } else if (*p != '}') {
            return false;
        }
    }
    if (*p != '}') return false;
    p++;
    return true;
}

// printf into a string of the exact size.
template <typename... Args>
void print_into(std::string& piece, const char* format, Args... args) {
    char small[64];
    const int n = snprintf(small, sizeof small, format, args...);
    if (n < 0) {
        piece.clear();
        return;
    }
    if (size_t(n) < sizeof small) {
        piece.assign(small, size_t(n));
        return;
    }
    piece.resize(size_t(n) + 1);
    snprintf(piece.data(), piece.size(), format, args...);
    piece.resize(size_t(n));
}

// An argument's number when it is an int (immediate or boxed).
bool int_argument(Value v, i64& out) {
    if (!is_int(v)) return false;
    out = int_of(v);
    return true;
}

// The text of one argument by its type, with no type letter (or a letter that does not apply).
bool plain_piece(Value v, const Placeholder& ph, std::string& piece) {
    i64 n;
    u32 cp;
    if (is_nil(v)) {
        piece = "nil";
    } else if (int_argument(v, n)) {
        print_into(piece, "%" PRId64, n);
    } else if (is_float(v)) {
        if (ph.has_precision) {
            print_into(piece, "%.*f", int(ph.precision), float_of(v));
        } else {
            print_into(piece, "%g", float_of(v));
        }
    } else if (is_immediate_bool(v)) {
        piece = immediate_bool(v) ? "true" : "false";
    } else if (is_cell_of(v, TYPE_BOOL)) {
        piece = as_cell(v)->word ? "true" : "false";
    } else if (char_value(v, cp)) {
        char bytes[5];
        const u32 size = utf8_encode(cp, bytes);
        if (size == 0) return false;
        piece.assign(bytes, size);
    } else if (is_string(v)) {
        piece.assign(string_chars(v), string_length(v));
    } else {
        piece = "<object>";
    }
    return true;
}

bool make_piece(Value v, const Placeholder& ph, std::string& piece) {
    i64 n;
    switch (ph.letter) {
    case 'D':
        if (!int_argument(v, n)) return false;
        print_into(piece, "%0*" PRId64, int(ph.number == 0 ? 1 : ph.number), n);
        return true;
    case 'X':
    case 'x':
        if (!int_argument(v, n)) return false;
        print_into(piece, ph.letter == 'X' ? "%0*" PRIX64 : "%0*" PRIx64, int(ph.number), u64(n));
        return true;
    case 'F':
    case 'f': {
        f64 d;
        if (int_argument(v, n)) {
            d = f64(n);
        } else if (is_float(v)) {
            d = float_of(v);
        } else {
            return plain_piece(v, ph, piece);
        }
        const u32 precision = ph.has_precision ? ph.precision : ph.number != 0 ? ph.number : 6;
        print_into(piece, "%.*f", int(precision), d);
        return true;
    }
    default: return plain_piece(v, ph, piece);
    }
}

}  // namespace

bool format_template(const char* template_text, const FormatArguments& arguments, std::string& out) {
    out.clear();
    if (template_text == nullptr) return false;
    const char* p = template_text;
    std::string piece;
    for (;;) {
        const char* run = p;
        while (*p != 0 && *p != '{' && *p != '}') p++;
        out.append(run, size_t(p - run));
        if (out.size() > FORMAT_OUTPUT_LIMIT) return false;
        if (*p == 0) return true;
        if (*p == '}') {
            if (p[1] != '}') return false;
            out.push_back('}');
            p += 2;
            continue;
        }
        if (p[1] == '{') {
            out.push_back('{');
            p += 2;
            continue;
        }
        p++;
        Placeholder ph;
        if (!parse_placeholder(p, arguments.count, ph)) return false;
        Value argument;
        HeapCell float_cell{};
        if (arguments.floats != nullptr) {
            float_cell.flags = CELL_STATIC;
            float_cell.type = TYPE_FLOAT;
            float_cell.word = std::bit_cast<u64>(arguments.floats[ph.index]);
            argument = cell_value(&float_cell);
        } else {
            argument = arguments.values[ph.index];
            if (argument == 0) return false;
        }
        if (!make_piece(argument, ph, piece)) return false;
        if (piece.size() < ph.width) {
            if (out.size() + ph.width > FORMAT_OUTPUT_LIMIT) return false;
            const size_t fill = ph.width - piece.size();
            if (ph.left) {
                out.append(piece);
                out.append(fill, ' ');
            } else {
                out.append(fill, ' ');
                out.append(piece);
            }
        } else {
            out.append(piece);
        }
        if (out.size() > FORMAT_OUTPUT_LIMIT) return false;
    }
}

}  // namespace tarvik
