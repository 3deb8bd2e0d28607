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

std::string HexMask(u32 mask) {
    char buf[16];
    snprintf(buf, sizeof buf, "0x%X", mask);
    return buf;
}

std::string Quoted(const char* text, char quote) {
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

const char* Str(const char* s) { return s ? s : "<null>"; }

class Renderer {
public:
    explicit Renderer(u32 flags) : flags_(flags) {}

    // The parts of one node, in output order.
    std::vector<Part> Parts(const AstNode* n) {
        parts_.clear();
        if (!n) {
            Text("_");
            return parts_;
        }
        switch (n->kind) {
        case AST_FUNCTION: {
            const auto& f = n->function;
            Head(n, "fn");
            if (f.name) Text(" " + std::string(f.name));
            if (f.is_async) Text(" async");
            if (f.is_static) Text(" static");
            if (f.inline_modifier) Text(" inline");
            if (f.inline_candidate) Text(" inline-candidate");
            if (f.is_pure) Text(" pure");
            if (f.jit_eligible) Text(" jit");
            std::string params = " (";
            for (u32 i = 0; i < f.param_count; ++i) {
                if (i) params += ' ';
                params += Str(f.params ? f.params[i] : nullptr);
                u32 m = f.param_types ? f.param_types[i] : 0xFFFFFFFFu;
                if (m != 0xFFFFFFFFu) params += ":" + HexMask(m);
                if (f.param_class_names && f.param_class_names[i])
                    params += "<" + std::string(f.param_class_names[i]) + ">";
            }
            params += ")";
            if (f.return_type != 0xFFFFFFFFu) params += " :" + HexMask(f.return_type);
            Text(params);
            Child(f.body);
            if (f.inline_expr) Child(f.inline_expr);
            break;
        }
        case AST_VAR_DECL: {
            Head(n, n->var_decl.is_global ? "global" : "let");
            Text(" " + std::string(Str(n->var_decl.name)));
            if (n->var_decl.declared_type) Text(":" + HexMask(n->var_decl.declared_type));
            Child(n->var_decl.initializer);
            break;
        }
        case AST_BLOCK:
            Head(n, "block");
            for (u32 i = 0; i < n->block.count; ++i) Child(n->block.statements[i]);
            break;
        case AST_RETURN:
            Head(n, "return");
            if (n->return_stmt.value) Child(n->return_stmt.value);
            break;
        case AST_IMPORT: {
            const auto& d = n->import_decl;
            Head(n, "import");
            Text(" " + Quoted(d.module_name, '"') + " " + Quoted(d.version, '"'));
            if (d.fingerprint) Text(" " + Quoted(d.fingerprint, '"'));
            for (u32 i = 0; i < d.count; ++i) {
                std::string s = " " + std::string(Str(d.names ? d.names[i] : nullptr));
                u32 m = d.types ? d.types[i] : 0xFFFFFFFFu;
                if (m != 0xFFFFFFFFu) s += ":" + HexMask(m);
                if (d.aliases && d.aliases[i]) s += " as " + std::string(d.aliases[i]);
                Text(s);
            }
            break;
        }
        case AST_IF:
            Head(n, "if");
            Child(n->if_stmt.condition);
            Child(n->if_stmt.then_branch);
            if (n->if_stmt.else_branch) Child(n->if_stmt.else_branch);
            break;
        case AST_WHILE:
            if (n->while_stmt.is_do_while) {
                Head(n, "do");
                Child(n->while_stmt.body);
                Child(n->while_stmt.condition);
            } else {
                Head(n, "while");
                Child(n->while_stmt.condition);
                Child(n->while_stmt.body);
            }
            break;
        case AST_FOR:
            Head(n, "for");
            Child(n->for_stmt.init);
            Child(n->for_stmt.condition);
            Child(n->for_stmt.step);
            Child(n->for_stmt.body);
            break;
        case AST_EXPR_STMT:
            Head(n, "expr");
            Child(n->expr_stmt.expression);
            break;
        case AST_EXPORT: {
            const auto& e = n->export_decl;
            Head(n, "export");
            for (u32 i = 0; i < e.count; ++i) {
                const char* local = e.local_names ? e.local_names[i] : nullptr;
                const char* exported = e.exported_names ? e.exported_names[i] : nullptr;
                std::string s = " " + std::string(Str(local));
                if (exported != local) s += " as " + std::string(Str(exported));
                Text(s);
            }
            break;
        }
        case AST_THROW:
            Head(n, "throw");
            Child(n->throw_stmt.value);
            if (n->throw_stmt.second) Child(n->throw_stmt.second);
            break;
        case AST_BINARY:
            Head(n, TokenKindName(n->binary.op));
            Child(n->binary.left);
            Child(n->binary.right);
            break;
        case AST_UNARY: {
            u32 op = n->unary.op;
            std::string name = op == TOKEN_INCREMENT   ? "post++"
                               : op == TOKEN_DECREMENT ? "post--"
                                                       : TokenKindName(op);
            Head(n, name);
            Child(n->unary.operand);
            break;
        }
        case AST_LITERAL: {
            const auto& l = n->literal;
            std::string s = l.type == LIT_STRING ? Quoted(l.text, '"')
                            : l.type == LIT_CHAR ? Quoted(l.text, '\'')
                                                 : std::string(Str(l.text));
            Text(s + Position(n));
            return parts_;
        }
        case AST_CONTINUE: Head(n, "continue"); break;
        case AST_BREAK: Head(n, "break"); break;
        case AST_THIS: Text("this" + Position(n)); return parts_;
        case AST_OBJECT:
            Head(n, "object");
            for (u32 i = 0; i < n->object.count; ++i) {
                Text(" (" + Quoted(n->object.entries[i].key, '"'));
                Child(n->object.entries[i].value);
                Text(")");
            }
            break;
        case AST_SWITCH: {
            const auto& sw = n->switch_stmt;
            Head(n, "switch");
            Child(sw.subject);
            for (u32 i = 0; i < sw.case_count; ++i) {
                const SwitchCase& c = sw.cases[i];
                Text(" (case (");
                for (u32 k = 0; k < c.value_count; ++k) {
                    if (k) Text(" ");
                    Node(c.values[k]);
                }
                Text(")");
                for (u32 k = 0; k < c.statement_count; ++k) Child(c.statements[k]);
                Text(")");
            }
            if (sw.default_count > 0) {
                Text(" (default");
                for (u32 k = 0; k < sw.default_count; ++k) Child(sw.default_statements[k]);
                Text(")");
            }
            break;
        }
        case AST_FOREACH: {
            const auto& fe = n->foreach_stmt;
            Head(n, "foreach");
            Text(" " + std::string(Str(fe.first_name)));
            if (fe.second_name) Text(" " + std::string(fe.second_name));
            Child(fe.iterable);
            Child(fe.body);
            break;
        }
        case AST_CONST_DECL:
            Head(n, "const");
            Text(" " + std::string(Str(n->const_decl.name)));
            if (n->const_decl.declared_type) Text(":" + HexMask(n->const_decl.declared_type));
            Child(n->const_decl.initializer);
            break;
        case AST_BREAKPOINT:
            Head(n, "breakpoint");
            Child(n->breakpoint.code);
            break;
        case AST_IDENTIFIER: Text(std::string(Str(n->identifier.name)) + Position(n)); return parts_;
        case AST_CALL:
            Head(n, "call");
            Child(n->call.callee);
            for (u32 i = 0; i < n->call.arg_count; ++i) Child(n->call.args[i]);
            break;
        case AST_ARRAY:
            Head(n, "array");
            for (u32 i = 0; i < n->array.count; ++i) Child(n->array.elements[i]);
            break;
        case AST_PROPERTY: {
            Head(n, ".");
            Child(n->property.object);
            const AstNode* key = n->property.key;
            if (key && key->kind == AST_LITERAL && key->literal.type == LIT_STRING)
                Text(" " + std::string(Str(key->literal.text)) + Position(key));
            else
                Child(key);
            break;
        }
        case AST_INDEX:
            Head(n, "index");
            Child(n->index.object);
            Child(n->index.index);
            break;
        case AST_ITER:
            Head(n, "iter");
            Text(" " + std::string(Str(n->iter.var_name)));
            Child(n->iter.from);
            Child(n->iter.to);
            Child(n->iter.body);
            break;
        case AST_GUARD:
            Head(n, "guard");
            Child(n->guard.expression);
            break;
        case AST_CAST:
            Head(n, "cast");
            Text(" " + HexMask(n->cast.target_type));
            Child(n->cast.operand);
            break;
        case AST_TRY: {
            const auto& t = n->try_stmt;
            Head(n, "try");
            Child(t.try_body);
            Text(" catch " + std::string(Str(t.catch_var)));
            Child(t.catch_body);
            if (t.finally_body) {
                Text(" finally");
                Child(t.finally_body);
            }
            break;
        }
        case AST_CONDITIONAL:
            Head(n, "?");
            Child(n->conditional.condition);
            Child(n->conditional.then_expr);
            Child(n->conditional.else_expr);
            break;
        case AST_CLASS: {
            const auto& c = n->class_decl;
            Head(n, "class");
            Text(" " + std::string(Str(c.name)));
            if (c.base_name) Text(" : " + std::string(c.base_name));
            Text(" (fields");
            for (u32 i = 0; i < c.field_count; ++i) Child(c.fields[i]);
            Text(") (methods");
            for (u32 i = 0; i < c.method_count; ++i) Child(c.methods[i]);
            Text(")");
            break;
        }
        case AST_ASSIGN:
            Head(n, TokenKindName(n->assign.op));
            Child(n->assign.target);
            Child(n->assign.value);
            break;
        case AST_YIELD:
            Head(n, "yield");
            if (n->yield.value) Child(n->yield.value);
            break;
        case AST_AWAIT:
            Head(n, n->await_expr.discard ? "await-stmt" : "await");
            Child(n->await_expr.operand);
            break;
        case AST_NEW:
            Head(n, "new");
            Child(n->new_expr.class_expr);
            for (u32 i = 0; i < n->new_expr.arg_count; ++i) Child(n->new_expr.args[i]);
            break;
        case AST_ENUM: {
            const auto& e = n->enum_decl;
            Head(n, "enum");
            Text(" " + std::string(Str(e.name)));
            for (u32 i = 0; i < e.count; ++i)
                Text(" (" + std::string(Str(e.member_names ? e.member_names[i] : nullptr)) + " " +
                     std::to_string(e.member_values ? e.member_values[i] : 0) + ")");
            break;
        }
        default:
            Text("(?kind " + std::to_string(n->kind) + ")");
            return parts_;
        }
        Text(")");
        return parts_;
    }

private:
    std::string Position(const AstNode* n) const {
        if (!(flags_ & AST_PRINT_POSITIONS)) return "";
        std::string s = "@" + std::to_string(n->line) + ":" + std::to_string(n->column);
        if (n->end_line || n->end_column)
            s += "-" + std::to_string(n->end_line) + ":" + std::to_string(n->end_column);
        return s;
    }
    void Head(const AstNode* n, const std::string& name) { Text("(" + name + Position(n)); }
    void Text(const std::string& s) { parts_.push_back(Part{nullptr, false, s}); }
    void Node(const AstNode* n) { parts_.push_back(Part{n, true, {}}); }
    void Child(const AstNode* n) {
        Text(" ");
        Node(n);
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
        std::vector<Part> parts = renderer.Parts(part.node);
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) work.push_back(std::move(*it));
    }
    return out;
}

}  // namespace tarvik
