// The Path module (module 15): path texts.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "lib/system/path_rules.h"
#include "runtime/native_api.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_PATH;

std::string path_arg(const Value* args, u32 argc, u32 i) {
    const auto text = arg_string(args, argc, i);
    return text ? path_slashes(*text) : std::string();
}

Value text_result(std::string_view text) { return new_string_from(text); }

// Offset of the base name: just after the last "/".
size_t base_start(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? 0 : slash + 1;
}

// Offset of the extension dot, or npos: the last "." of the base name unless it is the base
// name's first character.
size_t extension_dot(std::string_view path) {
    const size_t base = base_start(path);
    const size_t dot = path.rfind('.');
    if (dot == std::string_view::npos || dot <= base) return std::string_view::npos;
    return dot;
}

Value path_combine(Value* args, u32 argc) {
    std::string out;
    u64 total = 0;
    for (u32 i = 0; i < argc; i++) {
        const Value v = arg(args, argc, i);
        total += is_string(v) ? string_length(v) : 24;
    }
    if (total + argc > MAX_STRING_BYTES) return nil_value();
    for (u32 i = 0; i < argc; i++) {
        char buffer[64];
        const Value v = arg(args, argc, i);
        std::string part = is_string(v) ? path_slashes(std::string_view(string_chars(v), string_length(v)))
                                        : path_slashes(value_to_cstring(v, buffer, sizeof buffer));
        if (i > 0 && !out.empty() && out.back() != '/' && !part.empty() && part[0] != '/') out.push_back('/');
        out += part;
    }
    if (out.size() > MAX_STRING_BYTES) return nil_value();
    return text_result(out);
}

Value path_getextension(Value* args, u32 argc) {
    const std::string p = path_arg(args, argc, 0);
    const size_t dot = extension_dot(p);
    return text_result(dot == std::string::npos ? std::string_view() : std::string_view(p).substr(dot));
}

Value path_getfilename(Value* args, u32 argc) {
    const std::string p = path_arg(args, argc, 0);
    return text_result(std::string_view(p).substr(base_start(p)));
}

Value path_getfilenamewithoutextension(Value* args, u32 argc) {
    const std::string p = path_arg(args, argc, 0);
    const size_t base = base_start(p);
    const size_t dot = extension_dot(p);
    return text_result(std::string_view(p).substr(base, dot == std::string::npos ? std::string::npos : dot - base));
}

Value path_getdirectoryname(Value* args, u32 argc) {
    const std::string p = path_arg(args, argc, 0);
    const size_t slash = p.rfind('/');
    return text_result(slash == std::string::npos ? std::string_view() : std::string_view(p).substr(0, slash));
}

Value path_changeextension(Value* args, u32 argc) {
    std::string p = path_arg(args, argc, 0);
    const size_t dot = extension_dot(p);
    if (dot != std::string::npos) p.resize(dot);
    if (const auto ext = arg_string(args, argc, 1)) p.append(*ext);
    if (p.size() > MAX_STRING_BYTES) return nil_value();
    return text_result(p);
}

Value path_getfullpath(Value* args, u32 argc) {
    const std::string p = path_arg(args, argc, 0);
    if (!p.empty() && p[0] == '/') return text_result(path_normalize(p));
    char cwd[1024];
    if (getcwd(cwd, sizeof cwd) == nullptr) return nil_value();
    return text_result(path_normalize(path_slashes(cwd) + "/" + p));
}

Value path_hasextension(Value* args, u32 argc) {
    return make_bool(extension_dot(path_arg(args, argc, 0)) != std::string::npos);
}

Value path_getroot(Value* args, u32 argc) {
    const auto p = arg_string(args, argc, 0);
    return text_result(p && !p->empty() && (*p)[0] == '/' ? "/" : "");
}

Value path_tempfile(Value* args, u32 argc) {
    std::string prefix = "tarvik";
    if (argc >= 1 && args[0] != 0) {
        const auto given = arg_string(args, argc, 0);
        if (!given) return nil_value();
        if (given->find_first_of("/\\") != std::string_view::npos) return nil_value();
        if (!given->empty()) prefix.assign(*given);
    }
    std::string name = temp_directory() + "/" + prefix + "-XXXXXX";
    if (name.size() >= 4096) return nil_value();
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return nil_value();
    close(fd);
    return text_result(name);
}

Value path_getcurrentdir(Value*, u32) {
    char cwd[2048];
    if (getcwd(cwd, sizeof cwd) == nullptr) return nil_value();
    return new_string(cwd);
}

Value path_isabsolute(Value* args, u32 argc) {
    const auto p = arg_string(args, argc, 0);
    if (!p || p->empty()) return make_bool(false);
    const std::string_view s = *p;
    if (s[0] == '/' || s[0] == '\\') return make_bool(true);
    return make_bool(s.size() >= 3 && isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':' &&
                     (s[2] == '/' || s[2] == '\\'));
}

Value path_normalize_native(Value* args, u32 argc) {
    return text_result(path_normalize(path_arg(args, argc, 0)));
}

Value path_resolve_native(Value* args, u32 argc) {
    std::string out;
    if (!path_resolve(path_arg(args, argc, 0), &out)) return nil_value();
    return text_result(out);
}

Value path_getrelativepath(Value* args, u32 argc) {
    std::string a, b;
    if (!path_resolve(path_arg(args, argc, 0), &a) || !path_resolve(path_arg(args, argc, 1), &b)) {
        return nil_value();
    }
    size_t pa = 1, pb = 1, k = 1;
    while (pa <= a.size()) {
        const size_t ea = std::min(a.find('/', pa), a.size());
        const size_t eb = std::min(b.find('/', pb), b.size());
        if (ea == pa) break;
        if (pb > b.size() || ea - pa != eb - pb || a.compare(pa, ea - pa, b, pb, eb - pb) != 0) break;
        k = ea;
        pa = ea + 1;
        pb = eb + 1;
    }
    u32 up = 0;
    for (size_t i = k; i < a.size(); i++) {
        if (a[i] != '/' && (i == 0 || a[i - 1] == '/')) up++;
    }
    size_t r = std::min(k, b.size());
    while (r < b.size() && b[r] == '/') r++;
    const std::string_view rest = std::string_view(b).substr(r);
    std::string out;
    for (u32 i = 0; i < up; i++) {
        if (i > 0) out.push_back('/');
        out += "..";
    }
    if (up > 0 && !rest.empty()) out.push_back('/');
    out += rest;
    if (out.empty()) out = ".";
    return text_result(out);
}

constexpr NativeRow rows[] = {
    /*  0 */ native("Combine", 0, 2, 15, path_combine,
        sig<TYPE_STRING, TYPE_STRING, TYPE_STRING, TYPE_ANY, TYPE_ANY, TYPE_ANY, TYPE_ANY, TYPE_ANY>),
    /*  1 */ native("GetExtension", 0, 1, 0, path_getextension,
        sig<TYPE_STRING, TYPE_STRING>),
    /*  2 */ native("GetFileName", 0, 1, 0, path_getfilename,
        sig<TYPE_STRING, TYPE_STRING>),
    /*  3 */ native("GetFileNameWithoutExtension", 0, 1, 0, path_getfilenamewithoutextension,
        sig<TYPE_STRING, TYPE_STRING>),
    /*  4 */ native("GetDirectoryName", 0, 1, 0, path_getdirectoryname,
        sig<TYPE_STRING, TYPE_STRING>),
    /*  5 */ native("ChangeExtension", 0, 2, 0, path_changeextension,
        sig<TYPE_STRING, TYPE_STRING, TYPE_STRING>),
    /*  6 */ native("GetFullPath", 0, 1, 0, path_getfullpath,
        sig<TYPE_STRING, TYPE_STRING>),
    /*  7 */ native("HasExtension", 0, 1, 0, path_hasextension,
        sig<TYPE_BOOL, TYPE_STRING>),
    /*  8 */ native("GetRoot", 0, 1, 0, path_getroot,
        sig<TYPE_STRING, TYPE_STRING>),
    /*  9 */ native("TempFile", 0, 0, 1, path_tempfile,
        sig<TYPE_STRING, TYPE_STRING>),
    /* 10 */ native("GetCurrentDir", 0, 0, 0, path_getcurrentdir,
        sig<TYPE_STRING>),
    /* 11 */ native("IsAbsolute", 0, 1, 0, path_isabsolute,
        sig<TYPE_BOOL, TYPE_STRING>),
    /* 12 */ native("Normalize", 0, 1, 0, path_normalize_native,
        sig<TYPE_STRING, TYPE_STRING>),
    /* 13 */ native("Resolve", 0, 1, 0, path_resolve_native,
        sig<TYPE_STRING, TYPE_STRING>),
    /* 14 */ native("GetRelativePath", 0, 2, 0, path_getrelativepath,
        sig<TYPE_STRING, TYPE_STRING, TYPE_STRING>),
};

}  // namespace

NativeModule MODULE_PATH = native_module<MODULE_NUMBER_PATH, rows>("Path");

}  // namespace tarvik
