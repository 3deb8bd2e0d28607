#include "runtime/bytecode/disasm.h"

#include <bit>
#include <cstring>

#include "runtime/kinds/class.h"
#include "runtime/kinds/frame.h"
#include "runtime/semantics/convert.h"
#include "runtime/bytecode/branches.h"
#include "runtime/bytecode/opcodes.h"
#include "runtime/natives/registry.h"
#include "runtime/kinds/string.h"

namespace tarvik {

namespace {

// Nested bodies are listed at most this deep (a malformed chunk could refer to itself).
constexpr i32 DISASM_MAX_DEPTH = 256;

// Pointers print as 16 hexadecimal digits, so a null pointer prints as zeros.
void print_pointer(FILE* out, const void* p) {
    fprintf(out, "%016llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
}

void print_bad_ip(FILE* out, u32 ip, const Chunk* chunk) {
    fprintf(out, "[%04d] <bad-ip> (chunk ", int(ip));
    print_pointer(out, chunk);
    fputs(", code ", out);
    print_pointer(out, chunk ? chunk->code : nullptr);
    fprintf(out, ", len %u)\n", chunk ? chunk->code_length : 0u);
}

void indent(FILE* out, i32 depth) {
    for (i32 i = 0; i < depth; i++) fputs("    ", out);
}

// The value of a constant as the listing shows it: strings by their text, everything else as
// print_value shows it.
void print_constant_value(FILE* out, const Chunk* chunk, u32 index) {
    if (index >= chunk->constant_count) return;
    Value v = chunk->constants[index];
    if (is_string(v)) {
        char buffer[VALUE_TEXT_BUFFER_SIZE];
        fputs(value_to_cstring(v, buffer, sizeof buffer), out);
    } else {
        fprint_value(out, v);
    }
}

// " [const %u] " with the value when constants are shown, then a newline.
void print_const_operand(FILE* out, const Chunk* chunk, u32 index, const DisasmOptions& o) {
    fprintf(out, " [const %u] ", index);
    if (o.show_constants) print_constant_value(out, chunk, index);
    fputc('\n', out);
}

// The text of a constant used as a name; "?" when the index is outside the pool.
const char* constant_text(const Chunk* chunk, u32 index, char* buffer, u64 size) {
    if (index >= chunk->constant_count) return "?";
    return value_to_cstring(chunk->constants[index], buffer, size);
}

const char* element_type_text(u32 mask) {
    if (mask & 0x100) return "block";
    if (mask & 0x80) return "bool";
    if (mask & 0x40) return "array";
    if (mask & 0x20) return "object";
    if (mask & 0x10) return "string";
    if (mask & 8) return "int";
    if (mask & 4) return "float";
    if (mask & 2) return "char";
    return "?";
}

const char* listing_name(u8 op) {
    switch (op) {
    case OP_TRY_BEGIN: return "OP_TRY_BEGIN";
    case OP_TRY_LEAVE: return "OP_TRY_LEAVE";
    case OP_FOREACH: return "OP_FOREACH";
    case OP_ITER_BEGIN: return "OP_ITER_BEGIN";
    case OP_ITER_NEXT: return "OP_ITER_NEXT";
    case OP_NEW: return "OP_NEW";
    default: return OPCODE_TABLE[op].name;
    }
}

void list_body(Chunk* body, FILE* out, const DisasmOptions& o) {
    DisasmOptions inner = o;
    inner.depth = o.depth + 1;
    disassemble_function(body, -1, out, &inner);
}

// After FN: the body of the function constant.
void list_function_constant(Chunk* chunk, u32 index, FILE* out, const DisasmOptions& o) {
    if (index >= chunk->constant_count || o.depth >= DISASM_MAX_DEPTH) return;
    Chunk* body = function_constant_chunk(chunk->constants[index]);
    if (!body) return;
    fputs("    \xE2\x94\x94\xE2\x94\x80\xE2\x94\x80 inner function:\n", out);
    list_body(body, out, o);
}

// After CONSTANT: the method bodies of a class constant.
void list_class_constant(Chunk* chunk, u32 index, FILE* out, const DisasmOptions& o) {
    if (index >= chunk->constant_count || o.depth >= DISASM_MAX_DEPTH) return;
    Value c = chunk->constants[index];
    if (!is_class(c)) return;
    const ClassRecord* record = class_record(c);
    for (u32 i = 0; i < record->member_count; i++) {
        const ClassMember& m = record->members[i];
        Chunk* body = function_constant_chunk(m.value);
        if (!body) continue;
        fprintf(out, "    \xE2\x94\x94\xE2\x94\x80\xE2\x94\x80 method [%s]:\n",
                is_string(m.name) ? string_chars(m.name) : "?");
        list_body(body, out, o);
    }
}

}  // namespace

void print_float_constant(FILE* out, float value) {
    char text[64];
    snprintf(text, sizeof text, "%g", double(value));
    if (strpbrk(text, ".eEnN"))
        fputs(text, out);
    else
        fprintf(out, "%s.0", text);
}

const char* builtin_ref_name(u32 module, i32 function) {
    static char buffer[128];
    if (module >= BUILTIN_MODULE_COUNT || function < 0) return "???";
    const NativeModule* m = builtin_module(module);
    if (!m || i64(function) >= m->count) return "???";
    const char* fn = m->names ? m->names[function] : nullptr;
    snprintf(buffer, sizeof buffer, "%s.%s", m->name ? m->name : "", fn ? fn : "");
    return buffer;
}

u32 disassemble_instruction(Chunk* chunk, u32 ip, FILE* out, const DisasmOptions* options) {
    const DisasmOptions o = options ? *options : DISASM_DEFAULTS;
    if (!chunk) {
        print_bad_ip(out, ip, nullptr);
        return ip + 1;
    }
    if (!chunk->code || i32(ip) < 0 || ip >= chunk->code_length) {
        print_bad_ip(out, ip, chunk);
        return chunk->code_length;
    }
    const u8* code = chunk->code;
    const u32 len = chunk->code_length;
    const u8 op = code[ip];
    const u32 size = instruction_length(code, len, ip);
    if (size == 0 || u64(ip) + size > len) {
        fprintf(out, "[%04d] <truncated or unknown opcode 0x%02X>\n", int(ip), u32(op));
        return len;
    }
    const u8* p = code + ip + 1;
    const u32 next = ip + size;
    char b1[VALUE_TEXT_BUFFER_SIZE], b2[VALUE_TEXT_BUFFER_SIZE];

    indent(out, o.depth);
    fprintf(out, "[%04d] %-22s", int(ip), listing_name(op));

    switch (op) {
    case OP_CONSTANT:
    case OP_DEFINE_GLOBAL:
    case OP_GET_GLOBAL:
    case OP_SET_GLOBAL:
    case OP_GET_PROPERTY:
    case OP_SET_PROPERTY:
    case OP_FN: {
        u32 k = read_u16_le(p);
        print_const_operand(out, chunk, k, o);
        if (o.recurse && op == OP_FN) list_function_constant(chunk, k, out, o);
        if (o.recurse && op == OP_CONSTANT) list_class_constant(chunk, k, out, o);
        break;
    }
    case OP_IMM8: fprintf(out, " %d\n", int(int8_t(p[0]))); break;
    case OP_IMM16: fprintf(out, " %d\n", int(int16_t(read_u16_le(p)))); break;
    case OP_IMM32: fprintf(out, " %d\n", read_i32_le(p)); break;
    case OP_IMM_F32:
        fputc(' ', out);
        print_float_constant(out, std::bit_cast<float>(read_u32_le(p)));
        fputc('\n', out);
        break;
    case OP_IMM_CHAR: fprintf(out, " %c\n", int(u8(read_u32_le(p)))); break;
    case OP_JUMP_IF_FALSE:
    case OP_JUMP_IF_TRUE:
    case OP_JUMP: {
        u32 offset = read_u16_le(p);
        fprintf(out, " offset=%u target=[%04d]\n", offset, int(first_branch_target(code, len, ip)));
        break;
    }
    case OP_LOOP: {
        u32 offset = read_u16_le(p);
        fprintf(out, " offset=%u target=[%04d]\n", offset, int(first_branch_target(code, len, ip)));
        break;
    }
    case OP_JUMP_TABLE: {
        i32 min = read_i32_le(p), max = read_i32_le(p + 4);
        u32 n = p[8];
        fprintf(out, " min:%d max:%d size:%u\n", min, max, n);
        for (u32 i = 0; i < n; i++)
            fprintf(out, "        case %d: IP=%u\n", i32(u32(min) + i), u32(read_u16_le(p + 9 + 2 * i)));
        fprintf(out, "        default: IP=%u\n", u32(read_u16_le(p + 9 + 2 * n)));
        break;
    }
    case OP_CMP_JUMP_LL: {
        u32 offset = read_u16_le(p + 3);
        fprintf(out, " slot_a=%u %s slot_b=%u offset=%u target=[%04d]\n", p[0],
                compare_kind_text(p[2]), p[1], offset, int(first_branch_target(code, len, ip)));
        break;
    }
    case OP_CMP_JUMP_LC: {
        u32 offset = read_u16_le(p + 3);
        fprintf(out, " slot=%u %s %d offset=%u target=[%04d]\n", p[0], compare_kind_text(p[1]),
                int(int8_t(p[2])), offset, int(first_branch_target(code, len, ip)));
        break;
    }
    case OP_CMP_JUMP_LC32: {
        u32 offset = read_u16_le(p + 6);
        fprintf(out, " slot=%u %s %d offset=%u target=[%04d]\n", p[0], compare_kind_text(p[1]),
                read_i32_le(p + 2), offset, int(first_branch_target(code, len, ip)));
        break;
    }
    case OP_GET_LOCAL:
    case OP_SET_LOCAL:
    case OP_INC_LOCAL:
    case OP_DEC_LOCAL:
    case OP_GET_ARR_LI:
    case OP_GET_INDEX_LOCAL:
    case OP_SET_INDEX_LOCAL:
    case OP_RETURN_L:
        fprintf(out, " slot=%u\n", p[0]);
        break;
    case OP_ARITH_LC:
        fprintf(out, " dst=%u op=%s imm=%d\n", p[0], arith_op_name(p[1]), int(int8_t(p[2])));
        break;
    case OP_ARITH_LL: fprintf(out, " dst=%u op=%s src=%u\n", p[0], arith_op_name(p[1]), p[2]); break;
    case OP_ARITH_L: fprintf(out, " dst=%u op=%s\n", p[0], arith_op_name(p[1])); break;
    case OP_ARITH_IMM8: fprintf(out, " op=%s imm=%d\n", arith_op_name(p[0]), int(int8_t(p[1]))); break;
    case OP_GET_ARR_LC:
    case OP_GET_ARR_LL:
    case OP_SET_ARR_LC:
    case OP_SET_ARR_LL:
        fprintf(out, " arr=%u idx=%u\n", p[0], p[1]);
        break;
    case OP_SET_ARR_LLC:
    case OP_SET_ARR_LLL:
        fprintf(out, " arr=%u idx=%u src=%u\n", p[0], p[1], p[2]);
        break;
    case OP_ARITH_ELC:
        fprintf(out, " arr=%u idx=%u op=%s imm=%d\n", p[0], p[1], arith_op_name(p[2]), int(int8_t(p[3])));
        break;
    case OP_ARITH_ELL:
        fprintf(out, " arr=%u idx=%u op=%s src=%u\n", p[0], p[1], arith_op_name(p[2]), p[3]);
        break;
    case OP_SET_OBJ_L:
    case OP_GET_LOCAL_PROP:
        fprintf(out, " obj=%u key=%s\n", p[0], constant_text(chunk, read_u16_le(p + 1), b1, sizeof b1));
        break;
    case OP_SET_OBJ_LL:
        fprintf(out, " obj=%u key=%s src=%u\n", p[0],
                constant_text(chunk, read_u16_le(p + 1), b1, sizeof b1), p[3]);
        break;
    case OP_GET_THIS_PROP:
    case OP_SET_THIS_PROP:
        fprintf(out, " this.%s\n", constant_text(chunk, read_u16_le(p), b1, sizeof b1));
        break;
    case OP_THIS_ARITH_L:
        fprintf(out, " this.%s op=%s src=%u\n", constant_text(chunk, read_u16_le(p), b1, sizeof b1),
                arith_op_name(p[2]), p[3]);
        break;
    case OP_THIS_ARITH_C:
        fprintf(out, " this.%s op=%s imm=%d\n", constant_text(chunk, read_u16_le(p), b1, sizeof b1),
                arith_op_name(p[2]), int(int8_t(p[3])));
        break;
    case OP_LOCAL_ARR_LC:
    case OP_LOCAL_ARR_LL:
        fprintf(out, " dst=%u arr=%u idx=%u\n", p[0], p[1], p[2]);
        break;
    case OP_BUILD_OBJECT: fprintf(out, " count=%u\n", u32(read_u16_le(p))); break;
    case OP_BUILD_ARRAY: {
        u32 n = read_u16_le(p), mask = read_u16_le(p + 2);
        if (mask)
            fprintf(out, " count=%u  elem=%s\n", n, element_type_text(mask));
        else
            fprintf(out, " count=%u\n", n);
        break;
    }
    case OP_CALL:
    case OP_CALL_TYPED:
    case OP_CALL_SELF:
    case OP_TAIL_SELF:
    case OP_TAIL_CALL:
    case OP_NEW:
        fprintf(out, " argc=%u\n", p[0]);
        break;
    case OP_FN_CAPTURE: {
        u32 k = read_u16_le(p), n = p[2];
        fprintf(out, " fn=%u captures=%u\n", k, n);
        for (u32 i = 0; i < n; i++)
            fprintf(out, "       [%u] name_const=%u slot=%u\n", i, u32(read_u16_le(p + 3 + 3 * i)),
                    p[5 + 3 * i]);
        break;
    }
    case OP_INVOKE:
    case OP_THIS_INVOKE: {
        u32 k = read_u16_le(p);
        fprintf(out, " [const %u] argc=%u ", k, p[2]);
        if (o.show_constants) print_constant_value(out, chunk, k);
        fputc('\n', out);
        break;
    }
    case OP_INVOKE_INSTANCE: {
        u32 k = read_u16_le(p);
        fprintf(out, " [const %u] argc=%u slot=%u ", k, p[2], u32(read_u16_le(p + 3)));
        if (o.show_constants) print_constant_value(out, chunk, k);
        fputc('\n', out);
        break;
    }
    case OP_PUSH_BUILTIN:
    case OP_CALL0_BUILTIN:
    case OP_CALL1_BUILTIN:
    case OP_CALL2_BUILTIN:
    case OP_CALL3_BUILTIN:
    case OP_CALL4_BUILTIN:
    case OP_CALL5_BUILTIN:
        fprintf(out, " mod:%d fn:%d -> %s\n", p[0], p[1], builtin_ref_name(p[0], p[1]));
        break;
    case OP_TRY_BEGIN:
        fprintf(out, " catch=%u catch-slot=%u finally=%u\n", u32(read_u16_le(p)), p[2],
                u32(read_u16_le(p + 3)));
        break;
    case OP_TRY_LEAVE:
        fprintf(out, " kind=%u levels=%u target=%u\n", p[0], p[1], u32(read_u16_le(p + 2)));
        break;
    case OP_FOREACH:
        fprintf(out, " slot1=%u slot2=%u iterable=%u index=%u end=%u\n", p[0], p[1], p[2], p[3],
                u32(read_u16_le(p + 4)));
        break;
    case OP_ITER_BEGIN:
        fprintf(out, " slot=%u end-slot=%u exit=%u\n", p[0], p[1], u32(read_u16_le(p + 2)));
        break;
    case OP_ITER_NEXT:
        fprintf(out, " slot=%u end-slot=%u body=%u\n", p[0], p[1], u32(read_u16_le(p + 2)));
        break;
    case OP_EXPORT: {
        u32 name = read_u16_le(p), alias = read_u16_le(p + 2);
        fprintf(out, " name=[%u] ", name);
        print_constant_value(out, chunk, name);
        fprintf(out, " as alias=[%u] type=0x%X ", alias, read_u32_le(p + 4));
        print_constant_value(out, chunk, alias);
        fputc('\n', out);
        break;
    }
    case OP_LINE: fprintf(out, " line=%u\n", u32(read_u16_le(p))); break;
    case OP_FUNCNAME:
    case OP_FILENAME: {
        u32 k = read_u16_le(p);
        if (k < chunk->constant_count && is_string(chunk->constants[k]))
            fprintf(out, "\"%s\"\n", string_chars(chunk->constants[k]));
        else
            fprintf(out, "[const %u]\n", k);
        break;
    }
    case OP_BREAKPOINT: fprintf(out, " code=%u\n", u32(read_u16_le(p))); break;
    case OP_GET_BLK_LC:
    case OP_GET_BLK_LL:
    case OP_SET_BLK_LC:
    case OP_SET_BLK_LL:
        fprintf(out, " blk=%u idx=%u\n", p[0], p[1]);
        break;
    case OP_SET_BLK_LLC:
    case OP_SET_BLK_LLL:
        fprintf(out, " blk=%u idx=%u src=%u\n", p[0], p[1], p[2]);
        break;
    case OP_LOCAL_BLK_LC:
    case OP_LOCAL_BLK_LL:
        fprintf(out, " dst=%u blk=%u idx=%u\n", p[0], p[1], p[2]);
        break;
    case OP_ARITH_FMA_LLL: fprintf(out, " L%u = L%u * L%u + L%u\n", p[0], p[1], p[2], p[3]); break;
    case OP_INVOKE_GLOBAL:
        fprintf(out, " %s.%s argc=%u\n", constant_text(chunk, read_u16_le(p), b1, sizeof b1),
                constant_text(chunk, read_u16_le(p + 2), b2, sizeof b2), p[4]);
        break;
    case OP_GET_THIS_SLOT:
    case OP_SET_THIS_SLOT:
    case OP_GET_THIS_CONST:
        fprintf(out, " idx=%u\n", u32(read_u16_le(p)));
        break;
    case OP_THIS_ARITH_SLOT_L:
        fprintf(out, " slot=%u op=%s src=%u\n", u32(read_u16_le(p)), arith_op_name(p[2]), p[3]);
        break;
    case OP_THIS_ARITH_SLOT_C:
        fprintf(out, " slot=%u op=%s imm=%d\n", u32(read_u16_le(p)), arith_op_name(p[2]),
                int(int8_t(p[3])));
        break;
    case OP_THIS_INVOKE_SLOT: fprintf(out, " member=%u argc=%u\n", u32(read_u16_le(p)), p[2]); break;
    case OP_GET_THIS_ARR_L:
        fprintf(out, " this.%s[local %u]\n", constant_text(chunk, read_u16_le(p), b1, sizeof b1), p[2]);
        break;
    case OP_GET_THIS_ARR_SLOT_L: fprintf(out, " slot=%u [local %u]\n", u32(read_u16_le(p)), p[2]); break;
    case OP_SUPER_INVOKE:
        fprintf(out, " super.%s argc=%u\n", constant_text(chunk, read_u16_le(p), b1, sizeof b1), p[2]);
        break;
    case OP_CALL_GLOBAL:
        fprintf(out, " %s(argc=%u)\n", constant_text(chunk, read_u16_le(p), b1, sizeof b1), p[2]);
        break;
    case OP_CONCAT_N: fprintf(out, " n=%u\n", p[0]); break;
    default: fputc('\n', out); break;
    }
    return next;
}

void disassemble_function(Chunk* chunk, i32 limit, FILE* out, const DisasmOptions* options) {
    if (!chunk) return;
    u32 end = chunk->code ? chunk->code_length : 0;
    if (limit >= 0 && u32(limit) < end) end = u32(limit);
    for (u32 ip = 0; ip < end;) {
        u32 next = disassemble_instruction(chunk, ip, out, options);
        if (next <= ip) break;
        ip = next;
    }
}

void disassemble_chunk(Chunk* chunk) {
    if (!chunk) return;
    FILE* out = stdout;
    fputs("\n Chunk flags: ", out);
    bool has_ir = chunk->jit_ir && chunk->jit_ir_length > 0;
    if (chunk->debug_names) fputs("[DEBUG] ", out);
    if (has_ir) fputs("[JIT-IR] ", out);
    if (!chunk->debug_names && !has_ir) fputs("[none]", out);
    fputc('\n', out);
    fprintf(out, "\n Constants (%d):\n", int(chunk->constant_count));
    for (u32 i = 0; i < chunk->constant_count; i++) {
        fprintf(out, "  [%03d] ", int(i));
        fprint_value(out, chunk->constants[i]);
        fputc('\n', out);
    }
    fprintf(out, "\n Bytecode (%d bytes):\n", int(chunk->code_length));
    const DisasmOptions options = {1, 1, 0};
    disassemble_function(chunk, -1, out, &options);
}

u32 frame_current_instruction(const CallFrame* frame) {
    if (frame == nullptr || frame->chunk == nullptr || frame->chunk->code == nullptr) return 0;
    const Chunk* chunk = frame->chunk;
    const u32 ip = frame->ip;
    const u32 n = chunk->code_length;
    if (ip == 0 || n == 0) return 0;
    const u32 end = ip < n ? ip : n;
    u32 last_start = 0, last_instruction = 0;
    bool instruction_seen = false;
    for (u32 at = 0; at < end;) {
        const u32 size = instruction_length(chunk->code, n, at);
        if (size == 0) return ip;
        const u8 op = chunk->code[at];
        last_start = at;
        if (op != OP_LINE && op != OP_FUNCNAME && op != OP_FILENAME) {
            last_instruction = at;
            instruction_seen = true;
        }
        at += size;
    }
    return instruction_seen ? last_instruction : last_start;
}

void disassemble_window(Chunk* chunk, i32 ip, u32 count) {
    if (!chunk || !chunk->code || chunk->code_length == 0 || count < 1) return;
    const u32 len = chunk->code_length;
    u32 half = count < 2 ? 1 : count / 2;
    const u32 window = half < 64 ? half : 64;
    const u32 target = ip < 0 ? 0 : (u32(ip) > len ? len : u32(ip));

    // The starts of the last `window` instructions before the target.
    u32 ring[64];
    u32 remembered = 0, oldest = 0;
    u32 pos = 0;
    bool stopped = false;
    while (pos < target) {
        ring[(oldest + remembered) % 64] = pos;
        if (remembered < window)
            remembered++;
        else
            oldest = (oldest + 1) % 64;
        u32 size = instruction_length(chunk->code, len, pos);
        if (size == 0 || u64(pos) + size > len) {
            stopped = true;
            break;
        }
        pos += size;
    }
    u32 start = (stopped || remembered == 0) ? target : ring[oldest];

    const DisasmOptions options = {1, 0, 0};
    u32 from_target = 0;
    for (u32 at = start; at < len && from_target < window;) {
        fputs(at == target ? ">> " : "   ", stdout);
        u32 next = disassemble_instruction(chunk, at, stdout, &options);
        if (at >= target) from_target++;
        if (next <= at) break;
        at = next;
    }
}

}  // namespace tarvik
