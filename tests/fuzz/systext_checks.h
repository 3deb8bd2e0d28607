// Properties of the system library's text engines over arbitrary bytes: the date scanner,
// the wildcard matcher and the path rules. The input is split at its first NUL byte into a
// pattern (or format) and a subject; every engine must end without a fault, and its result
// must keep the rules it promises.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "lib/system/directory_match.h"
#include "lib/system/path_rules.h"
#include "lib/system/time_parse.h"

namespace tarvik::fuzz {

inline void systext_require(bool ok) {
    if (!ok) abort();
}

inline void check_system_text(const uint8_t* data, size_t size) {
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    const size_t cut = all.find('\0');
    const std::string first(all.substr(0, cut));
    const std::string second(cut == std::string_view::npos ? std::string_view() : all.substr(cut + 1));

    i64 t = 0;
    if (parse_time_text(second, first, &t)) systext_require(t != -1);

    // A pattern without wildcards or classes matches exactly itself; "*" matches every name.
    const std::string name = second.substr(0, second.find('\0'));
    systext_require(wildcard_match("*", name.c_str(), false));
    if (first.find_first_of("*?[") == std::string::npos) {
        systext_require(wildcard_match(first.c_str(), first.c_str(), false));
        systext_require(wildcard_match(first.c_str(), first.c_str(), true));
    }
    wildcard_match(first.c_str(), name.c_str(), false);
    wildcard_match(first.c_str(), name.c_str(), true);

    // Normalising never lengthens a path and is stable; a resolved path is absolute and has
    // no empty, "." or ".." component left.
    const std::string slashed = path_slashes(all);
    const std::string normal = path_normalize(slashed);
    systext_require(normal.size() <= slashed.size());
    std::string resolved;
    if (path_resolve(all, &resolved)) {
        systext_require(!resolved.empty() && resolved[0] == '/');
        systext_require(resolved == "/" || resolved.back() != '/');
        systext_require(resolved.find("//") == std::string::npos);
        systext_require((resolved + "/").find("/./") == std::string::npos);
        systext_require((resolved + "/").find("/../") == std::string::npos);
    }
}

}  // namespace tarvik::fuzz
