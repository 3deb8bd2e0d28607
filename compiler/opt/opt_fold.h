// Constant folding and the literal helpers that the other tree passes share.
#pragma once

#include "compiler/front/ast.h"

namespace tarvik {

// Folds the tree; returns the node that takes the root's place.
AstNode* FoldConstants(AstNode* root);

// 1 when a literal is truthy, 0 when falsy, -1 when not a literal or not known at compile
// time (an integer text that does not parse).
i32 LiteralTruthiness(const AstNode* node);
// Null, a literal, an identifier, or unary/binary/conditional nodes of such (no ++/--).
bool IsSimpleExpression(const AstNode* node);
// Evaluating the expression can neither change state nor raise: literals, names, and
// !, &&, || and conditionals over such.
bool IsEffectFree(const AstNode* node);
// The subtree declares something (a function, class, variable, constant, enum, import or
// export, or a loop, whose variables may outlive it). Passes never free such a subtree: calls
// keep borrowed pointers to declarations, and a name read later may stand for it.
bool ContainsDeclaration(AstNode* node);
// A new literal node of that kind and text, at the position of `at` (may be null).
AstNode* MakeLiteral(u32 type, const char* text, const AstNode* at);

}  // namespace tarvik
