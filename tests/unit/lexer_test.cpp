// Lexer: source text to tokens with positions, texts and the fatal messages.
#include <gtest/gtest.h>

#include <string>

#include "compiler/front/ast.h"
#include "compiler/front/lexer.h"
#include "runtime/errors/diag.h"

using namespace tarvik;

namespace {

std::string shown(const char* text) {
    std::string out;
    for (const char* p = text; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c >= 0x7F) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out;
}

// One token as "kind[:text]@line:column", keywords as "kw:word".
std::string describe(const Token& t) {
    std::string s = t.kind == TOKEN_KEYWORD ? "kw:" + std::string(KeywordText(t.keyword))
                                            : TokenKindName(t.kind);
    if (t.text) s += ":" + shown(t.text);
    s += "@" + std::to_string(t.line) + ":" + std::to_string(t.column);
    return s;
}

struct LexOutcome {
    std::string tokens;
    std::string err;
    bool aborted = false;
};

LexOutcome lex_all(const std::string& source) {
    LexOutcome r;
    u64 live = AstLiveAllocations();
    u64 generation = AstBeginGeneration();
    testing::internal::CaptureStderr();
    compile_recovery_armed = 1;
    LexerState lx;
    InitLexer(&lx, source.data(), u32(source.size()));
    try {
        for (;;) {
            Token t;
            LexNextToken(&t, &lx);
            if (!r.tokens.empty()) r.tokens += ' ';
            r.tokens += describe(t);
            bool eof = t.kind == TOKEN_EOF;
            FreeToken(&t);
            if (eof) break;
        }
    } catch (const CompileAbort&) {
        r.aborted = true;
        AstFreeGeneration(generation);
    }
    compile_recovery_armed = 0;
    r.err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(AstLiveAllocations(), live) << "token texts leaked for: " << source;
    return r;
}

struct TokenCase {
    const char* source;
    const char* tokens;
};

const TokenCase TOKEN_CASES[] = {
    {"", "eof@1:1"},
    {"  // comment\n /* x */ ", "eof@2:10"},
    {"\xEF\xBB\xBF", "eof@1:1"},
    {"\xEF\xBB\xBFx", "identifier:x@1:1 eof@1:2"},
    {"/* a /* b */ c */ x", "identifier:x@1:19 eof@1:20"},
    {"/* a\n/* b */\n*/y", "identifier:y@3:3 eof@3:4"},
    {"x // to end", "identifier:x@1:1 eof@1:12"},
    {"var let And and or in is", "kw:let@1:1 kw:let@1:5 identifier:And@1:9 &&@1:13 ||@1:17 in@1:20 is@1:23 eof@1:25"},
    {"_a1 B_2 fnx fn", "identifier:_a1@1:1 identifier:B_2@1:5 identifier:fnx@1:9 kw:fn@1:13 eof@1:15"},
    {"1_000_000 0xFF_FF 0b102 0x 1.5e 1e+5 1.x .5",
     "int:1000000@1:1 int:0xFFFF@1:11 int:0b102@1:19 int:0x@1:25 float:1.5@1:28 identifier:e@1:31 "
     "float:1e+5@1:33 int:1@1:38 .@1:39 identifier:x@1:40 .@1:42 int:5@1:43 eof@1:44"},
    {"-1 2.5E-3 0o17 0B1 99999999999999999999",
     "-@1:1 int:1@1:2 float:2.5E-3@1:4 int:0o17@1:11 int:0B1@1:16 int:99999999999999999999@1:20 eof@1:40"},
    {"3e 4E+", "int:3@1:1 identifier:e@1:2 int:4@1:4 identifier:E@1:5 +@1:6 eof@1:7"},
    {"\"a\\\nb\" c", "string:ab@1:1 identifier:c@2:4 eof@2:5"},
    {"\"a\\\r\nb\"", "string:ab@1:1 eof@2:3"},
    {"\"\\u{1F600}\\uD800\\u{}\\x41\\xZZ\\q\\u{110000}\"",
     "string:\\xF0\\x9F\\x98\\x80\\xEF\\xBF\\xBDu{}AxZZqu{110000}@1:1 eof@1:42"},
    {"\"\\\"\\'\\\\\\b\\f\\n\\r\\t\"", "string:\"'\\\\x08\\x0C\\x0A\\x0D\\x09@1:1 eof@1:19"},
    {"\"\\u00E9\\xE9\"", "string:\\xC3\\xA9\\xE9@1:1 eof@1:13"},
    {"\"cr\rin\"", "string:cr\\x0Din@1:1 eof@1:8"},
    {"\"\"\"a\nb\"\"\" x", "string:a\\x0Ab@1:1 identifier:x@2:6 eof@2:7"},
    {"\"\"\"no \\n escapes\"\"\"", "string:no \\n escapes@1:1 eof@1:20"},
    {"\"\" \"\"\"\"\"\"", "string:@1:1 string:@1:4 eof@1:10"},
    {"'a' '\\0' '\\xE9' '\\u{263A}' '\\u00E9' '\\n' 'é'",
     "char:a@1:1 char:@1:5 char:\\xC3\\xA9@1:10 char:\\xE2\\x98\\xBA@1:17 char:\\xC3\\xA9@1:28 "
     "char:\\x0A@1:37 char:\\xC3\\xA9@1:42 eof@1:46"},
    {"'ab' x", "unrecognised:'@1:1 identifier:x@1:6 eof@1:7"},
    {"'\\q' '\\u{D800}' '\\uDFFF' '\\xZ'",
     "unrecognised:'@1:1 unrecognised:'@1:6 unrecognised:'@1:17 unrecognised:'@1:26 eof@1:31"},
    {"'", "unrecognised:'@1:1 eof@1:2"},
    {"'\nx", "unrecognised:'@1:1 identifier:x@2:1 eof@2:2"},
    {"'ab\nx", "unrecognised:'@1:1 identifier:x@2:1 eof@2:2"},
    {"a\xE2\x89\x88" "b", "identifier:a@1:1 \xE2\x89\x88@1:2 identifier:b@1:5 eof@1:6"},
    {"x?\?=y a<<=1 !", "identifier:x@1:1 ?\?=@1:2 identifier:y@1:5 identifier:a@1:7 <<=@1:8 int:1@1:11 !@1:13 eof@1:14"},
    {"== => != <= >= && || ?\?= ?? ++ -- %= &= *= += -= /= ^= |= ^^= ^^ <<= << >>= >>",
     "==@1:1 =>@1:4 !=@1:7 <=@1:10 >=@1:13 &&@1:16 ||@1:19 ?\?=@1:22 ??@1:26 ++@1:29 --@1:32 "
     "%=@1:35 &=@1:38 *=@1:41 +=@1:44 -=@1:47 /=@1:50 ^=@1:53 |=@1:56 ^^=@1:59 ^^@1:63 "
     "<<=@1:66 <<@1:70 >>=@1:73 >>@1:77 eof@1:79"},
    {"!%&()*+,-./:;< = >?[]^{|}~",
     "!@1:1 %@1:2 &@1:3 (@1:4 )@1:5 *@1:6 +@1:7 ,@1:8 -@1:9 .@1:10 /@1:11 :@1:12 ;@1:13 <@1:14 "
     "=@1:16 >@1:18 ?@1:19 [@1:20 ]@1:21 ^@1:22 {@1:23 |@1:24 }@1:25 ~@1:26 eof@1:27"},
    {"\xC3\xA9 x", "unrecognised:\\xC3\\xA9@1:1 identifier:x@1:4 eof@1:5"},
    {"#$@`\\", "unrecognised:#@1:1 unrecognised:$@1:2 unrecognised:@@1:3 unrecognised:`@1:4 unrecognised:\\@1:5 eof@1:6"},
    {"\xFF" "a", "unrecognised:\\xFF@1:1 identifier:a@1:2 eof@1:3"},
    {"\xE2\x89", "unrecognised:\\xE2@1:1 unrecognised:\\x89@1:2 eof@1:3"},
    {"a/b /", "identifier:a@1:1 /@1:2 identifier:b@1:3 /@1:5 eof@1:6"},
    {"\tx\v\fy", "identifier:x@1:2 identifier:y@1:5 eof@1:6"},
    // CRLF line ends count lines like LF (the CR is a blank).
    {"let x = 1;\r\nx\r\n", "kw:let@1:1 identifier:x@1:5 =@1:7 int:1@1:9 ;@1:10 identifier:x@2:1 eof@3:1"},
};

}  // namespace

TEST(LexerTest, TokenTable) {
    for (const TokenCase& c : TOKEN_CASES) {
        LexOutcome r = lex_all(c.source);
        EXPECT_FALSE(r.aborted) << c.source << "\n" << r.err;
        EXPECT_EQ(r.tokens, c.tokens) << "source: " << c.source;
        EXPECT_EQ(r.err, "") << c.source;
    }
}

TEST(LexerTest, EveryKeyword) {
    const char* words[] = {"fn", "let", "for", "nil", "while", "if", "else", "return", "switch",
                           "case", "default", "iter", "from", "to", "foreach", "try", "as",
                           "catch", "break", "continue", "true", "false", "const", "export",
                           "import", "class", "this", "throw", "yield", "async", "await", "new",
                           "enum", "breakpoint", "static", "guard", "inline", "super", "finally",
                           "library", "global", "do"};
    const u32 ids[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 16, 19, 20, 21, 22, 23,
                       24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41,
                       42, 43, 44};
    static_assert(sizeof words / sizeof words[0] == sizeof ids / sizeof ids[0]);
    for (size_t i = 0; i < sizeof ids / sizeof ids[0]; ++i) {
        EXPECT_EQ(LookupKeyword(words[i], i32(strlen(words[i]))), ids[i]) << words[i];
        LexOutcome r = lex_all(words[i]);
        EXPECT_EQ(r.tokens, "kw:" + std::string(words[i]) + "@1:1 eof@1:" +
                                std::to_string(strlen(words[i]) + 1));
    }
    EXPECT_EQ(LookupKeyword("var", 3), u32(KW_LET));
    EXPECT_EQ(LookupKeyword(nullptr, 2), u32(KW_NONE));
    EXPECT_EQ(LookupKeyword("f", 1), u32(KW_NONE));
    EXPECT_EQ(LookupKeyword("breakpoints", 11), u32(KW_NONE));
    EXPECT_EQ(LookupKeyword("Fn", 2), u32(KW_NONE));
    EXPECT_EQ(LookupKeyword("and", 3), u32(KW_NONE));  // word operators are no keywords
    EXPECT_EQ(LookupKeyword("fnord", 2), u32(KW_FN));  // only the given length is compared
}

TEST(LexerTest, EndPositions) {
    const char* source = "abc \"x\\\ny\" <<= 'q' \"\"\"a\nbc\"\"\"";
    LexerState lx;
    InitLexer(&lx, source, u32(strlen(source)));
    struct {
        u32 line, column, end_line, end_column;
    } expected[] = {{1, 1, 1, 4}, {1, 5, 2, 3}, {2, 4, 2, 7}, {2, 8, 2, 11}, {2, 12, 3, 6}, {3, 6, 3, 6}};
    for (auto& e : expected) {
        Token t;
        LexNextToken(&t, &lx);
        EXPECT_EQ(t.line, e.line);
        EXPECT_EQ(t.column, e.column);
        EXPECT_EQ(t.end_line, e.end_line) << describe(t);
        EXPECT_EQ(t.end_column, e.end_column) << describe(t);
        FreeToken(&t);
    }
    // After the end every call yields EOF again.
    Token t;
    LexNextToken(&t, &lx);
    EXPECT_EQ(t.kind, u32(TOKEN_EOF));
    EXPECT_EQ(t.keyword, u32(KW_NONE));
    EXPECT_EQ(t.text, nullptr);
}

TEST(LexerTest, UnterminatedCommentWarnsAndEnds) {
    LexOutcome r = lex_all("x /* open\n /* nested */");
    EXPECT_FALSE(r.aborted);
    EXPECT_EQ(r.tokens, "identifier:x@1:1 eof@2:14");
    EXPECT_EQ(r.err, "Warning: Unterminated multi-line comment; reached end of input at line 2, column 14.\n");
}

TEST(LexerTest, FatalErrors) {
    struct Case {
        std::string source;
        const char* message;
    } cases[] = {
        {"x \"abc\ndef\"", "Error: unterminated string literal (newline before closing quote) at line 1.\n"},
        {"\n\"abc", "Error: unterminated string literal (end of input before closing quote) at line 2.\n"},
        {"\"abc\\", "Error: unterminated string literal (end of input after '\\') at line 1.\n"},
        {"\"a\\\nb", "Error: unterminated string literal (end of input before closing quote) at line 2.\n"},
        {"\"a\\0\"",
         "Error: embedded NUL (\\0) in string literal - Tarvik strings cannot hold NUL, use a Buffer "
         "for binary data at line 1.\n"},
        {"\"a\\x00\"",
         "Error: embedded NUL (\\x00) in string literal - Tarvik strings cannot hold NUL, use a "
         "Buffer for binary data at line 1.\n"},
        {"\"a\\u{0}\"",
         "Error: embedded NUL (\\u0000) in string literal - Tarvik strings cannot hold NUL, use a "
         "Buffer for binary data at line 1.\n"},
        {"\"a\\u0000\"",
         "Error: embedded NUL (\\u0000) in string literal - Tarvik strings cannot hold NUL, use a "
         "Buffer for binary data at line 1.\n"},
        {"\n\"\"\"abc\n", "Error: unterminated triple-quoted string (end of input before closing \"\"\") at line 2.\n"},
        {"x " + std::string(1025, 'a'),
         "Error: Token length exceeds maximum allowed length of 1024 characters at line 1, column 3.\n"},
        {"\n  " + std::string(1025, '7'),
         "Error: Token length exceeds maximum allowed length of 1024 characters at line 2, column 3.\n"},
        {"1" + std::string(1024, '_'),
         "Error: Token length exceeds maximum allowed length of 1024 characters at line 1, column 1.\n"},
        {"\"" + std::string(65537, 'a') + "\"", "Error: String literal too long (>65536 chars) at line 1\n"},
        {"\n\"\"\"" + std::string(65537, 'a') + "\"\"\"", "Error: String literal too long (>65536 chars) at line 2\n"},
        // An unterminated triple string with more than the limit left is reported as too long.
        {"\"\"\"" + std::string(65537, 'a'), "Error: String literal too long (>65536 chars) at line 1\n"},
        {"\"" + std::string(65536, 'a') + "\\n\"", "Error: String literal too long (>65536 chars) at line 1\n"},
    };
    for (const Case& c : cases) {
        LexOutcome r = lex_all(c.source);
        EXPECT_TRUE(r.aborted) << c.source.substr(0, 40);
        EXPECT_EQ(r.err, c.message) << c.source.substr(0, 40);
    }
}

TEST(LexerTest, LengthLimitsAreInclusive) {
    LexOutcome ident = lex_all(std::string(1024, 'a'));
    EXPECT_FALSE(ident.aborted);
    EXPECT_EQ(ident.tokens, "identifier:" + std::string(1024, 'a') + "@1:1 eof@1:1025");

    LexOutcome plain = lex_all("\"" + std::string(65536, 'b') + "\"");
    EXPECT_FALSE(plain.aborted);
    LexOutcome triple = lex_all("\"\"\"" + std::string(65536, 'c') + "\"\"\"");
    EXPECT_FALSE(triple.aborted);

    // The limit counts the value's bytes, not the escapes as written.
    LexOutcome escaped = lex_all("\"" + std::string(65535, 'b') + "\\n\"");
    EXPECT_FALSE(escaped.aborted);
}

TEST(LexerTest, UnicodeEscapeAndUtf8Append) {
    auto braced = [](const char* text, u32* cp) {
        return LexUnicodeEscape(reinterpret_cast<const u8*>(text), i32(strlen(text)), 0, cp);
    };
    u32 cp = 0;
    EXPECT_EQ(braced("{1F600}", &cp), 7);
    EXPECT_EQ(cp, 0x1F600u);
    EXPECT_EQ(braced("{10FFFF}x", &cp), 8);
    EXPECT_EQ(cp, 0x10FFFFu);
    EXPECT_EQ(braced("{D800}", &cp), 6);  // surrogates are the caller's to judge
    EXPECT_EQ(braced("{110000}", &cp), 0);
    EXPECT_EQ(braced("{0000041}", &cp), 0);  // seven digits
    EXPECT_EQ(braced("{}", &cp), 0);
    EXPECT_EQ(braced("{41", &cp), 0);
    EXPECT_EQ(braced("41}", &cp), 0);

    std::string out;
    AppendUtf8(&out, 0x41);
    AppendUtf8(&out, 0xE9);
    AppendUtf8(&out, 0xD800);
    AppendUtf8(&out, 0x110000);
    AppendUtf8(&out, 0x1F600);
    EXPECT_EQ(out, "A\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD\xF0\x9F\x98\x80");
}

TEST(LexerTest, LexEscapeAdvancesInBothCases) {
    const char* source = "'ab' '\\n'";
    LexerState lx;
    InitLexer(&lx, source, u32(strlen(source)));
    EXPECT_EQ(LexEscape(&lx), nullptr);
    EXPECT_EQ(lx.position, 4u);
    EXPECT_EQ(lx.column, 5u);
    lx.position = 5;
    lx.column = 6;
    char* text = LexEscape(&lx);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "\n");
    EXPECT_EQ(lx.position, 9u);
    AstFree(text);
}
