#include "compiler/front/ast_print.h"

#include <cstdio>
#include <vector>

#include "compiler/front/lexer.h"

namespace tarvik {

namespace {

struct Part {
    const AstNode* node;  // printed as a node when is_node
    bool is_node;
    std::string text;
};

std::string hex_mask(u32 mask) {
    char buf[16];
    snprintf(buf, sizeof buf, "0x%X", mask);
    return buf;
}

std::string quoted(const char* text, char quote) {
    std::string out(1, quote);
    if (text)
        for (const char* p = text; *p; ++p) {
            unsigned char c = static_cast<unsigned char>(*p);
            if (c == '\n') out += "\\n";
            else if (c == '\t') out += "\\t";
            else if (c == '\r') out += "\\r";
            else if (c == '\\') out += "\\\\";
            else if (c == static_cast<unsigned char>(quote)) { out += '\\'; out += quote; }
            else if (c < 0x20 || c == 0x7F) {
                char buf[8];
                snprintf(buf, sizeof buf, "\\x%02X", c);
                out += buf;
            } else out += char(c);
        }
    out += quote;
    return out;
}

const char* str(const char* s) { return s ? s : "<null>"; }

class Renderer {
public:
    explicit Renderer(u32 flags) : flags_(flags) {}

    // The parts of one node, in output order.
    std::vector<Part> parts(const AstNode* n) {
        parts_.clear();
        if (!n) {
            text("_");
            return parts_;
        }
        switch (n->kind) {
        case AST_FUNCTION: {
            const auto& f = n->function;
            head(n, "fn");
            if (f.name) text(" " + std::string(f.name));
            if (f.is_async) text(" async");
            if (f.is_static) text(" static");
            if (f.inline_modifier) text(" inline");
            if (f.inline_candidate) text(" inline-candidate");
            if (f.is_pure) text(" pure");
            if (f.jit_eligible) text(" jit");
            std::string params = " (";
            for (u32 i = 0; i < f.param_count; ++i) {
                if (i) params += ' ';
                params += str(f.params ? f.params[i] : nullptr);
                u32 m = f.param_types ? f.param_types[i] : 0xFFFFFFFFu;
                if (m != 0xFFFFFFFFu) params += ":" + hex_mask(m);
                if (f.param_class_names && f.param_class_names[i])
                    params += "<" + std::string(f.param_class_names[i]) + ">";
            }
            params += ")";
            if (f.return_type != 0xFFFFFFFFu) params += " :" + hex_mask(f.return_type);
            text(params);
            child(f.body);
            if (f.inline_expr) child(f.inline_expr);
            break;
        }
        case AST_VAR_DECL: {
            head(n, n->var_decl.is_global ? "global" : "let");
            text(" " + std::string(str(n->var_decl.name)));
            if (n->var_decl.declared_type) text(":" + hex_mask(n->var_decl.declared_type));
            child(n->var_decl.initializer);
            break;
        }
        case AST_BLOCK:
            head(n, "block");
            for (u32 i = 0; i < n->block.count; ++i) child(n->block.statements[i]);
            break;
        case AST_RETURN:
            head(n, "return");
            if (n->return_stmt.value) child(n->return_stmt.value);
            break;
        case AST_IMPORT: {
            const auto& d = n->import_decl;
            head(n, "import");
            text(" " + quoted(d.module_name, '"') + " " + quoted(d.version, '"'));
            if (d.fingerprint) text(" " + quoted(d.fingerprint, '"'));
            for (u32 i = 0; i < d.count; ++i) {
                std::string s = " " + std::string(str(d.names ? d.names[i] : nullptr));
                u32 m = d.types ? d.types[i] : 0xFFFFFFFFu;
                if (m != 0xFFFFFFFFu) s += ":" + hex_mask(m);
                if (d.aliases && d.aliases[i]) s += " as " + std::string(d.aliases[i]);
                text(s);
            }
            break;
        }
        case AST_IF:
            head(n, "if");
            child(n->if_stmt.condition);
            child(n->if_stmt.then_branch);
            if (n->if_stmt.else_branch) child(n->if_stmt.else_branch);
            break;
        case AST_WHILE:
            if (n->while_stmt.is_do_while) {
                head(n, "do");
                child(n->while_stmt.body);
                child(n->while_stmt.condition);
            } else {
                head(n, "while");
                child(n->while_stmt.condition);
                child(n->while_stmt.body);
            }
            break;
        case AST_FOR:
            head(n, "for");
            child(n->for_stmt.init);
            child(n->for_stmt.condition);
            child(n->for_stmt.step);
            child(n->for_stmt.body);
            break;
        case AST_EXPR_STMT:
            head(n, "expr");
            child(n->expr_stmt.expression);
            break;
        case AST_EXPORT: {
            const auto& e = n->export_decl;
            head(n, "export");
            for (u32 i = 0; i < e.count; ++i) {
                const char* local = e.local_names ? e.local_names[i] : nullptr;
                const char* exported = e.exported_names ? e.exported_names[i] : nullptr;
                std::string s = " " + std::string(str(local));
                if (exported != local) s += " as " + std::string(str(exported));
                text(s);
            }
            break;
        }
        case AST_THROW:
            head(n, "throw");
            child(n->throw_stmt.value);
            if (n->throw_stmt.second) child(n->throw_stmt.second);
            break;
        case AST_BINARY:
            head(n, TokenKindName(n->binary.op));
            child(n->binary.left);
            child(n->binary.right);
            break;
        case AST_UNARY: {
            u32 op = n->unary.op;
            std::string name = op == TOKEN_INCREMENT   ? "post++"
                               : op == TOKEN_DECREMENT ? "post--"
                                                       : TokenKindName(op);
            head(n, name);
            child(n->unary.operand);
            break;
        }
        case AST_LITERAL: {
            const auto& l = n->literal;
            std::string s = l.type == LIT_STRING ? quoted(l.text, '"')
                            : l.type == LIT_CHAR ? quoted(l.text, '\'')
                                                 : std::string(str(l.text));
            text(s + position(n));
            return parts_;
        }
        case AST_CONTINUE: head(n, "continue"); break;
        case AST_BREAK: head(n, "break"); break;
        case AST_THIS: text("this" + position(n)); return parts_;
        case AST_OBJECT:
            head(n, "object");
            for (u32 i = 0; i < n->object.count; ++i) {
                text(" (" + quoted(n->object.entries[i].key, '"'));
                child(n->object.entries[i].value);
                text(")");
            }
            break;
        case AST_SWITCH: {
            const auto& sw = n->switch_stmt;
            head(n, "switch");
            child(sw.subject);
            for (u32 i = 0; i < sw.case_count; ++i) {
                const SwitchCase& c = sw.cases[i];
                text(" (case (");
                for (u32 k = 0; k < c.value_count; ++k) {
                    if (k) text(" ");
                    node(c.values[k]);
                }
                text(")");
                for (u32 k = 0; k < c.statement_count; ++k) child(c.statements[k]);
                text(")");
            }
            if (sw.default_count > 0) {
                text(" (default");
                for (u32 k = 0; k < sw.default_count; ++k) child(sw.default_statements[k]);
                text(")");
            }
            break;
        }
        case AST_FOREACH: {
            const auto& fe = n->foreach_stmt;
            head(n, "foreach");
            text(" " + std::string(str(fe.first_name)));
            if (fe.second_name) text(" " + std::string(fe.second_name));
            child(fe.iterable);
            child(fe.body);
            break;
        }
        case AST_CONST_DECL:
            head(n, "const");
            text(" " + std::string(str(n->const_decl.name)));
            if (n->const_decl.declared_type) text(":" + hex_mask(n->const_decl.declared_type));
            child(n->const_decl.initializer);
            break;
        case AST_BREAKPOINT:
            head(n, "breakpoint");
            child(n->breakpoint.code);
            break;
        case AST_IDENTIFIER: text(std::string(str(n->identifier.name)) + position(n)); return parts_;
        case AST_CALL:
            head(n, "call");
            child(n->call.callee);
            for (u32 i = 0; i < n->call.arg_count; ++i) child(n->call.args[i]);
            break;
        case AST_ARRAY:
            head(n, "array");
            for (u32 i = 0; i < n->array.count; ++i) child(n->array.elements[i]);
            break;
        case AST_PROPERTY: {
            head(n, ".");
            child(n->property.object);
            const AstNode* key = n->property.key;
            if (key && key->kind == AST_LITERAL && key->literal.type == LIT_STRING)
                text(" " + std::string(str(key->literal.text)) + position(key));
            else
                child(key);
            break;
        }
        case AST_INDEX:
            head(n, "index");
            child(n->index.object);
            child(n->index.index);
            break;
        case AST_ITER:
            head(n, "iter");
            text(" " + std::string(str(n->iter.var_name)));
            child(n->iter.from);
            child(n->iter.to);
            child(n->iter.body);
            break;
        case AST_GUARD:
            head(n, "guard");
            child(n->guard.expression);
            break;
        case AST_CAST:
            head(n, "cast");
            text(" " + hex_mask(n->cast.target_type));
            child(n->cast.operand);
            break;
        case AST_TRY: {
            const auto& t = n->try_stmt;
            head(n, "try");
            child(t.try_body);
            text(" catch " + std::string(str(t.catch_var)));
            child(t.catch_body);
            if (t.finally_body) {
                text(" finally");
                child(t.finally_body);
            }
            break;
        }
        case AST_CONDITIONAL:
            head(n, "?");
            child(n->conditional.condition);
            child(n->conditional.then_expr);
            child(n->conditional.else_expr);
            break;
        case AST_CLASS: {
            const auto& c = n->class_decl;
            head(n, "class");
            text(" " + std::string(str(c.name)));
            if (c.base_name) text(" : " + std::string(c.base_name));
            text(" (fields");
            for (u32 i = 0; i < c.field_count; ++i) child(c.fields[i]);
            text(") (methods");
            for (u32 i = 0; i < c.method_count; ++i) child(c.methods[i]);
            text(")");
            break;
        }
        case AST_ASSIGN:
            head(n, TokenKindName(n->assign.op));
            child(n->assign.target);
            child(n->assign.value);
            break;
        case AST_YIELD:
            head(n, "yield");
            if (n->yield.value) child(n->yield.value);
            break;
        case AST_AWAIT:
            head(n, n->await_expr.discard ? "await-stmt" : "await");
            child(n->await_expr.operand);
            break;
        case AST_NEW:
            head(n, "new");
            child(n->new_expr.class_expr);
            for (u32 i = 0; i < n->new_expr.arg_count; ++i) child(n->new_expr.args[i]);
            break;
        case AST_ENUM: {
            const auto& e = n->enum_decl;
            head(n, "enum");
            text(" " + std::string(str(e.name)));
            for (u32 i = 0; i < e.count; ++i)
                text(" (" + std::string(str(e.member_names ? e.member_names[i] : nullptr)) + " " +
                     std::to_string(e.member_values ? e.member_values[i] : 0) + ")");
            break;
        }
        default:
            text("(?kind " + std::to_string(n->kind) + ")");
            return parts_;
        }
        text(")");
        return parts_;
    }

private:
    std::string position(const AstNode* n) const {
        if (!(flags_ & AST_PRINT_POSITIONS)) return "";
        std::string s = "@" + std::to_string(n->line) + ":" + std::to_string(n->column);
        if (n->end_line || n->end_column)
            s += "-" + std::to_string(n->end_line) + ":" + std::to_string(n->end_column);
        return s;
    }
    void head(const AstNode* n, const std::string& name) { text("(" + name + position(n)); }
    void text(const std::string& s) { parts_.push_back(Part{nullptr, false, s}); }
    void node(const AstNode* n) { parts_.push_back(Part{n, true, {}}); }
    void child(const AstNode* n) {
        text(" ");
        node(n);
    }

    u32 flags_;
    std::vector<Part> parts_;
};

}  // namespace

std::string PrintAst(const AstNode* root, u32 flags) {
    Renderer renderer(flags);
    std::string out;
    std::vector<Part> work;
    work.push_back(Part{root, true, {}});
    while (!work.empty()) {
        Part part = std::move(work.back());
        work.pop_back();
        if (!part.is_node) {
            out += part.text;
            continue;
        }
        std::vector<Part> parts = renderer.parts(part.node);
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) work.push_back(std::move(*it));
    }
    return out;
}

}  // namespace tarvik
