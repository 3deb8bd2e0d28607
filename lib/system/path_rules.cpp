#include "lib/system/path_rules.h"

#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace tarvik {

std::string path_slashes(std::string_view path) {
    std::string s(path);
    for (char& c : s) {
        if (c == '\\') c = '/';
    }
    return s;
}

std::string path_normalize(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); i++) {
        const char c = in[i];
        const bool next_slash = i + 1 < in.size() && in[i + 1] == '/';
        if (c == '/' && next_slash) continue;
        if (c == '.' && (next_slash || i + 1 == in.size()) && (out.empty() || out.back() == '/')) {
            if (next_slash) i++;
            continue;
        }
        out.push_back(c);
    }
    return out;
}

bool path_resolve(std::string_view path, std::string* out) {
    std::string joined = path_slashes(path);
    if (joined.empty() || joined[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd) == nullptr) return false;
        joined = path_slashes(cwd) + "/" + joined;
    }
    std::vector<std::string_view> parts;
    std::string_view rest(joined);
    rest.remove_prefix(1);
    while (!rest.empty()) {
        const size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    // GCC 12 reports a -Wrestrict overlap in the memcpy that assign inlines here, a known false
    // positive of its range analysis for a one-character literal (GCC bug 105329): the literal
    // and the string's own buffer never overlap. Off for this statement alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
    out->assign("/");
#pragma GCC diagnostic pop
    for (size_t i = 0; i < parts.size(); i++) {
        if (i > 0) out->push_back('/');
        out->append(parts[i]);
    }
    return true;
}

std::string temp_directory() {
    const char* env = getenv("TMPDIR");
    std::string dir = env != nullptr && env[0] != '\0' ? path_slashes(env) : std::string("/tmp");
    if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

}  // namespace tarvik
