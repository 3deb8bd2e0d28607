// Loop-invariant code motion inside functions (optimisation on only): invariant
// subexpressions of a loop are computed once, before it, into temporaries ("$cse" and a
// number, which no name of a program can spell).
#pragma once

#include "compiler/front/ast.h"

namespace tarvik {

void HoistLoopInvariants(AstNode* root);
// Structural equality of two expressions.
bool AstEqual(const AstNode* a, const AstNode* b);

}  // namespace tarvik
