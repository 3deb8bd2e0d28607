// Which functions the JIT may compile: a walk over the top-level functions and the methods of
// top-level classes that judges each signature and sets the node's jit_eligible flag, with one
// report row per function (printed by --check).
#pragma once

#include <vector>

#include "compiler/front/ast.h"

namespace tarvik {

struct JitEligibilityRow {
    AstNode* function;
    const char* name;
    u32 line;
    const char* reason;  // null while eligible
};

// The report of one compilation: a row per judged function (kept only when a table is given,
// which the driver does in check mode), a discard reason of the lowering written into it.
struct JitEligibilityTable {
    std::vector<JitEligibilityRow> rows;
};

// Judges every top-level function and method; with a table, its rows are those of this walk.
void MarkJitEligible(AstNode* root, JitEligibilityTable* table);

// 1 when every path through the statement ends in return or throw. A switch case counts only
// when it returns before any break that leaves the switch.
i32 AlwaysReturns(const AstNode* statement);

// 1 when the mask is a type the JIT handles (scalar unions, typed arrays, instances).
i32 IsJitType(u32 mask);

// The report on standard output; the eligible flag is read at print time.
void PrintJitEligibility(const JitEligibilityTable& table);

// Writes the lowering's discard reason into the report row of the function (null: no report).
void RecordJitDiscardReason(JitEligibilityTable* table, const AstNode* function, const char* reason);
}  // namespace tarvik
