// Pass 4: control flow. Each statement is walked with whether it can be reached (`in`); the
// result says how control leaves it. Reports unreachable code, loops that never end, break and
// continue outside their statements, control leaving a finally clause and typed functions that
// can end without a value.
#include "compiler/analysis/analyzer_internal.h"

#include <cstring>

#include "compiler/front/literal.h"

namespace tarvik::analysis {

namespace {

// A statement that control reaches and leaves at its end.
FlowResult FallsThrough(u32 in) { return {.entered = in, .falls_through = in}; }

// Adds the ways out of `from` (returns, throws, breaks, continues) to `into`.
void AddExits(FlowResult* into, const FlowResult& from) {
    into->returns |= from.returns;
    into->throws |= from.throws;
    into->breaks |= from.breaks;
    into->continues |= from.continues;
}

// Function literals inside an expression are analysed as functions of their own.
void ScanForFunctions(Context* cx, AstNode* node) {
    if (!node) return;
    if (node->kind == AST_FUNCTION) {
        FlowResult r;
        Flow(&r, cx, node, 1);
        return;
    }
    ForEachAstChild(node, [&](AstNode* ch) { ScanForFunctions(cx, ch); });
}

// False only for a literal condition that is always true (a non-zero integer, `true`).
bool ConditionCanBeFalse(const AstNode* c) {
    if (!c) return false;
    if (c->kind == AST_LITERAL) {
        if (c->literal.type == LIT_INT) {
            i64 v = 0;
            if (!ParseIntLiteral(c->literal.text, &v)) return true;
            return v == 0;
        }
        if (c->literal.type == LIT_BOOL) return !(c->literal.text && strcmp(c->literal.text, "true") == 0);
        return true;
    }
    return true;
}

// A statement list in order: control goes on while each statement falls through; the first
// statement it cannot reach is reported once (when warn_unreachable). The exits of the reached
// statements are added to *r; r->falls_through says whether the list's end is reached.
void FlowStatements(Context* cx, AstNode** items, u32 count, u32 in, FlowResult* r, bool warn_unreachable) {
    u32 current = in;
    bool reported = in == 0 || !warn_unreachable;
    for (u32 i = 0; i < count; ++i) {
        AstNode* st = items[i];
        // The statements the parser adds itself (line 0, such as the closing return of a
        // script's Main) are not the user's code to report.
        if (!current && st && !reported && st->line != 0) {
            cx->diagnostics->Warning(st, DIAG_UNREACHABLE_CODE, "Unreachable code.\n");
            reported = true;
        }
        FlowResult sr;
        bool was = current != 0;
        Flow(&sr, cx, st, current);
        if (was) {
            current = sr.falls_through;
            AddExits(r, sr);
        }
    }
    r->falls_through = current;
}

// break, continue and return: the checks of where they stand, and the way out they take.
void FlowReturn(FlowResult* r, Context* cx, AstNode* s, u32 in) {
    ScanForFunctions(cx, s->return_stmt.value);
    if (cx->in_finally)
        cx->diagnostics->Error(s, DIAG_INVALID_CONTROL_FLOW,
                               "Control cannot leave the body of a 'finally' clause ('return').\n");
    *r = {.entered = in, .returns = 1};
}

void FlowBreak(FlowResult* r, Context* cx, AstNode* s, u32 in) {
    if (!cx->in_loop && !cx->in_switch) {
        if (cx->in_finally)
            cx->diagnostics->Error(s, DIAG_INVALID_CONTROL_FLOW,
                                   "Control cannot leave the body of a 'finally' clause ('break').\n");
        else
            cx->diagnostics->Error(s, DIAG_INVALID_CONTROL_FLOW, "break used outside loop/switch.\n");
    }
    *r = {.entered = in, .breaks = 1};
}

void FlowContinue(FlowResult* r, Context* cx, AstNode* s, u32 in) {
    if (!cx->in_loop) {
        if (cx->in_finally)
            cx->diagnostics->Error(s, DIAG_INVALID_CONTROL_FLOW,
                                   "Control cannot leave the body of a 'finally' clause ('continue').\n");
        else
            cx->diagnostics->Error(s, DIAG_INVALID_CONTROL_FLOW, "continue used outside loop.\n");
    }
    *r = {.entered = in, .continues = 1};
}

// if: falls through when either branch does (a missing else falls through).
void FlowIf(FlowResult* r, Context* cx, AstNode* s, u32 in) {
    auto& f = s->if_stmt;
    ScanForFunctions(cx, f.condition);
    FlowResult a, b;
    Flow(&a, cx, f.then_branch, in);
    if (f.else_branch)
        Flow(&b, cx, f.else_branch, in);
    else
        b = FallsThrough(in);
    r->falls_through = a.falls_through || b.falls_through;
    AddExits(r, a);  // r has no exits of its own yet
    AddExits(r, b);
}

// while and for: the loop ends when its condition can be false or its body breaks; a loop that
// can end in no way (no break, return or throw, a condition that is always true) is reported.
void FlowConditionLoop(FlowResult* r, Context* cx, AstNode* s, u32 in) {
    AstNode* cond;
    AstNode* body;
    u32 saved_loop = cx->in_loop;
    ScopeGuard g(cx, s);
    if (s->kind == AST_WHILE) {
        cond = s->while_stmt.condition;
        body = s->while_stmt.body;
        ScanForFunctions(cx, cond);
    } else {
        FlowResult init;
        Flow(&init, cx, s->for_stmt.init, in);
        cond = s->for_stmt.condition;
        body = s->for_stmt.body;
        ScanForFunctions(cx, cond);
        ScanForFunctions(cx, s->for_stmt.step);
    }
    cx->in_loop = 1;
    FlowResult b;
    Flow(&b, cx, body, in);
    cx->in_loop = saved_loop;
    bool can_false = cond ? ConditionCanBeFalse(cond) : false;
    if (s->kind == AST_WHILE && !cond) can_false = true;
    r->falls_through = (b.breaks || can_false) ? in : 0;
    r->returns = b.returns;
    r->throws = b.throws;
    if (!b.breaks && !can_false && !b.returns && !b.throws)
        cx->diagnostics->Warning(s, DIAG_INFINITE_LOOP, "Loop never terminates (no break, return or throw).\n");
}

// foreach and iter: the loop may run its body no time at all, so it always falls through.
void FlowRangeLoop(FlowResult* r, Context* cx, AstNode* s, u32 in) {
    u32 saved_loop = cx->in_loop;
    cx->in_loop = 1;
    AstNode* body;
    if (s->kind == AST_ITER) {
        ScanForFunctions(cx, s->iter.from);
        ScanForFunctions(cx, s->iter.to);
        body = s->iter.body;
    } else {
        ScanForFunctions(cx, s->foreach_stmt.iterable);
        body = s->foreach_stmt.body;
    }
    FlowResult b;
    Flow(&b, cx, body, in);
    cx->in_loop = saved_loop;
    *r = {.entered = in, .falls_through = in, .returns = b.returns, .throws = b.throws};
}

// switch: falls through when there is no default clause, or when some clause falls through or
// breaks. A break inside leaves the switch only.
void FlowSwitch(FlowResult* r, Context* cx, AstNode* s, u32 in) {
    auto& sw = s->switch_stmt;
    u32 saved = cx->in_switch;
    cx->in_switch = 1;
    ScanForFunctions(cx, sw.subject);
    bool some_exit = false;
    for (u32 i = 0; i < sw.case_count; ++i) {
        SwitchCase& c = sw.cases[i];
        for (u32 v = 0; v < c.value_count; ++v) ScanForFunctions(cx, c.values[v]);
        FlowResult cr = FallsThrough(in);
        FlowStatements(cx, c.statements, c.statement_count, in, &cr, false);
        r->returns |= cr.returns;
        r->throws |= cr.throws;
        if (cr.falls_through || cr.breaks) some_exit = true;
    }
    if (sw.default_statements && sw.default_count) {
        FlowResult dr = FallsThrough(in);
        FlowStatements(cx, sw.default_statements, sw.default_count, in, &dr, false);
        r->returns |= dr.returns;
        r->throws |= dr.throws;
        r->falls_through = (some_exit || dr.falls_through || dr.breaks) ? in : 0;
    } else {
        r->falls_through = in;
    }
    r->breaks = 0;
    r->continues = 0;
    cx->in_switch = saved;
}

// try: falls through when the body or the catch clause does; a finally clause is walked as a
// place no break, continue or return may leave, and one that cannot end stops the statement.
void FlowTry(FlowResult* r, Context* cx, AstNode* s, u32 in) {
    auto& t = s->try_stmt;
    FlowResult a, b;
    Flow(&a, cx, t.try_body, in);
    if (t.catch_body)
        Flow(&b, cx, t.catch_body, in);
    else
        b = FallsThrough(in);
    r->entered = a.entered;
    r->falls_through = a.falls_through || b.falls_through;
    AddExits(r, a);  // r has no exits of its own yet
    AddExits(r, b);
    if (t.finally_body) {
        u32 sf = cx->in_finally, sl = cx->in_loop, ss = cx->in_switch;
        cx->in_finally = 1;
        cx->in_loop = 0;
        cx->in_switch = 0;
        FlowResult f;
        Flow(&f, cx, t.finally_body, in);
        cx->in_finally = sf;
        cx->in_loop = sl;
        cx->in_switch = ss;
        r->throws |= f.throws;
        if (!f.falls_through) r->falls_through = 0;
    }
}

// A function is a flow of its own, always entered; one with a declared return type must not
// reach the end of its body.
void FlowFunction(FlowResult* r, Context* cx, AstNode* s, u32 in) {
    auto& f = s->function;
    u32 sfn = cx->in_function, sa = cx->in_async, sl = cx->in_loop, ss = cx->in_switch, sf = cx->in_finally;
    cx->in_function = 1;
    cx->in_async = f.is_async;
    cx->in_loop = cx->in_switch = cx->in_finally = 0;
    {
        ScopeGuard g(cx, s);
        FlowResult b;
        Flow(&b, cx, f.body, 1);
        if (f.body && !f.is_async && f.return_type != 0 && f.return_type != T_ANY && b.falls_through)
            cx->diagnostics->Error(
                s, DIAG_INVALID_RETURN,
                "Function '%s' has a declared return type but can finish without returning a value.\n",
                f.name ? f.name : "<anonymous>");
    }
    cx->in_function = sfn;
    cx->in_async = sa;
    cx->in_loop = sl;
    cx->in_switch = ss;
    cx->in_finally = sf;
    *r = FallsThrough(in);
}

void FlowClass(FlowResult* r, Context* cx, AstNode* s, u32 in) {
    u32 saved = cx->in_class;
    cx->in_class = 1;
    ScopeGuard g(cx, s);
    auto& c = s->class_decl;
    FlowResult m;
    for (u32 i = 0; i < c.method_count; ++i) Flow(&m, cx, c.methods[i], in);
    for (u32 i = 0; i < c.field_count; ++i) Flow(&m, cx, c.fields[i], in);
    cx->in_class = saved;
    *r = FallsThrough(in);
}

}  // namespace

void Flow(FlowResult* r, Context* cx, AstNode* s, u32 in) {
    *r = FallsThrough(in);
    if (!s) return;
    switch (s->kind) {
    case AST_BLOCK: {
        ScopeGuard g(cx, s);
        FlowStatements(cx, s->block.statements, s->block.count, in, r, true);
        return;
    }
    case AST_RETURN: FlowReturn(r, cx, s, in); return;
    case AST_THROW:
        ScanForFunctions(cx, s->throw_stmt.value);
        ScanForFunctions(cx, s->throw_stmt.second);
        *r = {.entered = in, .throws = 1};
        return;
    case AST_BREAK: FlowBreak(r, cx, s, in); return;
    case AST_CONTINUE: FlowContinue(r, cx, s, in); return;
    case AST_IF: FlowIf(r, cx, s, in); return;
    case AST_WHILE:
    case AST_FOR: FlowConditionLoop(r, cx, s, in); return;
    case AST_FOREACH:
    case AST_ITER: FlowRangeLoop(r, cx, s, in); return;
    case AST_SWITCH: FlowSwitch(r, cx, s, in); return;
    case AST_TRY: FlowTry(r, cx, s, in); return;
    case AST_FUNCTION: FlowFunction(r, cx, s, in); return;
    case AST_CLASS: FlowClass(r, cx, s, in); return;
    default: ScanForFunctions(cx, s); return;
    }
}

}  // namespace tarvik::analysis
