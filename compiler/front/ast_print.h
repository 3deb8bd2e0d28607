// A readable one-line rendering of a tree, for tests and debugging:
//   (block (fn Main () (block (expr (= x (+ 1 2))) (return 0))))
// Strings print in double quotes with \n, \t, \", \\ and \xHH escapes, characters in single
// quotes; a missing child prints as _. Masks other than "any" print in hex after a colon.
#pragma once

#include <string>
#include "compiler/front/ast.h"

namespace tarvik {

enum AstPrintFlags : u32 {
    AST_PRINT_PLAIN = 0,
    AST_PRINT_POSITIONS = 1,  // each node's head gets @line:column, and -line:column for an end
};

// Renders without recursion, so any tree the store can hold prints.
std::string PrintAst(const AstNode* node, u32 flags = AST_PRINT_PLAIN);

}  // namespace tarvik
