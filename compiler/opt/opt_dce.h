// Dead code elimination over the folded tree (optimisation on only).
#pragma once

#include "compiler/front/ast.h"

namespace tarvik {

// Depth counter of the pass; the driver resets it before each run.
extern u32 dce_depth;
// Removes code that cannot run or computes nothing under the slot; may replace the node.
void EliminateDeadCode(AstNode** slot);

}  // namespace tarvik
