// The scope rule of names, written once for every stage that follows names: the analyzer
// binds each name by it, the optimizer's passes ask it which names are locals, and the code
// generator and the JIT lowering, which walk the tree as they compile it, open and close
// their scopes at the places it names.
//
// A name stands for its declaration from that declaration to the end of the scope that holds
// it. Scopes: a block; a `for` statement (its header and body); the body of an `iter` or
// `foreach` loop when LoopBodyOwnsScope says it has a scope of its own, together with the
// loop's variables; a catch clause with its variable; a function with its parameters (the
// code generator also gives an inline expansion one). Any other loop body, an `if` branch, a
// `while` body and the statements of a `switch` case are no scope: what they declare belongs
// to the scope that holds the statement. A variable becomes visible after its initializer
// (`let x = x + 1` reads an enclosing x), a loop's variables after the loop's bounds or the
// walked value, a catch variable at the start of its clause. A second declaration of a name
// in the scope that declares it already stands for the same variable (the analyzer refuses
// that for `let` and `const`; a loop whose variable a scope declares already uses it).
#pragma once

#include "compiler/front/ast.h"

namespace tarvik {

// The body gives the loop's variables a scope of their own: a block, a `for` statement, a
// function or a class. Any other body is one statement of the enclosing scope, and so are the
// loop's variables: they stay after the loop.
bool LoopBodyOwnsScope(const AstNode* body);

// What a declaration declares, for the walk below.
enum ScopeDeclKind : u32 {
    SCOPE_DECL_VARIABLE,   // let, var (a `global` one is left out)
    SCOPE_DECL_CONSTANT,   // const
    SCOPE_DECL_ENUM,
    SCOPE_DECL_LOOP,       // the variable of an iter loop, the variables of a foreach loop
    SCOPE_DECL_CATCH,      // a catch clause's variable
    SCOPE_DECL_PARAMETER,
    SCOPE_DECL_FUNCTION,   // a named function (a global when it runs inside a body)
    SCOPE_DECL_CLASS,
};

// The declarations a statement makes into the scope that holds it below its own top: inside
// an `if` branch, a `while` body, a loop body or a `switch` case that has no scope of its own,
// where they may not run although the statement does. The statement's own declaration (a
// `let`, or a loop's variables, which a loop that runs always writes) is not among them.
// visit(name, declaring node) in source order; the loop nodes give their variables.
using NestedDeclarationFn = void (*)(const char* name, AstNode* declaration, void* context);
void ForEachNestedDeclaration(AstNode* statement, NestedDeclarationFn visit, void* context);
template <typename F>
void ForEachNestedDeclaration(AstNode* statement, F&& f) {
    ForEachNestedDeclaration(
        statement,
        [](const char* name, AstNode* declaration, void* c) {
            (*static_cast<std::remove_reference_t<F>*>(c))(name, declaration);
        },
        const_cast<void*>(static_cast<const void*>(&f)));
}

// The rule as a walk in source order, for passes that follow names without compiling. Each
// event comes where the rule puts it: a scope opens (the node whose scope it is: a block, a
// `for`, a loop or a try statement for the scope of a loop body or catch clause, a function)
// and closes; a name is declared and stands for that declaration from then on; an
// identifier is read or written. Nested functions and classes are walked too, each method a
// function.
struct ScopeWalker {
    virtual ~ScopeWalker() = default;
    // Whether the walk goes into a function or class (after declaring its name).
    virtual bool Enters(AstNode* node) {
        (void)node;
        return true;
    }
    virtual void OpenScope(AstNode* owner) { (void)owner; }
    virtual void CloseScope(AstNode* owner) { (void)owner; }
    virtual void Declare(const char* name, AstNode* declaration, ScopeDeclKind kind) {
        (void)name, (void)declaration, (void)kind;
    }
    virtual void Reference(AstNode* identifier) { (void)identifier; }
};
void WalkScopes(AstNode* node, ScopeWalker* walker);

}  // namespace tarvik
