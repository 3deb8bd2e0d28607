// Prints the native module registry as plain lines, for the module reference generator
// (scripts/gen-module-reference.py). One line per module, function and constant, fields
// separated by tabs:
//
//     module  <Name>
//     fn      <Name>  <signature>  <flags>
//     const   <Name>  <type>  <value>
//
// The signature is "(t1, t2?, ...) - result" with every parameter the row declares ("..." for
// a variadic tail); flags are the words pure, jit, heap-result, or "-". Word 7 of a registry
// row's signature is always the seventh parameter's type: method flags live there only in the
// signatures of class methods, which are no registry rows.
#include <cstdio>
#include <string>

#include "runtime/natives/registry.h"
#include "runtime/semantics/convert.h"

using namespace tarvik;

namespace {

std::string mask_text(u32 mask) {
    if (mask != 0xFFFFFFFFu) mask &= ~u32(TYPE_OPTIONAL);
    if (mask == 0) mask = 0xFFFFFFFFu;
    char buffer[160];
    type_mask_text(mask, buffer, sizeof buffer);
    return buffer;
}

std::string signature_text(const NativeEntry* e) {
    const NativeSignature* sig = native_signature(e);
    const u32 required = native_required_args(e);
    const u32 optional = native_optional_args(e);
    const bool variadic = optional == NATIVE_VARIADIC;
    const u32 typed = 7;  // words 1..7: parameter types
    const u32 listed = variadic ? required : required + optional;
    std::string s = "(";
    for (u32 i = 0; i < listed; i++) {
        if (i > 0) s += ", ";
        const u32 mask = (sig != nullptr && i < typed) ? sig->masks[1 + i] : 0xFFFFFFFFu;
        s += mask_text(mask);
        if (i >= required || (mask != 0xFFFFFFFFu && (mask & TYPE_OPTIONAL))) s += "?";
    }
    if (variadic) s += listed > 0 ? ", ..." : "...";
    s += ") - ";
    s += mask_text(sig != nullptr ? sig->masks[0] : 0xFFFFFFFFu);
    return s;
}

std::string flags_text(const NativeEntry* e) {
    std::string s;
    auto add = [&s](const char* word) {
        if (!s.empty()) s += " ";
        s += word;
    };
    if (e->flags & NATIVE_PURE) add("pure");
    if (e->flags & NATIVE_JIT_CALLABLE) add("jit");
    if (e->flags & NATIVE_HEAP_RESULT) add("heap-result");
    return s.empty() ? "-" : s;
}

std::string constant_text(const NativeEntry* e) {
    char buffer[64];
    switch (e->type) {
        case TYPE_INT:
            snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(i64(e->word)));
            return buffer;
        case TYPE_FLOAT: {
            f64 f;
            u64 bits = e->word;
            static_assert(sizeof f == sizeof bits);
            __builtin_memcpy(&f, &bits, sizeof f);
            snprintf(buffer, sizeof buffer, "%.17g", f);
            return buffer;
        }
        case TYPE_STRING:
            return "\"" + std::string(reinterpret_cast<const char*>(e->payload), e->count) + "\"";
        default:
            return "?";
    }
}

}  // namespace

int main() {
    for (u32 m = 0; m < BUILTIN_MODULE_COUNT; m++) {
        const NativeModule* module = builtin_module(m);
        if (module == nullptr) continue;
        printf("module\t%s\n", module->name);
        for (i64 i = 0; i < module->count; i++) {
            const NativeEntry* e = &module->entries[i];
            if (native_entry_is_function(e)) {
                printf("fn\t%s\t%s\t%s\n", module->names[i], signature_text(e).c_str(), flags_text(e).c_str());
            } else {
                printf("const\t%s\t%s\t%s\n", module->names[i], mask_text(e->type).c_str(),
                       constant_text(e).c_str());
            }
        }
    }
    return 0;
}
