// Properties of the String module's engines over arbitrary bytes, shared by the fuzz target
// string_fuzz and the unit test that replays its saved inputs.
//
// The input is cut at its first 0xFF byte (or used whole): the part before is a Format
// template, the part after supplies the arguments (one per byte, by kind) and two texts for
// the text algorithms.
// - format_template never fails to return; its output stays within the limit, and a template
//   without braces comes back unchanged.
// - json_reindent is idempotent.
// - natural_compare is antisymmetric and zero on equal texts.
// - levenshtein_distance is symmetric, zero exactly on equal texts and within the length
//   bounds.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/core/string_format.h"
#include "lib/core/string_text.h"
#include "runtime/kinds/array.h"
#include "runtime/kinds/string.h"

namespace tarvik::fuzz {

[[noreturn]] inline void string_property_failed(const char* what) {
    fprintf(stderr, "string property failed: %s\n", what);
    abort();
}

inline void check_string_engines(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t cut = input.find('\xff');
    const std::string templ = input.substr(0, cut);
    const std::string rest = cut == std::string::npos ? std::string() : input.substr(cut + 1);

    // Arguments: one per byte of the rest (at most 12), by its low three bits.
    std::vector<Value> values;
    for (size_t i = 0; i < rest.size() && values.size() < 12; i++) {
        const u8 b = u8(rest[i]);
        switch (b & 7) {
        case 0: values.push_back(new_int(i64(b) - 128)); break;
        case 1: values.push_back(new_float(f64(b) / 7.0 - 10.0)); break;
        case 2: values.push_back(make_char(u32(b) * 0x1111)); break;
        case 3: values.push_back(new_string_from(rest.data() + i, u32(rest.size() - i < 9 ? rest.size() - i : 9))); break;
        case 4: values.push_back(nil_value()); break;
        case 5: values.push_back(make_bool(b & 8)); break;
        case 6: values.push_back(new_int(INT64_MIN + b)); break;
        default: values.push_back(new_array(0)); break;
        }
    }
    FormatArguments arguments;
    arguments.values = values.data();
    arguments.count = u32(values.size());
    std::string out;
    const bool ok = format_template(templ.c_str(), arguments, out);
    if (ok && out.size() > FORMAT_OUTPUT_LIMIT) string_property_failed("format output beyond the limit");
    const std::string head(templ.c_str());
    if (head.find_first_of("{}") == std::string::npos && (!ok || out != head))
        string_property_failed("a template without braces changed");
    for (Value v : values) release_value(v);

    // The text algorithms over the two halves of the rest.
    const std::string a = rest.substr(0, rest.size() / 2), b = rest.substr(rest.size() / 2);
    std::string once, twice;
    if (json_reindent(input, once)) {
        if (!json_reindent(once, twice) || twice != once) string_property_failed("json_reindent is not idempotent");
    }
    const int ab = natural_compare(a.c_str(), b.c_str()), ba = natural_compare(b.c_str(), a.c_str());
    if (ab != -ba) string_property_failed("natural_compare is not antisymmetric");
    if (natural_compare(a.c_str(), a.c_str()) != 0) string_property_failed("natural_compare of equal texts");
    const u64 d = levenshtein_distance(a, b);
    if (d != levenshtein_distance(b, a)) string_property_failed("levenshtein is not symmetric");
    if ((d == 0) != (a == b)) string_property_failed("levenshtein zero exactly on equal texts");
    const u64 longer = a.size() > b.size() ? a.size() : b.size();
    const u64 gap = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
    if (d > longer || d < gap) string_property_failed("levenshtein outside its bounds");
}

}  // namespace tarvik::fuzz
