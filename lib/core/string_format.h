// The template engine of String.Format and String.FormatArray: numbered placeholders in the
// manner of composite formatting, "{index[,[-]width][:format]}", with "{{" and "}}" for the
// braces themselves. format is empty, ".precision" with an optional f/F, or a type letter with
// an optional number: D (decimal, zero-filled to the number), X/x (hexadecimal), F/f (fixed
// point); any other letter formats by the argument's type.
//
// The engine never raises: a bad template, an index past the arguments, a D/X/x argument that
// is no integer, a char without a UTF-8 form or an output beyond FORMAT_OUTPUT_LIMIT bytes all
// make the whole result fail.
#pragma once

#include <string>

#include "runtime/native_api.h"

namespace tarvik {

constexpr u64 FORMAT_OUTPUT_LIMIT = 0x0FFFFFFF;
constexpr u32 FORMAT_WIDTH_CAP = 1000000;
constexpr u32 FORMAT_PRECISION_CAP = 1024;

// The arguments placeholders name: `count` Values, or `count` raw floats (a typed array's
// items) when `floats` is set.
struct FormatArguments {
    const Value* values = nullptr;
    const f64* floats = nullptr;
    u32 count = 0;
};

// Expands the template (read to its first NUL) into out. False when the template or an
// argument is at fault (out then holds no meaningful text).
bool format_template(const char* template_text, const FormatArguments& arguments, std::string& out);

}  // namespace tarvik
