#include "tests/unit/tasm.h"

#include <bit>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "runtime/bytecode/opcodes.h"
#include "runtime/kinds/string.h"

namespace tarvik::tasm {

namespace {

struct Statement {
    int line;
    std::string head;                 // mnemonic or directive
    std::vector<std::string> args;
    u32 offset = 0;
    u32 size = 0;
    int opcode = -1;
};

struct Failure {
    std::string message;
};

[[noreturn]] void fail(int line, const std::string& what) {
    throw Failure{"line " + std::to_string(line) + ": " + what};
}

// Splits a line into tokens at blanks and commas; a quoted text stays one token (with its
// quotes) and a quoted character too.
std::vector<std::string> tokenize(const std::string& text, int line) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == ';' || c == '#') break;
        if (isspace(u8(c)) || c == ',') {
            i++;
            continue;
        }
        if (c == '"' || c == '\'') {
            size_t j = i + 1;
            while (j < text.size() && text[j] != c) j += text[j] == '\\' ? 2 : 1;
            if (j >= text.size()) fail(line, "unterminated quote");
            out.push_back(text.substr(i, j + 1 - i));
            i = j + 1;
            continue;
        }
        size_t j = i;
        while (j < text.size() && !isspace(u8(text[j])) && text[j] != ',' && text[j] != ';' &&
               text[j] != '#')
            j++;
        out.push_back(text.substr(i, j - i));
        i = j;
    }
    return out;
}

std::string unquote(const std::string& token, int line) {
    if (token.size() < 2 || token.front() != '"' || token.back() != '"')
        fail(line, "expected a quoted text, got '" + token + "'");
    std::string s;
    for (size_t i = 1; i + 1 < token.size(); i++) {
        char c = token[i];
        if (c == '\\' && i + 2 < token.size()) {
            char e = token[++i];
            s += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e == '0' ? '\0' : e;
        } else {
            s += c;
        }
    }
    return s;
}

std::optional<long long> parse_integer(const std::string& token) {
    if (token.empty()) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    long long v = strtoll(token.c_str(), &end, 0);
    if (errno != 0 || *end != '\0') return std::nullopt;
    return v;
}

long long integer_in(const std::string& token, long long lo, long long hi, int line) {
    auto v = parse_integer(token);
    if (!v) fail(line, "expected a number, got '" + token + "'");
    if (*v < lo || *v > hi) fail(line, "number " + token + " out of range");
    return *v;
}

bool is_label_name(const std::string& s) {
    if (s.empty() || !(isalpha(u8(s[0])) || s[0] == '_' || s[0] == '.')) return false;
    for (char c : s)
        if (!(isalnum(u8(c)) || c == '_' || c == '.')) return false;
    return true;
}

int find_opcode(const std::string& name) {
    std::string n = name.rfind("OP_", 0) == 0 ? name.substr(3) : name;
    for (u32 op = 0; op < OPCODE_COUNT; op++)
        if (n == OPCODE_TABLE[op].name) return int(op);
    return -1;
}

u32 arith_from(const std::string& t, int line) {
    for (u32 i = 0; i < ARITH_OP_COUNT; i++)
        if (t == arith_op_name(u8(i))) return i;
    return u32(integer_in(t, 0, 255, line));
}

u32 compare_from(const std::string& t, int line) {
    static const char* const WORDS[COMPARE_KIND_COUNT] = {"EQ", "NE", "LT", "GT", "LE", "GE"};
    for (u32 i = 0; i < COMPARE_KIND_COUNT; i++)
        if (t == compare_kind_text(u8(i)) || t == WORDS[i]) return i;
    return u32(integer_in(t, 0, 255, line));
}

// Operand count that the statement's arguments imply for the variable-length opcodes.
u32 statement_size(const Statement& s) {
    const OpcodeInfo& info = OPCODE_TABLE[s.opcode];
    if (s.opcode == OP_JUMP_TABLE) {
        if (s.args.size() < 3) fail(s.line, "JUMP_TABLE needs min, max and a default target");
        return 12 + 2 * u32(s.args.size() - 3);
    }
    if (s.opcode == OP_FN_CAPTURE) {
        if (s.args.empty() || (s.args.size() - 1) % 2 != 0)
            fail(s.line, "FN_CAPTURE needs a function constant and name/register pairs");
        return 4 + 3 * u32((s.args.size() - 1) / 2);
    }
    if (s.args.size() != info.operand_count)
        fail(s.line, std::string(info.name) + " takes " + std::to_string(info.operand_count) +
                         " operand(s), got " + std::to_string(s.args.size()));
    return info.length;
}

class Emitter {
public:
    Emitter(std::vector<u8>& out, const std::map<std::string, u32>& labels)
        : out_(out), labels_(labels) {}

    void u8v(long long v) { out_.push_back(u8(v)); }
    void u16v(long long v) {
        out_.push_back(u8(v));
        out_.push_back(u8(v >> 8));
    }
    void u32v(long long v) {
        for (int i = 0; i < 4; i++) out_.push_back(u8(u64(v) >> (8 * i)));
    }

    // A jump operand: a label resolved against `next` (the offset of the next instruction)
    // or a raw number.
    void jump(const std::string& t, OperandKind kind, u32 next, int line) {
        auto it = labels_.find(t);
        if (it == labels_.end()) {
            if (is_label_name(t) && !parse_integer(t)) fail(line, "undefined label '" + t + "'");
            u16v(integer_in(t, 0, 65535, line));
            return;
        }
        long long target = it->second;
        long long v = kind == OPND_JUMP_FWD ? target - next
                    : kind == OPND_JUMP_BACK ? next - target
                                             : target;
        if (v < 0 || v > 65535) fail(line, "jump to '" + t + "' cannot be encoded");
        u16v(v);
    }

    void operand(OperandKind k, const std::string& t, u32 next, int line) {
        switch (k) {
        case OPND_ARITH: u8v(arith_from(t, line)); break;
        case OPND_CMP: u8v(compare_from(t, line)); break;
        case OPND_I8: u8v(integer_in(t, -128, 255, line)); break;
        case OPND_I16: u16v(integer_in(t, -32768, 65535, line)); break;
        case OPND_I32:
        case OPND_MASK32: u32v(integer_in(t, INT32_MIN, UINT32_MAX, line)); break;
        case OPND_F32: {
            char* end = nullptr;
            float f = strtof(t.c_str(), &end);
            if (*end != '\0') fail(line, "expected a float, got '" + t + "'");
            u32v(std::bit_cast<u32>(f));
            break;
        }
        case OPND_CHAR32:
            if (t.size() == 3 && t.front() == '\'' && t.back() == '\'')
                u32v(u8(t[1]));
            else
                u32v(integer_in(t, 0, UINT32_MAX, line));
            break;
        case OPND_JUMP_FWD:
        case OPND_JUMP_BACK:
        case OPND_JUMP_ABS: jump(t, k, next, line); break;
        default:
            if (operand_kind_size(k) == 2)
                u16v(integer_in(t, 0, 65535, line));
            else
                u8v(integer_in(t, 0, 255, line));
            break;
        }
    }

private:
    std::vector<u8>& out_;
    const std::map<std::string, u32>& labels_;
};

}  // namespace

Assembly assemble(const std::string& text) {
    Assembly result;
    try {
        std::vector<Statement> statements;
        // Pass 1: statements, sizes and label offsets.
        u32 offset = 0;
        int line_no = 0;
        size_t pos = 0;
        while (pos <= text.size()) {
            size_t end = text.find('\n', pos);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(pos, end - pos);
            pos = end + 1;
            line_no++;
            std::vector<std::string> tokens = tokenize(line, line_no);
            while (!tokens.empty() && tokens[0].size() > 1 && tokens[0].back() == ':') {
                std::string label = tokens[0].substr(0, tokens[0].size() - 1);
                if (!is_label_name(label)) fail(line_no, "bad label '" + label + "'");
                if (!result.labels.emplace(label, offset).second)
                    fail(line_no, "label '" + label + "' defined twice");
                tokens.erase(tokens.begin());
            }
            if (tokens.empty()) continue;
            Statement s{line_no, tokens[0], {tokens.begin() + 1, tokens.end()}};
            s.offset = offset;
            if (s.head == ".byte") {
                s.size = u32(s.args.size());
            } else if (s.head[0] == '.') {
                s.size = 0;
            } else {
                s.opcode = find_opcode(s.head);
                if (s.opcode < 0) fail(line_no, "unknown mnemonic '" + s.head + "'");
                s.size = statement_size(s);
            }
            offset += s.size;
            statements.push_back(std::move(s));
        }
        // Pass 2: bytes and constants.
        Emitter emit(result.code, result.labels);
        for (const Statement& s : statements) {
            if (s.head == ".byte") {
                for (const std::string& a : s.args) emit.u8v(integer_in(a, 0, 255, s.line));
                continue;
            }
            if (s.head[0] == '.') {
                ConstDirective c;
                if (s.head == ".int" && s.args.size() == 1) {
                    c.kind = ConstKind::Int;
                    auto v = parse_integer(s.args[0]);
                    if (!v) fail(s.line, "expected an integer");
                    c.int_value = *v;
                } else if (s.head == ".float" && s.args.size() == 1) {
                    c.kind = ConstKind::Float;
                    char* end = nullptr;
                    c.float_value = strtod(s.args[0].c_str(), &end);
                    if (*end != '\0') fail(s.line, "expected a float");
                } else if (s.head == ".string" && s.args.size() == 1) {
                    c.kind = ConstKind::String;
                    c.text = unquote(s.args[0], s.line);
                } else if (s.head == ".nil" && s.args.empty()) {
                    c.kind = ConstKind::Nil;
                } else if (s.head == ".true" && s.args.empty()) {
                    c.kind = ConstKind::True;
                } else if (s.head == ".false" && s.args.empty()) {
                    c.kind = ConstKind::False;
                } else {
                    fail(s.line, "bad directive '" + s.head + "'");
                }
                result.constants.push_back(std::move(c));
                continue;
            }
            const OpcodeInfo& info = OPCODE_TABLE[s.opcode];
            const u32 next = s.offset + s.size;
            emit.u8v(s.opcode);
            if (s.opcode == OP_JUMP_TABLE) {
                emit.operand(OPND_I32, s.args[0], next, s.line);
                emit.operand(OPND_I32, s.args[1], next, s.line);
                emit.u8v(s.args.size() - 3);
                for (size_t i = 2; i < s.args.size(); i++)
                    emit.operand(OPND_JUMP_ABS, s.args[i], next, s.line);
            } else if (s.opcode == OP_FN_CAPTURE) {
                emit.operand(OPND_CONST, s.args[0], next, s.line);
                emit.u8v((s.args.size() - 1) / 2);
                for (size_t i = 1; i < s.args.size(); i += 2) {
                    emit.operand(OPND_CONST, s.args[i], next, s.line);
                    emit.operand(OPND_REG, s.args[i + 1], next, s.line);
                }
            } else {
                for (u32 i = 0; i < info.operand_count; i++)
                    emit.operand(info.operands[i], s.args[i], next, s.line);
            }
            if (result.code.size() != next) fail(s.line, "internal size mismatch");
        }
        result.ok = true;
    } catch (const Failure& f) {
        result.ok = false;
        result.error = f.message;
        result.code.clear();
    }
    return result;
}

Chunk* assemble_chunk(const std::string& text, std::string* error) {
    Assembly a = assemble(text);
    if (!a.ok) {
        if (error) *error = a.error;
        return nullptr;
    }
    Chunk* chunk = new_chunk();
    if (!chunk) {
        if (error) *error = "new_chunk failed";
        return nullptr;
    }
    for (u8 b : a.code) emit_byte(chunk, b);
    for (const ConstDirective& c : a.constants) {
        Value v = NIL_VALUE;
        switch (c.kind) {
        case ConstKind::Int: v = new_int(c.int_value); break;
        case ConstKind::Float: v = new_float(c.float_value); break;
        case ConstKind::String: v = new_string_from(c.text.data(), u32(c.text.size())); break;
        case ConstKind::Nil: v = NIL_VALUE; break;
        case ConstKind::True: v = TRUE_VALUE; break;
        case ConstKind::False: v = FALSE_VALUE; break;
        }
        add_constant(chunk, v);
    }
    return chunk;
}

}  // namespace tarvik::tasm
