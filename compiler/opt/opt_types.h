// Widening of inferred types for variables whose values change kind.
#pragma once

#include "compiler/front/ast.h"

namespace tarvik {

// The analyzer types each read of a variable by the stores that come before it in source
// order, so inside a loop a read typed int can meet a string stored later in the loop body.
// For every function, a variable without a declared type that is given values of more than
// one kind (other than ints and floats together), or values of unknown type, gets on every
// mention the union of those kinds plus the unknown bit: the code generator, folding and the
// loop passes then treat it as untyped instead of picking number-only instructions.
void WidenUnstableTypes(AstNode* root);

}  // namespace tarvik
