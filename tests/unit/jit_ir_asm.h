// A small test-only assembler for JIT IR: text to IR bytes, driven by the operation table of
// jit/ir.def (the IR counterpart of tasm.h).
//
// Syntax, one statement per line; ';' starts a comment:
//   name:                 defines a label at the current offset (may precede an instruction)
//   NAME a, b, ...        an instruction (the IR_ prefix optional); operands separated by
//                         commas and/or blanks, in encoding order
//   .byte n ...           raw bytes (0..255), for malformed IR
// Operands by kind:
//   registers: r5, f5 or 5;  unsigned bytes: #5 or 5;  signed bytes: -3;
//   operators and conditions: ADD .. SHR, EQ .. GE, or a number;
//   u64: an integer (decimal or 0x hex, negative allowed), or for FIMM a number with '.' or
//     'e', taken as a double's bits;
//   jumps: a label (the displacement is computed for the jump's direction) or a number taken
//     as the raw displacement.
// Call operations take their count implicitly from a parenthesised list:
//   CALL r2, (r0, r1), 0xHASH           THISCALL and SUPERCALL alike
//   SCALL r2, (r0), 0xCLASS, 0xMETHOD   OBJCALL r2, r7, (r0), 0xCLASS, 0xMETHOD
//   CALL_GENERIC r2, RESULT, (r0:1, f1:4), MODULE, FUNCTION   (register:argument kind)
#pragma once

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "jit/ir.h"
#include "runtime/bytecode/chunk.h"

namespace tarvik::jit_asm {

struct Assembly {
    bool ok = false;
    std::string error;  // "line N: ..." when not ok
    std::vector<u8> ir;
    std::map<std::string, u32> labels;
};

namespace detail {

inline std::string upper(std::string s) {
    for (char& c : s) c = char(toupper(static_cast<unsigned char>(c)));
    return s;
}

// Splits an operand list at commas and blanks, keeping "( ... )" groups whole.
inline std::vector<std::string> split_operands(const std::string& text) {
    std::vector<std::string> out;
    std::string cur;
    int depth = 0;
    for (char c : text) {
        if (c == '(') depth++;
        if (c == ')') depth--;
        if (depth == 0 && (c == ',' || isspace(static_cast<unsigned char>(c)))) {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

inline bool parse_int(const std::string& text, long long* out) {
    std::string t = text;
    if (!t.empty() && (t[0] == 'r' || t[0] == 'f' || t[0] == '#')) t = t.substr(1);
    if (t.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const bool negative = t[0] == '-';
    const unsigned long long v = strtoull(negative ? t.c_str() + 1 : t.c_str(), &end, 0);
    if (*end != '\0' || errno) return false;
    *out = negative ? -(long long)v : (long long)v;
    return true;
}

inline int name_index(const std::string& text, const char* const* names, u32 count) {
    for (u32 i = 0; i < count; i++)
        if (upper(text) == names[i]) return int(i);
    return -1;
}

struct Fixup {
    u32 at;      // offset of the displacement
    u32 end;     // end of the jump instruction
    bool back;   // LOOP, CMP_LOOP
    std::string label;
    int line;
};

}  // namespace detail

inline Assembly assemble(const std::string& text) {
    using namespace detail;
    Assembly a;
    std::vector<Fixup> fixups;
    std::istringstream in(text);
    std::string line_text;
    int line = 0;
    auto fail = [&](const std::string& why) {
        a.error = "line " + std::to_string(line) + ": " + why;
        return a;
    };
    auto put = [&](u64 v, u32 bytes) {
        for (u32 i = 0; i < bytes; i++) a.ir.push_back(u8(v >> (8 * i)));
    };
    while (std::getline(in, line_text)) {
        line++;
        const size_t comment = line_text.find(';');
        if (comment != std::string::npos) line_text.resize(comment);
        std::vector<std::string> words = split_operands(line_text);
        while (!words.empty() && words[0].back() == ':') {
            a.labels[words[0].substr(0, words[0].size() - 1)] = u32(a.ir.size());
            words.erase(words.begin());
        }
        if (words.empty()) continue;
        if (words[0] == ".byte") {
            for (size_t i = 1; i < words.size(); i++) {
                long long v;
                if (!parse_int(words[i], &v) || v < 0 || v > 255) return fail("bad byte " + words[i]);
                a.ir.push_back(u8(v));
            }
            continue;
        }
        std::string name = upper(words[0]);
        if (name.rfind("IR_", 0) == 0) name = name.substr(3);
        int op = name_index(name, JIT_OP_NAMES, JIT_OP_COUNT);
        if (op < 0) return fail("unknown operation " + words[0]);
        const std::vector<std::string> ops(words.begin() + 1, words.end());
        const u32 start = u32(a.ir.size());
        a.ir.push_back(u8(op));
        if (JIT_OP_TABLE[op].flags & JIT_OPF_VARIABLE) {
            // dst [object] (list) then the tail numbers.
            size_t k = 0;
            std::vector<long long> heads;
            std::string list;
            for (; k < ops.size(); k++) {
                if (ops[k].front() == '(') {
                    list = ops[k].substr(1, ops[k].size() - 2);
                    k++;
                    break;
                }
                long long v;
                if (!parse_int(ops[k], &v)) return fail("bad operand " + ops[k]);
                heads.push_back(v);
            }
            std::vector<long long> regs, kinds;
            for (const std::string& item : split_operands(list)) {
                const size_t colon = item.find(':');
                long long r, kind = 0;
                if (!parse_int(item.substr(0, colon), &r)) return fail("bad argument " + item);
                if (colon != std::string::npos && !parse_int(item.substr(colon + 1), &kind))
                    return fail("bad argument kind " + item);
                regs.push_back(r);
                kinds.push_back(kind);
            }
            std::vector<long long> tail;
            for (; k < ops.size(); k++) {
                long long v;
                if (!parse_int(ops[k], &v)) return fail("bad operand " + ops[k]);
                tail.push_back(v);
            }
            const size_t want_heads = op == IR_OBJCALL || op == IR_CALL_GENERIC ? 2 : 1;
            const size_t want_tail = op == IR_SCALL || op == IR_OBJCALL || op == IR_CALL_GENERIC ? 2 : 1;
            if (heads.size() != want_heads || tail.size() != want_tail) return fail("wrong operands for " + name);
            if (op == IR_CALL_GENERIC) {
                put(u64(heads[0]), 1);
                put(regs.size(), 1);
                put(u64(heads[1]), 1);
                for (long long kind : kinds) put(u64(kind), 1);
                for (long long r : regs) put(u64(r), 1);
                put(u64(tail[0]), 1);
                put(u64(tail[1]), 1);
            } else {
                for (long long h : heads) put(u64(h), 1);
                put(regs.size(), 1);
                for (long long r : regs) put(u64(r), 1);
                for (long long t : tail) put(u64(t), 8);
            }
            continue;
        }
        const JitOpOperands& uses = JIT_OP_OPERANDS[op];
        if (ops.size() != uses.count) return fail("wrong operand count for " + name);
        for (u32 i = 0; i < uses.count; i++) {
            const JitOpKind kind = jit_operand_kind(uses.operands[i]);
            const std::string& w = ops[i];
            long long v = 0;
            if (kind == JIT_KIND_OPER) {
                int idx = name_index(w, JIT_ARITH_OP_NAMES, JIT_ARITH_OP_COUNT);
                if (idx < 0) idx = name_index(w, JIT_COND_NAMES, JIT_COND_COUNT);
                if (idx >= 0) v = idx;
                else if (!parse_int(w, &v)) return fail("bad operator " + w);
                put(u64(v), 1);
            } else if (kind == JIT_KIND_D16) {
                if (parse_int(w, &v)) {
                    put(u64(v), 2);
                } else {
                    fixups.push_back({u32(a.ir.size()), start + JIT_OP_LENGTHS[op],
                                      op == IR_LOOP || op == IR_CMP_LOOP, w, line});
                    put(0, 2);
                }
            } else if (kind == JIT_KIND_U64 && op == IR_FIMM && w.find_first_of(".eE") != std::string::npos &&
                       w.rfind("0x", 0) != 0) {
                const double d = strtod(w.c_str(), nullptr);
                u64 bits;
                memcpy(&bits, &d, 8);
                put(bits, 8);
            } else {
                if (!parse_int(w, &v)) return fail("bad operand " + w);
                put(u64(v), JIT_KIND_SIZES[kind]);
            }
        }
    }
    for (const Fixup& f : fixups) {
        auto it = a.labels.find(f.label);
        line = f.line;
        if (it == a.labels.end()) return fail("unknown label " + f.label);
        const long long d = f.back ? (long long)f.end - it->second : (long long)it->second - f.end;
        if (d < 0 || d > 0xFFFF) return fail("label out of reach " + f.label);
        a.ir[f.at] = u8(d);
        a.ir[f.at + 1] = u8(d >> 8);
    }
    a.ok = true;
    return a;
}

// The bytes of an IR text; an assembly error is thrown as text, to fail the test that wrote it.
inline std::vector<u8> ir_bytes(const std::string& text) {
    Assembly a = assemble(text);
    if (!a.ok) throw std::runtime_error(a.error);
    return a.ir;
}

// Puts the IR into a chunk (its own copy), with the register count it names.
inline void put_jit_ir(Chunk* chunk, const std::vector<u8>& ir) {
    chunk->jit_ir = static_cast<u8*>(malloc(ir.empty() ? 1 : ir.size()));
    if (!ir.empty()) memcpy(chunk->jit_ir, ir.data(), ir.size());
    chunk->jit_ir_length = u32(ir.size());
    chunk->jit_ir_capacity = u32(ir.size());
    const i32 highest = jit_ir_highest_register(chunk->jit_ir, chunk->jit_ir_length);
    chunk->jit_register_count = u8(highest >= 0 ? highest + 1 : 1);
}

}  // namespace tarvik::jit_asm
