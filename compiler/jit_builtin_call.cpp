#include "compiler/jit_builtin_call.h"

#include <cstring>

#include "compiler/front/ast.h"
#include "jit/builtins.h"

namespace tarvik {

i32 resolve_generic_native_call(const AstNode* call, const char* const* local_names, u32 local_count,
                                u8 arg_kinds[6], i32* module_index, i32* function_index) {
    if (!call || call->kind != AST_CALL || call->call.arg_count > 6) return -1;
    const AstNode* callee = call->call.callee;
    if (!callee || callee->kind != AST_PROPERTY) return -1;
    const AstNode* object = callee->property.object;
    const AstNode* key = callee->property.key;
    if (!object || object->kind != AST_IDENTIFIER || !object->identifier.name) return -1;
    if (!key || key->kind != AST_LITERAL || key->literal.type != LIT_STRING || !key->literal.text) return -1;
    const char* module = object->identifier.name;
    if (local_names)
        for (u32 i = 0; i < local_count; i++)
            if (local_names[i] && strcmp(local_names[i], module) == 0) return -1;  // a local hides the module
    u32 masks[6] = {};
    for (u32 i = 0; i < call->call.arg_count; i++) {
        if (!call->call.args[i]) return -1;
        masks[i] = call->call.args[i]->inferred_type;
    }
    return resolve_generic_native(module, key->literal.text, call->call.arg_count, masks, arg_kinds, module_index,
                                  function_index);
}

}  // namespace tarvik
