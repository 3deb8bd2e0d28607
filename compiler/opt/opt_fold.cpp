// Constant folding over the analysed tree. Literal operands are evaluated at compile time
// exactly as the interpreter would evaluate them at run time; where the two could disagree
// (an integer text that does not parse, a comparison of bools, an identity that changes a
// NaN or a saturating power) nothing is folded.
#include "compiler/opt/opt_fold.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "compiler/diagnostics.h"
#include "compiler/front/lexer.h"
#include "compiler/front/literals.h"
#include "runtime/errors/diag.h"
#include "runtime/semantics/compare.h"
#include "runtime/semantics/operators.h"

namespace tarvik {

namespace {

constexpr u32 FOLD_MAX_DEPTH = 256;
constexpr size_t FOLD_MAX_CONCAT = 0x400000;

struct FoldContext {
    std::vector<std::pair<std::string, AstNode*>> constants;         // name -> literal copy
    std::vector<std::pair<std::string, AstNode*>> object_constants;  // name -> object copy
    u32 function_depth = 0;
    u32 class_depth = 0;
    // Copies: a fold may free the declarations the names came from (a switch folded into
    // copies of its statements) while the names are still in use.
    std::vector<std::string> shadowed;
};

AstNode* FindConstant(std::vector<std::pair<std::string, AstNode*>>& table, const char* name) {
    if (!name) return nullptr;
    for (auto& e : table)
        if (e.first == name) return e.second;
    return nullptr;
}

bool IsShadowed(const FoldContext* c, const char* name) {
    for (const std::string& s : c->shadowed)
        if (s == name) return true;
    return false;
}

bool IsLit(const AstNode* n) { return n && n->kind == AST_LITERAL; }
bool IsLitType(const AstNode* n, u32 t) { return IsLit(n) && n->literal.type == t; }

// Integer value of an integer or bool literal; false when an integer text does not parse.
bool LitInt(const AstNode* n, i64* out) {
    if (IsLitType(n, LIT_BOOL)) {
        *out = n->literal.text && std::strcmp(n->literal.text, "true") == 0;
        return true;
    }
    if (IsLitType(n, LIT_INT)) return ParseIntLiteral(n->literal.text, out) != 0;
    return false;
}

// Floating value of an integer, float or bool literal; false for an unparsable integer.
bool LitFloat(const AstNode* n, f64* out) {
    if (IsLitType(n, LIT_FLOAT)) {
        *out = ParseFloatLiteral(n->literal.text);
        return true;
    }
    i64 v;
    if (!LitInt(n, &v)) return false;
    *out = f64(v);
    return true;
}

}  // namespace

i32 LiteralTruthiness(const AstNode* n) {
    if (!IsLit(n)) return -1;
    const char* t = n->literal.text ? n->literal.text : "";
    switch (n->literal.type) {
    case LIT_NIL: return 0;
    case LIT_STRING:
    case LIT_CHAR: return t[0] != 0;
    case LIT_INT: {
        i64 v;
        if (!ParseIntLiteral(t, &v)) return -1;  // left for the code generator to refuse
        return v != 0;
    }
    case LIT_FLOAT: return ParseFloatLiteral(t) != 0.0;
    case LIT_BOOL: return std::strcmp(t, "true") == 0;
    default: return -1;
    }
}

bool IsSimpleExpression(const AstNode* n) {
    if (!n) return true;
    switch (n->kind) {
    case AST_LITERAL:
    case AST_IDENTIFIER: return true;
    case AST_UNARY:
        return n->unary.op != TOKEN_INCREMENT && n->unary.op != TOKEN_DECREMENT &&
               IsSimpleExpression(n->unary.operand);
    case AST_BINARY: return IsSimpleExpression(n->binary.left) && IsSimpleExpression(n->binary.right);
    case AST_CONDITIONAL:
        return IsSimpleExpression(n->conditional.condition) && IsSimpleExpression(n->conditional.then_expr) &&
               IsSimpleExpression(n->conditional.else_expr);
    default: return false;
    }
}

bool IsEffectFree(const AstNode* n) {
    if (!n) return true;
    switch (n->kind) {
    case AST_LITERAL:
    case AST_IDENTIFIER: return true;
    case AST_UNARY:
        return (n->unary.op == TOKEN_BANG) && IsEffectFree(n->unary.operand);
    case AST_BINARY:
        // Only the operators that cannot raise on any operands.
        return (n->binary.op == TOKEN_AND || n->binary.op == TOKEN_OR) &&
               IsEffectFree(n->binary.left) && IsEffectFree(n->binary.right);
    case AST_CONDITIONAL:
        return IsEffectFree(n->conditional.condition) && IsEffectFree(n->conditional.then_expr) &&
               IsEffectFree(n->conditional.else_expr);
    default: return false;
    }
}

namespace {
void ContainsDeclVisit(AstNode* n, void* p) {
    if (n && !*static_cast<bool*>(p) && ContainsDeclaration(n)) *static_cast<bool*>(p) = true;
}
}  // namespace

bool ContainsDeclaration(AstNode* n) {
    if (!n) return false;
    switch (n->kind) {
    case AST_FUNCTION:
    case AST_CLASS:
    case AST_VAR_DECL:
    case AST_CONST_DECL:
    case AST_ENUM:
    case AST_IMPORT:
    case AST_EXPORT: return true;
    // A loop's variables outlive it when its body has no scope of its own.
    case AST_ITER:
    case AST_FOREACH: return true;
    default: break;
    }
    bool found = false;
    VisitAstChildren(n, ContainsDeclVisit, &found);
    return found;
}

AstNode* MakeLiteral(u32 type, const char* text, const AstNode* at) {
    AstNode* n = NewAstNode(AST_LITERAL);
    n->literal.type = type;
    n->literal.text = AstStrdup(text);
    if (at) {
        n->line = at->line;
        n->column = at->column;
        n->end_line = at->end_line;
        n->end_column = at->end_column;
    }
    switch (type) {
    case LIT_INT: n->inferred_type = TYPE_INT; break;
    case LIT_FLOAT: n->inferred_type = TYPE_FLOAT; break;
    case LIT_BOOL: n->inferred_type = TYPE_BOOL; break;
    case LIT_STRING: n->inferred_type = TYPE_STRING; break;
    case LIT_CHAR: n->inferred_type = TYPE_CHAR; break;
    case LIT_NIL: n->inferred_type = TYPE_NIL; break;
    }
    return n;
}

namespace {

AstNode* IntLit(i64 v, const AstNode* at) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
    return MakeLiteral(LIT_INT, buf, at);
}
AstNode* FloatLit(f64 v, const AstNode* at) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return MakeLiteral(LIT_FLOAT, buf, at);
}
AstNode* BoolLit(bool v, const AstNode* at) { return MakeLiteral(LIT_BOOL, v ? "true" : "false", at); }

// Frees a node after its surviving children were detached.
void Replace(AstNode* old) { FreeAst(old); }

AstNode* FoldNode(FoldContext* c, AstNode* node, u32 depth);

struct SlotWalk {
    FoldContext* c;
    u32 depth;
};

void FoldSlot(AstNode** slot, void* p) {
    auto* w = static_cast<SlotWalk*>(p);
    *slot = FoldNode(w->c, *slot, w->depth);
}

void FoldChildren(FoldContext* c, AstNode* node, u32 depth) {
    SlotWalk w{c, depth};
    VisitAstChildSlots(node, FoldSlot, &w);
}

void CollectDeclared(AstNode* n, void* p) {
    if (!n) return;
    auto* names = static_cast<std::vector<std::string>*>(p);
    auto push = [&](const char* s) {
        if (s && *s) names->emplace_back(s);
    };
    switch (n->kind) {
    case AST_FUNCTION:
        for (u32 i = 0; i < n->function.param_count; i++) push(n->function.params[i]);
        break;
    case AST_VAR_DECL: push(n->var_decl.name); break;
    case AST_CONST_DECL: push(n->const_decl.name); break;
    case AST_ITER: push(n->iter.var_name); break;
    case AST_FOREACH:
        push(n->foreach_stmt.first_name);
        push(n->foreach_stmt.second_name);
        break;
    case AST_TRY: push(n->try_stmt.catch_var); break;
    case AST_CLASS: push(n->class_decl.name); break;
    case AST_ENUM: push(n->enum_decl.name); break;
    default: break;
    }
    VisitAstChildren(n, CollectDeclared, p);
}

// Coerces a literal initializer to a declared type of exactly one bit.
AstNode* CoerceLiteral(AstNode* lit, u32 declared) {
    if (!IsLit(lit) || declared == 0 || (declared & (declared - 1)) != 0) return lit;
    const u32 t = lit->literal.type;
    const char* text = lit->literal.text ? lit->literal.text : "";
    AstNode* out = nullptr;
    if (declared == TYPE_INT) {
        if (t == LIT_FLOAT) {
            f64 f = ParseFloatLiteral(text);
            if (std::isfinite(f) && f > -9.2e18 && f < 9.2e18) out = IntLit(i64(f), lit);
        } else if (t == LIT_BOOL) {
            out = IntLit(std::strcmp(text, "true") == 0, lit);
        }
    } else if (declared == TYPE_FLOAT) {
        i64 v;
        if ((t == LIT_INT || t == LIT_BOOL) && LitInt(lit, &v)) out = FloatLit(f64(v), lit);
    } else if (declared == TYPE_BOOL) {
        if (t != LIT_BOOL) {
            i32 truth = LiteralTruthiness(lit);
            if (truth >= 0) out = BoolLit(truth != 0, lit);
        }
    } else if (declared == TYPE_STRING) {
        if (t == LIT_CHAR) out = MakeLiteral(LIT_STRING, text, lit);
    } else if (declared == TYPE_CHAR) {
        if (t == LIT_STRING && std::strlen(text) == 1 && u8(text[0]) < 0x80) out = MakeLiteral(LIT_CHAR, text, lit);
    }
    if (!out) return lit;
    out->line = lit->line;
    out->column = lit->column;
    FreeAst(lit);
    return out;
}

AstNode* FoldUnary(AstNode* node) {
    AstNode* operand = node->unary.operand;
    const u32 op = node->unary.op;
    if (!IsLit(operand)) return node;
    AstNode* out = nullptr;
    if (op == TOKEN_BANG) {
        i32 truth = LiteralTruthiness(operand);
        if (truth >= 0) out = BoolLit(truth == 0, node);
    } else if (op == TOKEN_MINUS) {
        if (operand->literal.type == LIT_FLOAT) {
            out = FloatLit(-ParseFloatLiteral(operand->literal.text), node);
        } else if (operand->literal.type == LIT_INT && operand->literal.text) {
            i64 v;
            if (std::strcmp(operand->literal.text, "9223372036854775808") == 0)
                out = IntLit(INT64_MIN, node);
            else if (ParseIntLiteral(operand->literal.text, &v))
                out = IntLit(i64(0 - u64(v)), node);
        }
    } else if (op == TOKEN_TILDE) {
        i64 v;
        if (operand->literal.type == LIT_INT && ParseIntLiteral(operand->literal.text, &v)) out = IntLit(~v, node);
    }
    if (!out) return node;
    Replace(node);
    return out;
}

bool IsNumericLit(const AstNode* n) {
    return IsLitType(n, LIT_INT) || IsLitType(n, LIT_FLOAT) || IsLitType(n, LIT_BOOL);
}

bool IntLitEquals(const AstNode* n, i64 want) {
    i64 v;
    return IsLitType(n, LIT_INT) && ParseIntLiteral(n->literal.text, &v) && v == want;
}

// A comparison (or ≈) of two numbers of one kind as a bool literal; null for other operators.
template <typename T>
AstNode* ComparisonLit(u32 op, T a, T b, AstNode* node) {
    switch (op) {
    case TOKEN_EQ: return BoolLit(a == b, node);
    case TOKEN_NE: return BoolLit(a != b, node);
    case TOKEN_LT: return BoolLit(a < b, node);
    case TOKEN_GT: return BoolLit(a > b, node);
    case TOKEN_LE: return BoolLit(a <= b, node);
    case TOKEN_GE: return BoolLit(a >= b, node);
    case TOKEN_APPROX: return BoolLit(approx_equal_numbers(f64(a), f64(b)), node);
    default: return nullptr;
    }
}

// Two literal operands evaluated as the interpreter would; null when not folded.
AstNode* FoldLiterals(AstNode* node, AstNode* l, AstNode* r) {
    const u32 op = node->binary.op;
    if (!IsNumericLit(l) || !IsNumericLit(r)) return nullptr;
    const bool lbool = l->literal.type == LIT_BOOL, rbool = r->literal.type == LIT_BOOL;
    const bool any_bool = lbool || rbool;
    const bool floating = l->literal.type == LIT_FLOAT || r->literal.type == LIT_FLOAT;
    if (floating) {
        f64 a, b;
        if (!LitFloat(l, &a) || !LitFloat(r, &b)) return nullptr;
        if (any_bool) return nullptr;  // bool with float: left to the interpreter
        if (AstNode* c = ComparisonLit(op, a, b, node)) return c;
        switch (op) {
        case TOKEN_PLUS: return FloatLit(float_sum(a, b), node);
        case TOKEN_MINUS: return FloatLit(a - b, node);
        case TOKEN_STAR: return FloatLit(float_product(a, b), node);
        case TOKEN_SLASH: return b == 0.0 ? nullptr : FloatLit(a / b, node);
        case TOKEN_PERCENT: return b == 0.0 ? nullptr : FloatLit(std::fmod(a, b), node);
        case TOKEN_POWER: return FloatLit(std::pow(a, b), node);
        default: return nullptr;
        }
    }
    i64 a, b;
    if (!LitInt(l, &a) || !LitInt(r, &b)) return nullptr;
    if (any_bool && op != TOKEN_EQ && op != TOKEN_NE && op != TOKEN_PLUS && op != TOKEN_MINUS &&
        op != TOKEN_STAR)
        return nullptr;
    if (lbool && rbool && op != TOKEN_EQ && op != TOKEN_NE) return nullptr;
    if (AstNode* c = ComparisonLit(op, a, b, node)) return c;
    switch (op) {
    case TOKEN_PLUS: return IntLit(i64(u64(a) + u64(b)), node);
    case TOKEN_MINUS: return IntLit(i64(u64(a) - u64(b)), node);
    case TOKEN_STAR: return IntLit(i64(u64(a) * u64(b)), node);
    case TOKEN_SLASH:
        if (b == 0) return nullptr;
        if (a == INT64_MIN && b == -1) return IntLit(INT64_MIN, node);
        return IntLit(a / b, node);
    case TOKEN_PERCENT:
        if (b == 0) return nullptr;
        if (b == -1) return IntLit(0, node);
        return IntLit(a % b, node);
    case TOKEN_POWER: {
        f64 p = std::pow(f64(a), f64(b));
        if (std::isnan(p)) return IntLit(0, node);
        if (p >= 9223372036854775808.0) return IntLit(INT64_MAX, node);
        if (p < -9223372036854775808.0) return IntLit(INT64_MIN, node);
        return IntLit(i64(p), node);
    }
    case TOKEN_CARET: return IntLit(a ^ b, node);
    case TOKEN_PIPE: return IntLit(a | b, node);
    case TOKEN_AMP: return IntLit(a & b, node);
    case TOKEN_SHL: return IntLit(i64(u64(a) << (u64(b) & 63)), node);
    case TOKEN_SHR: return IntLit(a >> (u64(b) & 63), node);
    default: return nullptr;
    }
}

bool ExactInt(const AstNode* n) { return n && n->inferred_type == TYPE_INT; }
bool ExactIntOrFloat(const AstNode* n) {
    return n && (n->inferred_type == TYPE_INT || n->inferred_type == TYPE_FLOAT);
}

AstNode* FoldBinary(AstNode* node) {
    AstNode* l = node->binary.left;
    AstNode* r = node->binary.right;
    const u32 op = node->binary.op;
    if (!l || !r) return node;
    // 1. Joining two string literals.
    if (op == TOKEN_PLUS && IsLitType(l, LIT_STRING) && IsLitType(r, LIT_STRING)) {
        const char* a = l->literal.text ? l->literal.text : "";
        const char* b = r->literal.text ? r->literal.text : "";
        size_t la = std::strlen(a), lb = std::strlen(b);
        if (la + lb <= FOLD_MAX_CONCAT) {
            std::string joined;
            joined.reserve(la + lb);
            joined.append(a, la).append(b, lb);
            AstNode* out = MakeLiteral(LIT_STRING, joined.c_str(), node);
            Replace(node);
            return out;
        }
        ReportCompilerError("String too large when concatenating in constant folding. Max size is %d\n",
                            int(FOLD_MAX_CONCAT));
    }
    // 2. Identities that give the same value for every operand of the inferred type. The
    // replaced operand is an integer literal, so a float x never changes representation
    // (x + 0 is not folded for floats: -0.0 + 0 is 0.0).
    AstNode* keep = nullptr;
    if ((op == TOKEN_PLUS || op == TOKEN_MINUS) && ExactInt(l) && IntLitEquals(r, 0)) keep = l;
    else if (op == TOKEN_PLUS && ExactInt(r) && IntLitEquals(l, 0)) keep = r;
    else if ((op == TOKEN_STAR || op == TOKEN_SLASH) && ExactIntOrFloat(l) && IntLitEquals(r, 1)) keep = l;
    else if (op == TOKEN_STAR && ExactIntOrFloat(r) && IntLitEquals(l, 1)) keep = r;
    if (keep) {
        if (keep == l) node->binary.left = nullptr;
        else node->binary.right = nullptr;
        Replace(node);
        return keep;
    }
    if (op == TOKEN_AND || op == TOKEN_OR) {
        i32 truth = LiteralTruthiness(l);
        if (truth >= 0) {
            AstNode* out;
            if ((op == TOKEN_AND) == (truth != 0)) {
                out = r;  // true && y, false || y: the right operand itself
                node->binary.right = nullptr;
            } else {
                out = BoolLit(op == TOKEN_OR, node);
            }
            Replace(node);
            return out;
        }
    }
    // 3. Two literal operands.
    if (AstNode* out = FoldLiterals(node, l, r)) {
        Replace(node);
        return out;
    }
    return node;
}

AstNode* FoldConditional(AstNode* node) {
    i32 truth = LiteralTruthiness(node->conditional.condition);
    if (truth < 0) return node;
    AstNode** chosen = truth ? &node->conditional.then_expr : &node->conditional.else_expr;
    AstNode* out = *chosen;
    *chosen = nullptr;
    if (!out) {
        out = NewAstNode(AST_BLOCK);
        out->line = node->line;
        out->column = node->column;
    }
    Replace(node);
    return out;
}

// Whether a statement list holds a break that leaves the switch from a nested position.
bool HasNestedBreak(AstNode* n) {
    if (!n) return false;
    switch (n->kind) {
    case AST_BREAK: return true;
    case AST_BLOCK:
        for (u32 i = 0; i < n->block.count; i++)
            if (HasNestedBreak(n->block.statements[i])) return true;
        return false;
    case AST_IF: return HasNestedBreak(n->if_stmt.then_branch) || HasNestedBreak(n->if_stmt.else_branch);
    case AST_TRY:
        return HasNestedBreak(n->try_stmt.try_body) || HasNestedBreak(n->try_stmt.catch_body) ||
               HasNestedBreak(n->try_stmt.finally_body);
    default: return false;
    }
}

// The literal subject equals the literal case value at run time (same literal kind only;
// mixed kinds and floats are left to the interpreter).
i32 SwitchMatch(const AstNode* subject, const AstNode* value) {
    if (!IsLit(value)) return -1;
    const u32 t = subject->literal.type;
    if (value->literal.type != t) return -1;
    const char* a = subject->literal.text ? subject->literal.text : "";
    const char* b = value->literal.text ? value->literal.text : "";
    switch (t) {
    case LIT_NIL: return 1;
    case LIT_STRING:
    case LIT_CHAR:
    case LIT_BOOL: return std::strcmp(a, b) == 0;
    case LIT_INT: {
        i64 x, y;
        if (!ParseIntLiteral(a, &x) || !ParseIntLiteral(b, &y)) return -1;
        return x == y;
    }
    default: return -1;
    }
}

AstNode* FoldSwitch(AstNode* node) {
    auto& s = node->switch_stmt;
    if (!IsLit(s.subject) || s.subject->literal.type == LIT_FLOAT) return node;
    for (u32 i = 0; i < s.case_count; i++)
        for (u32 j = 0; j < s.cases[i].statement_count; j++) {
            AstNode* st = s.cases[i].statements[j];
            if (st && st->kind != AST_BREAK && HasNestedBreak(st)) return node;
            // Calls keep borrowed pointers to their declarations; a declaration inside the
            // switch would be freed with it.
            if (ContainsDeclaration(st)) return node;
        }
    for (u32 j = 0; j < s.default_count; j++) {
        AstNode* st = s.default_statements[j];
        if (st && st->kind != AST_BREAK && HasNestedBreak(st)) return node;
        if (ContainsDeclaration(st)) return node;
    }
    // Every case value must be comparable at compile time: any value that is not a literal of
    // the subject's kind could match first at run time.
    i64 match = -1;
    for (u32 i = 0; i < s.case_count && match < 0; i++)
        for (u32 k = 0; k < s.cases[i].value_count; k++) {
            i32 m = SwitchMatch(s.subject, s.cases[i].values[k]);
            if (m < 0) return node;
            if (m == 1) {
                match = i;
                break;
            }
        }
    // The compiled layout: case bodies in order, then the default; a body without a break
    // falls into the next one, and the last case falls into the default.
    std::vector<AstNode*> kept;
    bool stopped = false;
    auto take = [&](AstNode** list, u32 count) {
        for (u32 j = 0; j < count && !stopped; j++) {
            AstNode* st = list[j];
            if (!st) continue;
            if (st->kind == AST_BREAK) {
                stopped = true;
                break;
            }
            kept.push_back(CloneAst(st));
            if (st->kind == AST_RETURN || st->kind == AST_THROW || st->kind == AST_CONTINUE) stopped = true;
        }
    };
    if (match >= 0)
        for (u32 i = u32(match); i < s.case_count && !stopped; i++) take(s.cases[i].statements, s.cases[i].statement_count);
    take(s.default_statements, s.default_count);
    AstNode* block = NewAstNode(AST_BLOCK);
    block->line = node->line;
    block->column = node->column;
    block->block.count = u32(kept.size());
    block->block.statements = static_cast<AstNode**>(AstAlloc(sizeof(AstNode*) * (kept.size() + 1)));
    for (size_t i = 0; i < kept.size(); i++) block->block.statements[i] = kept[i];
    Replace(node);
    return block;
}

void RecordConstant(FoldContext* c, const char* name, AstNode* init) {
    if (!name || c->function_depth != 0 || c->class_depth != 0 || !init) return;
    if (init->kind == AST_LITERAL) {
        if (!FindConstant(c->constants, name)) c->constants.emplace_back(name, CloneAst(init));
    } else if (init->kind == AST_OBJECT) {
        for (u32 i = 0; i < init->object.count; i++)
            if (!init->object.entries[i].key || !IsLit(init->object.entries[i].value)) return;
        if (!FindConstant(c->object_constants, name)) c->object_constants.emplace_back(name, CloneAst(init));
    }
}

AstNode* FoldNode(FoldContext* c, AstNode* node, u32 depth) {
    if (!node) return nullptr;
    if (depth > FOLD_MAX_DEPTH) return node;
    switch (node->kind) {
    case AST_FUNCTION: {
        size_t mark = c->shadowed.size();
        c->function_depth++;
        for (u32 i = 0; i < node->function.param_count; i++)
            if (node->function.params[i] && *node->function.params[i]) c->shadowed.emplace_back(node->function.params[i]);
        if (node->function.body) CollectDeclared(node->function.body, &c->shadowed);
        node->function.body = FoldNode(c, node->function.body, depth + 1);
        c->shadowed.resize(mark);
        c->function_depth--;
        return node;
    }
    case AST_VAR_DECL:
        node->var_decl.initializer = FoldNode(c, node->var_decl.initializer, depth + 1);
        node->var_decl.initializer = CoerceLiteral(node->var_decl.initializer, node->var_decl.declared_type);
        return node;
    case AST_CONST_DECL:
        node->const_decl.initializer = FoldNode(c, node->const_decl.initializer, depth + 1);
        node->const_decl.initializer = CoerceLiteral(node->const_decl.initializer, node->const_decl.declared_type);
        RecordConstant(c, node->const_decl.name, node->const_decl.initializer);
        return node;
    case AST_UNARY:
        if (node->unary.op == TOKEN_INCREMENT || node->unary.op == TOKEN_DECREMENT) {
            FoldChildren(c, node->unary.operand, depth + 1);
            return node;
        }
        FoldChildren(c, node, depth + 1);
        return FoldUnary(node);
    case AST_ASSIGN:
        FoldChildren(c, node->assign.target, depth + 1);
        node->assign.value = FoldNode(c, node->assign.value, depth + 1);
        return node;
    case AST_CLASS: {
        if (node->class_decl.base_name && node->class_decl.name &&
            std::strcmp(node->class_decl.base_name, node->class_decl.name) == 0)
            EmitCompilerLine(LINE_TO_STDOUT, node->line, node->column, "Error: Class '%s' cannot extend itself.\n",
                             node->class_decl.name);
        // Inside a class a bare name may be a field or member of this class or a base class,
        // so no top-level constant replaces a name there.
        c->class_depth++;
        FoldChildren(c, node, depth + 1);
        c->class_depth--;
        return node;
    }
    case AST_ENUM: {
        // Members become known integers for later property reads of this enum.
        auto& e = node->enum_decl;
        if (e.name && c->function_depth == 0 && c->class_depth == 0 && !FindConstant(c->object_constants, e.name)) {
            AstNode* obj = NewAstNode(AST_OBJECT);
            obj->object.count = e.count;
            obj->object.entries = static_cast<ObjectEntry*>(AstAlloc(sizeof(ObjectEntry) * (e.count + 1)));
            for (u32 i = 0; i < e.count; i++) {
                obj->object.entries[i].key = AstStrdup(e.member_names[i]);
                obj->object.entries[i].value = IntLit(e.member_values[i], node);
            }
            c->object_constants.emplace_back(e.name, obj);
        }
        return node;
    }
    default: break;
    }
    FoldChildren(c, node, depth + 1);
    switch (node->kind) {
    case AST_UNARY: return FoldUnary(node);
    case AST_BINARY: return FoldBinary(node);
    case AST_CONDITIONAL: return FoldConditional(node);
    case AST_SWITCH: return FoldSwitch(node);
    case AST_IDENTIFIER: {
        const char* name = node->identifier.name;
        if (!name || c->class_depth != 0 || IsShadowed(c, name)) return node;
        AstNode* lit = FindConstant(c->constants, name);
        if (!lit) return node;
        AstNode* out = CloneAst(lit);
        out->line = node->line;
        out->column = node->column;
        FreeAst(node);
        return out;
    }
    case AST_PROPERTY: {
        AstNode* obj = node->property.object;
        AstNode* key = node->property.key;
        if (!obj || obj->kind != AST_IDENTIFIER || !obj->identifier.name || c->class_depth != 0 ||
            IsShadowed(c, obj->identifier.name) || !IsLitType(key, LIT_STRING) || !key->literal.text)
            return node;
        AstNode* table = FindConstant(c->object_constants, obj->identifier.name);
        if (!table) return node;
        for (u32 i = 0; i < table->object.count; i++) {
            auto& entry = table->object.entries[i];
            if (entry.key && std::strcmp(entry.key, key->literal.text) == 0 && IsLit(entry.value)) {
                AstNode* out = CloneAst(entry.value);
                out->line = node->line;
                out->column = node->column;
                FreeAst(node);
                return out;
            }
        }
        return node;
    }
    case AST_ARRAY: {
        if (node->array.count == 0 || (node->inferred_type & 0xFFFF & ~u32(TYPE_ARRAY)) != 0) return node;
        for (u32 i = 0; i < node->array.count; i++)
            if (!IsLitType(node->array.elements[i], LIT_FLOAT)) return node;
        node->inferred_type = TYPE_ARRAY | TYPE_FLOAT;
        return node;
    }
    default: return node;
    }
}

}  // namespace

AstNode* FoldConstants(AstNode* root) {
    FoldContext c;
    AstNode* out = FoldNode(&c, root, 0);
    for (auto& e : c.constants) FreeAst(e.second);
    for (auto& e : c.object_constants) FreeAst(e.second);
    return out;
}

}  // namespace tarvik
