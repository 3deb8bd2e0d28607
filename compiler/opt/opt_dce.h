// Dead code elimination over the folded tree (optimisation on only).
#pragma once

#include "compiler/front/ast.h"

namespace tarvik {

// Removes code that cannot run or computes nothing under the slot; may replace the node.
void EliminateDeadCode(AstNode** slot);

}  // namespace tarvik
