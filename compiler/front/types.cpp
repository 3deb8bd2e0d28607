// Type annotations: type names to masks, the annotation grammar, and the cast vocabulary.
#include <cstring>

#include "compiler/front/parser_internal.h"

namespace tarvik {

namespace {

struct NamedMask {
    const char* name;
    u32 mask;
};

constexpr NamedMask ANNOTATION_NAMES[] = {
    {"any", 0xFFFFFFFFu},   {"unknown", 0},          {"number", TYPE_INT | TYPE_FLOAT},
    {"nil", TYPE_NIL},      {"bool", TYPE_BOOL},     {"int", TYPE_INT},
    {"u8", TYPE_INT},       {"u16", TYPE_INT},       {"u32", TYPE_INT},
    {"u64", TYPE_INT},      {"i8", TYPE_INT},        {"i16", TYPE_INT},
    {"i32", TYPE_INT},      {"i64", TYPE_INT},       {"float", TYPE_FLOAT},
    {"char", TYPE_CHAR},    {"string", TYPE_STRING}, {"array", TYPE_ARRAY},
    {"object", TYPE_OBJECT}, {"block", TYPE_BLOCK},  {"fiber", TYPE_FIBER},
    {"class", TYPE_CLASS},  {"instance", TYPE_INSTANCE}, {"module", TYPE_MODULE},
    {"stream", TYPE_STREAM}, {"exception", TYPE_EXCEPTION}, {"fn", TYPE_FUNCTION},
    {"ptr", TYPE_POINTER},  {"pointer", TYPE_POINTER},
};

constexpr NamedMask CAST_NAMES[] = {
    {"int", TYPE_INT},       {"u8", TYPE_INT},           {"u16", TYPE_INT},
    {"u32", TYPE_INT},       {"u64", TYPE_INT},          {"i8", TYPE_INT},
    {"i16", TYPE_INT},       {"i32", TYPE_INT},          {"i64", TYPE_INT},
    {"float", TYPE_FLOAT},   {"char", TYPE_CHAR},        {"string", TYPE_STRING},
    {"bool", TYPE_BOOL},     {"array", TYPE_ARRAY},      {"object", TYPE_OBJECT},
    {"class", TYPE_CLASS},   {"instance", TYPE_INSTANCE}, {"block", TYPE_BLOCK},
    {"stream", TYPE_STREAM},
};

}  // namespace

u32 TypeMaskFromName(const char* name) {
    if (!name) return 0;
    for (const NamedMask& m : ANNOTATION_NAMES)
        if (strcmp(name, m.name) == 0) return m.mask;
    return 0xFFFFFFFFu;
}

u32 PrimitiveTypeCode(const char* name) {
    if (!name) return 0;
    for (const NamedMask& m : CAST_NAMES)
        if (strcmp(name, m.name) == 0) return m.mask;
    return 0;
}

u32 ParseTypeAnnotation(ParserState* p, char** class_name_out) {
    // Array types nest; the brackets are counted instead of recursing so that a long run of
    // `[` cannot exhaust the stack. Only the outermost type may record a class name.
    u32 levels = 0;
    while (Check(p, TOKEN_LBRACKET)) {
        ParserAdvance(p);
        levels++;
    }
    if (levels > 0) class_name_out = nullptr;
    u32 mask;
    if (Check(p, TOKEN_IDENTIFIER)) {
        ParserAdvance(p);
        const char* name = p->previous.text;
        mask = TypeMaskFromName(name);
        if (mask == 0xFFFFFFFFu && class_name_out && strcmp(name, "any") != 0)
            *class_name_out = AstStrdup(name);
    } else if (CheckKeyword(p, KW_FN)) {
        ParserAdvance(p);
        mask = TYPE_FUNCTION;
    } else if (CheckKeyword(p, KW_NIL)) {
        ParserAdvance(p);
        mask = TYPE_NIL;
    } else {
        ReportParseError(p, "Expected type name");
        mask = 0;
    }
    for (u32 i = 0; i < levels; ++i) {
        ExpectToken(p, TOKEN_RBRACKET, "Expected ']' after array element type");
        mask = (mask | TYPE_ARRAY) & 0xFFFFu;
    }
    return mask;
}

u32 ParseTypeUnion(ParserState* p, char** class_name_out) {
    u32 mask = ParseTypeAnnotation(p, class_name_out);
    while (Check(p, TOKEN_PIPE)) {
        ParserAdvance(p);
        mask |= ParseTypeAnnotation(p, nullptr);
    }
    return mask;
}

}  // namespace tarvik
