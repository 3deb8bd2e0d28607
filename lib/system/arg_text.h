// Text arguments as the modules that hand them to C interfaces read them (host names,
// addresses, methods, URL parts): a string's bytes up to its first NUL byte.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runtime/native_api.h"

namespace tarvik {

// Argument i up to its first NUL byte; nullopt when it is absent or not a string.
inline std::optional<std::string_view> arg_text(const Value* args, u32 argc, u32 i) {
    auto s = arg_string(args, argc, i);
    if (!s) return std::nullopt;
    return s->substr(0, s->find('\0'));
}

// arg_text as an owned string, empty when the argument is absent or not a string.
inline std::string arg_text_copy(const Value* args, u32 argc, u32 i) {
    return std::string(arg_text(args, argc, i).value_or(std::string_view()));
}

}  // namespace tarvik
