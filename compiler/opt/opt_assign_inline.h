// Two small tree passes run with optimisations on: x = x op y becomes x op= y, and functions
// whose whole body returns one small expression are marked for inline expansion.
#pragma once

#include "compiler/front/ast.h"

namespace tarvik {

void CanonicalizeSelfAssignments(AstNode* root);
void MarkInlineFunctions(AstNode* root);

}  // namespace tarvik
