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

// The kinds of value an expression may have when it runs, where they can be wider than its
// inferred type: `a && b` and `a || b` give false or true, or their right operand (whose kinds
// the analyzer does not count: it types the whole as bool); a conditional gives either branch;
// a call of a top-level function gives its declared result or what its returns give beyond
// it (a result is not converted). Any other expression: its inferred type. 0 when unknown.
// A variable given such a value is widened as one given values of several kinds, and a call
// passes its arguments unchecked (CALL_TYPED) only where these kinds fit the parameters.
u32 RuntimeKinds(const AstNode* e);

}  // namespace tarvik
