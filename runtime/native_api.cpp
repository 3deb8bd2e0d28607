#include "runtime/native_api.h"

#include <cstdarg>
#include <cstdio>

#include "runtime/exec/boundary.h"
#include "runtime/exec/call.h"
#include "runtime/kinds/fiber.h"

namespace tarvik {

std::optional<std::string_view> arg_bytes(const Value* args, u32 argc, u32 i) {
    if (i >= argc) return std::nullopt;
    Value v = args[i];
    if (is_string(v)) return std::string_view(string_chars(v), string_length(v));
    if (is_block(v)) {
        const u64 size = u64(block_count(v)) * block_element_size(v);
        return std::string_view(reinterpret_cast<const char*>(block_data(v)), size_t(size));
    }
    return std::nullopt;
}

Value new_string_from(std::string_view bytes) {
    if (bytes.size() > MAX_STRING_BYTES) {
        raise_code(ERR_RUNTIME);
        return nil_value();
    }
    return new_string_from(bytes.data() ? bytes.data() : "", u32(bytes.size()));
}

Value native_raise(u32 code, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vraise_errorf(code, format, ap);
    va_end(ap);
    return NULL_VALUE;
}

Value native_raise_code(u32 code) {
    raise_code(code);
    return NULL_VALUE;
}

namespace {

inline bool raised_or_switched() {
    return current_fiber != nullptr && (current_fiber->flags & (FIBER_RAISED | FIBER_SWITCH)) != 0;
}

}  // namespace

Value call_callback(Value callable, const Value* args, u32 argc) {
    // The arguments are only read (pushed with a reference of their own, or handed to native
    // code that borrows them).
    Value result = call_from_native(callable, const_cast<Value*>(args), i32(argc));
    if (raised_or_switched()) {
        release_value(result);
        return NULL_VALUE;
    }
    return result;
}

Value call_callback_contained(Value callable, const Value* args, u32 argc, const char* label) {
    return boundary_call(callable, const_cast<Value*>(args), i32(argc), label);
}

void start_callback(Value function, Value arg1, Value arg2) { start_callback_fiber(function, arg1, arg2); }

}  // namespace tarvik
