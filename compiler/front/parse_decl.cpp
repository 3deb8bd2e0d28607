// Declarations: functions, classes, enumerations, constants, globals, imports and exports.
#include <climits>

#include "compiler/front/literal.h"
#include "compiler/front/parser_internal.h"

namespace tarvik {

namespace {

// Parameters of a function: names, masks and (named functions only) class names, in parallel
// arrays.
struct ParamLists {
    char** names = nullptr;
    u32* types = nullptr;
    char** class_names = nullptr;
    u32 count = 0;
    u32 cap_names = 0, cap_types = 0, cap_classes = 0;

    void Push(char* name, u32 type, char* class_name, bool with_class_name) {
        u32 n = count;
        GrowPush(names, n, cap_names, name);
        n = count;
        GrowPush(types, n, cap_types, type);
        if (with_class_name) {
            n = count;
            GrowPush(class_names, n, cap_classes, class_name);
        }
        count = n;
    }
};

AstNode* ParseClass(ParserState* p) {
    ParserAdvance(p);  // class
    AstNode* node = NodeAt(AST_CLASS, p->previous);
    auto& c = node->class_decl;
    c.name = ExpectName(p, "Expected class name.");
    if (Check(p, TOKEN_COLON)) {
        ParserAdvance(p);
        c.base_name = ExpectName(p, "Expected base class name");
    }
    ExpectToken(p, TOKEN_LBRACE, "Expected '{' after class name.");
    NodeList methods, fields;
    for (;;) {
        if (Check(p, TOKEN_RBRACE)) {
            ParserAdvance(p);
            break;
        }
        if (Check(p, TOKEN_EOF)) {
            ReportParseError(p, "Expected '}' after class body.");
            break;
        }
        if (CheckKeyword(p, KW_LET)) {
            ParserAdvance(p);
            fields.Push(ParseVarDecl(p, 2));
        } else if (CheckKeyword(p, KW_FN)) {
            AstNode* m = ParseFunction(p, 2);
            if (m) methods.Push(m);
        } else if (CheckKeyword(p, KW_CONST)) {
            ParserAdvance(p);
            methods.Push(ParseConst(p, 2));
        } else {
            ReportParseError(p, "Only 'let' fields and 'fn' methods allowed inside classes.");
            ParserAdvance(p);
        }
    }
    c.methods = methods.items;
    c.method_count = methods.count;
    c.fields = fields.items;
    c.field_count = fields.count;
    SetEnd(node, p->previous);
    return node;
}

// Name [: Type] [as Alias] of an import, after the name has been taken.
void ParseImportSuffix(ParserState* p, u32* type, char** alias) {
    *type = 0xFFFFFFFFu;
    *alias = nullptr;
    if (Check(p, TOKEN_COLON)) {
        ParserAdvance(p);
        if (Check(p, TOKEN_IDENTIFIER)) {
            ParserAdvance(p);
            *type = TypeMaskFromName(p->previous.text);
        } else {
            ReportParseError(p, "Expected import type after ':'");
        }
    }
    if (CheckKeyword(p, KW_AS)) {
        ParserAdvance(p);
        *alias = ExpectName(p, "Expected alias after 'as'");
    }
}

char* ExpectString(ParserState* p, const char* message) {
    ExpectToken(p, TOKEN_STRING, message);
    return CopyPreviousText(p);
}

AstNode* ParseImport(ParserState* p) {
    ParserAdvance(p);  // import
    AstNode* node = NodeAt(AST_IMPORT, p->previous);
    auto& d = node->import_decl;
    if (Check(p, TOKEN_STRING)) {
        ParserAdvance(p);
        ReportParseError(p, "Expected named import");
    }
    u32 count = 0, cap_names = 0, cap_types = 0, cap_aliases = 0;
    auto add = [&](char* name, u32 type, char* alias) {
        u32 c = count;
        GrowPush(d.names, c, cap_names, name);
        c = count;
        GrowPush(d.types, c, cap_types, type);
        c = count;
        GrowPush(d.aliases, c, cap_aliases, alias);
        count = c;
        d.count = count;
    };
    if (Check(p, TOKEN_LBRACE)) {
        ParserAdvance(p);
        do {
            char* name = ExpectName(p, "Expected name to import");
            u32 type;
            char* alias;
            ParseImportSuffix(p, &type, &alias);
            add(name, type, alias);
        } while (MatchComma(p));
        ExpectToken(p, TOKEN_RBRACE, "Expected '}' after import list");
    } else if (Check(p, TOKEN_STAR)) {
        ParserAdvance(p);
        ReportParseError(p,
                         "Wildcard import '*' is not supported; use a named import: import { "
                         "Name } from library(\"mod\", \"1.0\");");
        FreeAst(node);
        return nullptr;
    } else {
        // A single name; anything else is reported and taken from the previous token.
        char* name = ExpectName(p, "Expected name to import");
        u32 type;
        char* alias;
        ParseImportSuffix(p, &type, &alias);
        add(name, type, alias);
    }
    ExpectKeywordTwoStep(p, KW_FROM, "Expected 'from'", "Expected 'from'");
    ExpectKeywordTwoStep(p, KW_LIBRARY, "Expected 'library'", "Expected 'library'");
    ExpectToken(p, TOKEN_LPAREN, "Expected '(' after 'library'");
    d.module_name = ExpectString(p, "Expected module name");
    ExpectToken(p, TOKEN_COMMA, "Expected , after module name");
    d.version = ExpectString(p, "Expected version string");
    if (MatchComma(p)) d.fingerprint = ExpectString(p, "Expected fingerprint string");
    ExpectToken(p, TOKEN_RPAREN, "Expected ) after library arguments");
    ExpectSemicolon(p, "Expected ';' after import statement.");
    SetEnd(node, p->previous);
    return node;
}

}  // namespace

i32 ParseDeclaration(ParserState* p, AstNode*** list, u32* count, u32* capacity, u32* ok) {
    if (!Check(p, TOKEN_KEYWORD)) return 0;
    AstNode* node = nullptr;
    switch (p->current.keyword) {
    case KW_FN: node = ParseFunction(p, 1); break;
    case KW_CONST:
        ParserAdvance(p);
        node = ParseConst(p, 1);
        break;
    case KW_EXPORT:
        ParserAdvance(p);
        node = ParseExport(p, 1);
        break;
    case KW_IMPORT: node = ParseImport(p); break;
    case KW_CLASS: node = ParseClass(p); break;
    case KW_ENUM:
        ParserAdvance(p);
        node = ParseEnum(p, 1);
        break;
    case KW_GLOBAL:
        ParserAdvance(p);
        node = ParseVarDecl(p, 2);
        node->var_decl.is_global = 1;
        break;
    default: return 0;
    }
    if (node)
        GrowPush(*list, *count, *capacity, node);
    else
        *ok = 0;
    return 1;
}

bool ParseFunctionRest(ParserState* p, AstNode* node, u32 depth, bool class_names, const char* lparen_message) {
    auto& f = node->function;
    ExpectToken(p, TOKEN_LPAREN, lparen_message);
    ParamLists params;
    if (!Check(p, TOKEN_RPAREN)) {
        do {
            char* pname = ExpectName(p, "Expected parameter name.");
            bool optional = false;
            if (Check(p, TOKEN_QUESTION)) {
                ParserAdvance(p);
                optional = true;
            }
            u32 mask = 0xFFFFFFFFu;
            char* class_name = nullptr;
            if (Check(p, TOKEN_COLON)) {
                ParserAdvance(p);
                mask = ParseTypeUnion(p, class_names ? &class_name : nullptr);
                if (optional) mask |= TYPE_OPTIONAL;
            }
            params.Push(pname, mask, class_name, class_names);
        } while (MatchComma(p));
    }
    f.params = params.names;
    f.param_types = params.types;
    f.param_class_names = params.class_names;
    f.param_count = params.count;
    ExpectToken(p, TOKEN_RPAREN, "Expected ')' after parameters.");
    f.return_type = 0xFFFFFFFFu;
    if (Check(p, TOKEN_COLON)) {
        ParserAdvance(p);
        f.return_type = ParseTypeUnion(p, nullptr);
    }
    if (Check(p, TOKEN_ARROW)) {
        ParserAdvance(p);
        f.body = ParseArrowBody(p, depth + 1);
        return true;
    }
    f.body = ParseBlock(p, depth + 1);
    return false;
}

AstNode* ParseFunction(ParserState* p, u32 depth) {
    if (!ExpectKeywordTwoStep(p, KW_FN, "Expected 'fn' keyword.", "Expected 'fn'.")) return nullptr;
    const Token fn_token = p->previous;  // position only; its text (none) is not kept
    u32 is_async = 0, is_static = 0, is_inline = 0;
    for (;;) {
        u32* flag = nullptr;
        const char* duplicate = nullptr;
        if (CheckKeyword(p, KW_ASYNC)) {
            flag = &is_async;
            duplicate = "Duplicate 'async' modifier on function.";
        } else if (CheckKeyword(p, KW_STATIC)) {
            flag = &is_static;
            duplicate = "Duplicate 'static' modifier on function.";
        } else if (CheckKeyword(p, KW_INLINE)) {
            flag = &is_inline;
            duplicate = "Duplicate 'inline' modifier on function.";
        } else {
            break;
        }
        if (*flag) {
            ReportParseError(p, duplicate);
            ParserAdvance(p);
            return nullptr;
        }
        ParserAdvance(p);
        *flag = 1;
    }
    char* name = ExpectName(p, "Expected function name.");
    AstNode* node = NodeAt(AST_FUNCTION, fn_token);
    auto& f = node->function;
    f.name = name;
    f.is_async = is_async;
    f.is_static = is_static;
    f.inline_modifier = is_inline;
    if (ParseFunctionRest(p, node, depth, true, "Expected '(' after function name.")) ExpectSemicolon(p, "");
    SetEnd(node, p->previous);
    return node;
}

AstNode* ParseConst(ParserState* p, u32 depth) {
    CheckDepth(depth, MAX_PARSE_DEPTH + 1);
    AstNode* node = NodeAt(AST_CONST_DECL, p->previous);
    auto& c = node->const_decl;
    c.name = ExpectName(p, "Expected constant name.");
    if (Check(p, TOKEN_COLON)) {
        ParserAdvance(p);
        c.declared_type = ParseTypeUnion(p, nullptr);
    }
    ExpectToken(p, TOKEN_ASSIGN, "Expected '=' after constant name.");
    c.initializer = ParseAssignment(p, depth + 2);
    ExpectSemicolon(p, "Expected ';' after declaration.");
    SetEnd(node, p->previous);
    return node;
}

AstNode* ParseEnum(ParserState* p, u32 depth) {
    CheckDepth(depth, MAX_PARSE_DEPTH + 1);
    AstNode* node = NodeAt(AST_ENUM, p->previous);
    auto& e = node->enum_decl;
    e.name = ExpectName(p, "Expected enum name.");
    ExpectToken(p, TOKEN_LBRACE, "Expected '{' after enum name.");
    u32 count = 0, cap_names = 0, cap_values = 0;
    i64 running = 0;
    for (;;) {
        if (Check(p, TOKEN_RBRACE)) {
            ParserAdvance(p);
            break;
        }
        char* name = ExpectName(p, "Expected enum member name.");
        i64 value = running;
        if (Check(p, TOKEN_ASSIGN)) {
            ParserAdvance(p);
            AstNode* expr = ParseAssignment(p, depth + 2);
            if (!expr) {
                ReportParseError(p, "Expected integer literal for enum value.");
                AstFree(name);
                if (Check(p, TOKEN_RBRACE))
                    ParserAdvance(p);
                else
                    ReportParseError(p, "Expected '}' after enum body.");
                break;
            }
            if (expr->kind == AST_LITERAL && expr->literal.type == LIT_INT) {
                i64 v = 0;
                if (!ParseIntLiteral(expr->literal.text, &v) || v < INT32_MIN || v > INT32_MAX)
                    ReportParseError(p, "Enum value out of range.");
                else
                    value = v;
            } else {
                ReportParseError(p, "Enum values must be integer literals.");
            }
            FreeAst(expr);
        }
        if (value > INT32_MAX) {
            // The implicit value after INT32_MAX would not fit an i32 member.
            ReportParseError(p, "Enum value out of range.");
            value = INT32_MIN;
        }
        u32 c = count;
        GrowPush(e.member_names, c, cap_names, name);
        c = count;
        GrowPush(e.member_values, c, cap_values, i32(value));
        count = c;
        e.count = count;
        running = value + 1;
        if (MatchComma(p)) continue;
        if (Check(p, TOKEN_RBRACE)) {
            ParserAdvance(p);
        } else {
            ReportParseError(p, "Expected '}' after enum body.");
        }
        break;
    }
    SetEnd(node, p->previous);
    return node;
}

AstNode* ParseExport(ParserState* p, u32 depth) {
    CheckDepth(depth, MAX_PARSE_DEPTH + 1);
    AstNode* node = NodeAt(AST_EXPORT, p->previous);
    auto& e = node->export_decl;
    u32 count = 0, cap_local = 0, cap_exported = 0;
    auto add = [&](char* local, char* exported) {
        u32 c = count;
        GrowPush(e.local_names, c, cap_local, local);
        c = count;
        GrowPush(e.exported_names, c, cap_exported, exported);
        count = c;
        e.count = count;
    };
    if (Check(p, TOKEN_IDENTIFIER)) {
        ParserAdvance(p);
        char* name = CopyPreviousText(p);
        add(name, name);
    } else if (Check(p, TOKEN_LBRACE)) {
        ParserAdvance(p);
        do {
            char* local = ExpectName(p, "Expected identifier in export list.");
            char* exported = local;
            if (CheckKeyword(p, KW_AS)) {
                ParserAdvance(p);
                exported = ExpectName(p, "Expected alias after 'as'.");
            }
            add(local, exported);
        } while (MatchComma(p));
        ExpectToken(p, TOKEN_RBRACE, "Expected '}' after export list.");
    } else {
        ReportParseError(p, "Expected identifier after 'export'.");
        char* name = CopyPreviousText(p);
        add(name, name);
    }
    ExpectSemicolon(p, "Expected ';' after export.");
    if (count > 0) e.types = static_cast<u32*>(AstAlloc(sizeof(u32) * count));
    SetEnd(node, p->previous);
    return node;
}

}  // namespace tarvik
