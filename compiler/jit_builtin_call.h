// The generic native calls of lowered functions, read from the syntax tree: a call
// `Module.Function(args)` resolved for CALL_GENERIC (jit/builtins.h does the resolution).
#pragma once

#include <cstdint>

#include "runtime/values/value.h"

namespace tarvik {

struct AstNode;

// For an AST_CALL whose callee is `A.B` (A an identifier, B a string key) with at most six
// arguments: -1 when A names one of the function's locals (local_names, local_count; the table
// may be null) or when resolve_generic_native refuses the call with the arguments' inferred
// TypeMasks; otherwise the CALL_GENERIC result kind, with the argument kinds and the module and
// function numbers written (either number pointer may be null).
i32 resolve_generic_native_call(const AstNode* call, const char* const* local_names, u32 local_count,
                                u8 arg_kinds[6], i32* module_index, i32* function_index);

}  // namespace tarvik
