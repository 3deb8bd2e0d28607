// Which functions the JIT may compile: a walk over the top-level functions and the methods of
// top-level classes that judges each signature and sets the node's jit_eligible flag, with one
// report row per function (printed by --check).
#pragma once

#include "compiler/front/ast.h"

namespace tarvik {

struct JitEligibilityRow {
    AstNode* function;
    const char* name;
    u32 line;
    const char* reason;  // null while eligible
};

// Judges every top-level function and method; rows are collected when the eligibility report
// switch (check mode) is on.
void mark_jit_eligible(AstNode* root);
void mark_jit_eligible_node(AstNode* node);

// 1 when every path through the statement ends in return or throw. A switch case counts only
// when it returns before any break that leaves the switch.
i32 AlwaysReturns(const AstNode* statement);
inline i32 always_returns(const AstNode* statement) { return AlwaysReturns(statement); }

// 1 when the mask is a type the JIT handles (scalar unions, typed arrays, instances).
i32 IsJitType(u32 mask);

// The report on standard output; the eligible flag is read at print time.
void print_jit_eligibility();

// Writes the lowering's discard reason into the report row of the function (check mode).
void record_jit_discard_reason(const AstNode* function, const char* reason);

// The rows of the last walk (tests).
const JitEligibilityRow* jit_eligibility_rows(u32* count);
}  // namespace tarvik
