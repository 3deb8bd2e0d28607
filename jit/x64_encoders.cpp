#include "jit/x64_encoders.h"

#include <cstdlib>

namespace tarvik {

namespace {

constexpr u32 SMALL_IR_INITIAL_CAPACITY = 512;
constexpr u32 CODE_BYTES_PER_IR_BYTE = 16;

inline bool high(u32 reg) { return reg >= 8; }

// REX.W with R for the ModRM reg register and B for the rm or base register.
inline u8 rex_w(u32 reg, u32 rm) { return u8(0x48 | (high(reg) ? 4 : 0) | (high(rm) ? 1 : 0)); }

inline u8 modrm_rr(u32 reg, u32 rm) { return u8(0xC0 + (reg & 7) * 8 + (rm & 7)); }

// Doubles the capacity; false (ok cleared) when it cannot.
bool grow(CodeBuffer* buffer) {
    if (buffer->capacity > 0x7FFFFFFFu) {
        buffer->ok = 0;
        return false;
    }
    const u32 capacity = buffer->capacity ? buffer->capacity * 2 : SMALL_IR_INITIAL_CAPACITY;
    u8* bytes = static_cast<u8*>(realloc(buffer->bytes, capacity));
    if (bytes == nullptr) {
        buffer->ok = 0;
        return false;
    }
    buffer->bytes = bytes;
    buffer->capacity = capacity;
    return true;
}

}  // namespace

u32 code_buffer_initial_capacity(u32 ir_length) {
    if (ir_length < 8) return SMALL_IR_INITIAL_CAPACITY;
    // The IR of a compiled function is at most a few kilobytes; a length whose product would
    // not fit asks for the largest capacity instead and fails to allocate honestly.
    return ir_length > 0xFFFFFFFFu / CODE_BYTES_PER_IR_BYTE ? 0xFFFFFFF0u : ir_length * CODE_BYTES_PER_IR_BYTE;
}

bool code_buffer_init(CodeBuffer* buffer, u32 ir_length) {
    const u32 capacity = code_buffer_initial_capacity(ir_length);
    buffer->bytes = static_cast<u8*>(malloc(capacity));
    buffer->length = 0;
    buffer->capacity = buffer->bytes ? capacity : 0;
    buffer->ok = buffer->bytes ? 1 : 0;
    return buffer->ok != 0;
}

void code_buffer_free(CodeBuffer* buffer) {
    free(buffer->bytes);
    *buffer = CodeBuffer{nullptr, 0, 0, 0};
}

// ---- Basic appenders ------------------------------------------------------------------------

void code_emit_byte_growing(CodeBuffer* buffer, u8 b) {
    if (!buffer->ok) return;
    if (buffer->length >= buffer->capacity && !grow(buffer)) return;
    buffer->bytes[buffer->length++] = b;
}

void x64_mem_operand(CodeBuffer* buffer, u32 reg, u32 base, i32 disp) {
    u32 mod;
    if (disp == 0 && (base & 7) != 5) {
        mod = 0;  // rbp and r13 as base always take a displacement
    } else if (disp == i32(i8(disp))) {
        mod = 1;
    } else {
        mod = 2;
    }
    if ((base & 7) == 4) {
        // rsp and r12 as base need a SIB byte: no index, that base.
        code_emit_byte(buffer, u8(mod * 64 + (reg & 7) * 8 + 4));
        code_emit_byte(buffer, 0x24);
    } else {
        code_emit_byte(buffer, u8(mod * 64 + (reg & 7) * 8 + (base & 7)));
    }
    if (mod == 1) code_emit_byte(buffer, u8(disp));
    if (mod == 2) code_emit_u32(buffer, u32(disp));
}

void code_patch_rel32(CodeBuffer* buffer, u32 field, u32 target) {
    if (!buffer->ok || u64(field) + 4 > buffer->length) return;
    const u32 rel = target - (field + 4);
    for (int i = 0; i < 4; i++) buffer->bytes[field + i] = u8(rel >> (8 * i));
}

// ---- Register and memory moves --------------------------------------------------------------

void x64_alu_rr(CodeBuffer* buffer, u8 opcode, u32 reg, u32 rm) {
    code_emit_byte(buffer, rex_w(reg, rm));
    code_emit_byte(buffer, opcode);
    code_emit_byte(buffer, modrm_rr(reg, rm));
}

void x64_load64(CodeBuffer* buffer, u32 dst, u32 base, i32 disp) {
    code_emit_byte(buffer, rex_w(dst, base));
    code_emit_byte(buffer, 0x8B);
    x64_mem_operand(buffer, dst, base, disp);
}

void x64_store64(CodeBuffer* buffer, u32 src, u32 base, i32 disp) {
    code_emit_byte(buffer, rex_w(src, base));
    code_emit_byte(buffer, 0x89);
    x64_mem_operand(buffer, src, base, disp);
}

void x64_load32(CodeBuffer* buffer, u32 dst, u32 base, i32 disp) {
    if (high(dst) || high(base)) code_emit_byte(buffer, u8(0x40 | (high(dst) ? 4 : 0) | (high(base) ? 1 : 0)));
    code_emit_byte(buffer, 0x8B);
    x64_mem_operand(buffer, dst, base, disp);
}

void x64_store32(CodeBuffer* buffer, u32 base) {
    if (high(base)) code_emit_byte(buffer, 0x41);
    code_emit_byte(buffer, 0x89);
    x64_mem_operand(buffer, X64_RAX, base, 0);
}

void x64_lea(CodeBuffer* buffer, u32 dst, u32 base, i32 disp) {
    code_emit_byte(buffer, rex_w(dst, base));
    code_emit_byte(buffer, 0x8D);
    x64_mem_operand(buffer, dst, base, disp);
}

void x64_load64_index8(CodeBuffer* buffer, u32 dst, u32 index) {
    code_emit_byte(buffer, u8(0x48 | (high(dst) ? 4 : 0) | (high(index) ? 2 : 0)));
    code_emit_byte(buffer, 0x8B);
    code_emit_byte(buffer, u8(0x04 + (dst & 7) * 8));
    code_emit_byte(buffer, u8(0xC0 + (index & 7) * 8));  // scale 8, base rax
}

void x64_store_rax_index8(CodeBuffer* buffer, u32 index) {
    code_emit_byte(buffer, high(index) ? 0x4B : 0x49);
    code_emit_byte(buffer, 0x89);
    code_emit_byte(buffer, 0x04);
    code_emit_byte(buffer, u8(0xC3 + (index & 7) * 8));  // scale 8, base r11
}

void x64_movzx8_load(CodeBuffer* buffer, u32 dst, i32 disp) {
    code_emit_byte(buffer, high(dst) ? 0x4D : 0x49);
    code_emit_byte(buffer, 0x0F);
    code_emit_byte(buffer, 0xB6);
    x64_mem_operand(buffer, dst, X64_R11, disp);
}

void x64_movzx8_index(CodeBuffer* buffer, u32 dst, u32 index) {
    code_emit_byte(buffer, u8(0x49 | (high(dst) ? 4 : 0) | (high(index) ? 2 : 0)));
    code_emit_byte(buffer, 0x0F);
    code_emit_byte(buffer, 0xB6);
    code_emit_byte(buffer, u8(0x04 + (dst & 7) * 8));
    code_emit_byte(buffer, u8(0x03 + (index & 7) * 8));  // scale 1, base r11
}

void x64_store8(CodeBuffer* buffer, u32 src, i32 disp) {
    code_emit_byte(buffer, high(src) ? 0x45 : 0x41);
    code_emit_byte(buffer, 0x88);
    x64_mem_operand(buffer, src, X64_R11, disp);
}

void x64_store8_index(CodeBuffer* buffer, u32 src, u32 index) {
    code_emit_byte(buffer, u8(0x41 | (high(src) ? 4 : 0) | (high(index) ? 2 : 0)));
    code_emit_byte(buffer, 0x88);
    code_emit_byte(buffer, u8(0x04 + (src & 7) * 8));
    code_emit_byte(buffer, u8(0x03 + (index & 7) * 8));
}

void x64_mov_imm64(CodeBuffer* buffer, u32 dst, u64 value) {
    if (value == 0) {
        if (high(dst)) code_emit_byte(buffer, 0x45);
        code_emit_byte(buffer, 0x33);
        code_emit_byte(buffer, u8(0xC0 + (dst & 7) * 9));
    } else if (value <= 0x7FFFFFFF) {
        if (high(dst)) code_emit_byte(buffer, 0x41);
        code_emit_byte(buffer, u8(0xB8 + (dst & 7)));
        code_emit_u32(buffer, u32(value));
    } else {
        code_emit_byte(buffer, rex_w(0, dst));
        code_emit_byte(buffer, u8(0xB8 + (dst & 7)));
        code_emit_u64(buffer, value);
    }
}

// ---- Integer arithmetic ---------------------------------------------------------------------

namespace {

// REX.W(B), opcode, ModRM with mod 3 and the given /digit, then an 8-bit immediate.
void group_imm8(CodeBuffer* buffer, u8 opcode, u8 modrm_base, u32 reg, u8 imm) {
    code_emit_byte(buffer, rex_w(0, reg));
    code_emit_byte(buffer, opcode);
    code_emit_byte(buffer, u8(modrm_base + (reg & 7)));
    code_emit_byte(buffer, imm);
}

// REX.W(B), F7 /digit on a register.
void group_f7(CodeBuffer* buffer, u8 modrm_base, u32 reg) {
    code_emit_byte(buffer, rex_w(0, reg));
    code_emit_byte(buffer, 0xF7);
    code_emit_byte(buffer, u8(modrm_base + (reg & 7)));
}

}  // namespace

void x64_add_imm8(CodeBuffer* buffer, u32 reg, i8 imm) { group_imm8(buffer, 0x83, 0xC0, reg, u8(imm)); }

void x64_or_imm8(CodeBuffer* buffer, u32 reg, i8 imm) { group_imm8(buffer, 0x83, 0xC8, reg, u8(imm)); }

void x64_sub_imm(CodeBuffer* buffer, u32 reg, i32 imm) {
    if (imm >= -128 && imm <= 127) {
        group_imm8(buffer, 0x83, 0xE8, reg, u8(imm));
        return;
    }
    code_emit_byte(buffer, rex_w(0, reg));
    code_emit_byte(buffer, 0x81);
    code_emit_byte(buffer, u8(0xE8 + (reg & 7)));
    code_emit_u32(buffer, u32(imm));
}

void x64_alu_imm32(CodeBuffer* buffer, u32 rm, u32 imm32) {
    code_emit_byte(buffer, 0x48);
    code_emit_byte(buffer, 0x81);
    code_emit_byte(buffer, u8(0xC0 + (rm & 7)));
    code_emit_u32(buffer, imm32);
}

void x64_cmp_rdx_depth(CodeBuffer* buffer) {
    code_emit_byte(buffer, 0x48);
    code_emit_byte(buffer, 0x81);
    code_emit_byte(buffer, 0xFA);
    code_emit_u32(buffer, 4000);
}

void x64_shl_imm(CodeBuffer* buffer, u32 reg, u8 imm) { group_imm8(buffer, 0xC1, 0xE0, reg, imm); }

void x64_sar_imm(CodeBuffer* buffer, u32 reg, u8 imm) { group_imm8(buffer, 0xC1, 0xF8, reg, imm); }

void x64_imul_rr(CodeBuffer* buffer, u32 dst, u32 src) {
    code_emit_byte(buffer, rex_w(dst, src));
    code_emit_byte(buffer, 0x0F);
    code_emit_byte(buffer, 0xAF);
    code_emit_byte(buffer, modrm_rr(dst, src));
}

void x64_imul_r11(CodeBuffer* buffer) {
    code_emit_byte(buffer, 0x49);
    code_emit_byte(buffer, 0xF7);
    code_emit_byte(buffer, 0xEB);
}

void x64_neg(CodeBuffer* buffer, u32 reg) { group_f7(buffer, 0xD8, reg); }

void x64_cqo(CodeBuffer* buffer) {
    code_emit_byte(buffer, 0x48);
    code_emit_byte(buffer, 0x99);
}

void x64_idiv(CodeBuffer* buffer, u32 reg) { group_f7(buffer, 0xF8, reg); }

void x64_cmp_imm8(CodeBuffer* buffer, u32 reg, i8 imm) { group_imm8(buffer, 0x83, 0xF8, reg, u8(imm)); }

// ---- Floating point -------------------------------------------------------------------------

namespace {

// The optional REX of the SSE forms: 0x40 plus R and B, only when one of them is needed.
void optional_rex(CodeBuffer* buffer, u32 reg, u32 rm) {
    if (high(reg) || high(rm)) code_emit_byte(buffer, u8(0x40 | (high(reg) ? 4 : 0) | (high(rm) ? 1 : 0)));
}

void movsd_memory(CodeBuffer* buffer, u8 opcode, u32 xmm, u32 base, i32 disp) {
    code_emit_byte(buffer, 0xF2);
    if (high(xmm)) code_emit_byte(buffer, 0x44);
    code_emit_byte(buffer, 0x0F);
    code_emit_byte(buffer, opcode);
    x64_mem_operand(buffer, xmm, base, disp);
}

void movsd_indexed(CodeBuffer* buffer, u8 opcode, u8 sib_base, u32 xmm, u32 index) {
    code_emit_byte(buffer, 0xF2);
    if (high(xmm) || high(index)) code_emit_byte(buffer, u8(0x40 | (high(xmm) ? 4 : 0) | (high(index) ? 2 : 0)));
    code_emit_byte(buffer, 0x0F);
    code_emit_byte(buffer, opcode);
    code_emit_byte(buffer, u8(0x04 + (xmm & 7) * 8));
    code_emit_byte(buffer, u8(sib_base + (index & 7) * 8));
}

}  // namespace

void x64_sse2_rr(CodeBuffer* buffer, u8 opcode, u32 dst, u32 src) {
    code_emit_byte(buffer, 0xF2);
    optional_rex(buffer, dst, src);
    code_emit_byte(buffer, 0x0F);
    code_emit_byte(buffer, opcode);
    code_emit_byte(buffer, modrm_rr(dst, src));
}

void x64_movsd_load(CodeBuffer* buffer, u32 xmm, u32 base, i32 disp) { movsd_memory(buffer, 0x10, xmm, base, disp); }

void x64_movsd_store(CodeBuffer* buffer, u32 xmm, u32 base, i32 disp) { movsd_memory(buffer, 0x11, xmm, base, disp); }

void x64_movsd_load_index8(CodeBuffer* buffer, u32 xmm, u32 index) { movsd_indexed(buffer, 0x10, 0xC0, xmm, index); }

void x64_movsd_store_index8(CodeBuffer* buffer, u32 xmm, u32 index) { movsd_indexed(buffer, 0x11, 0xC2, xmm, index); }

void x64_movq_xmm_r11(CodeBuffer* buffer, u32 xmm) {
    code_emit_byte(buffer, 0x66);
    code_emit_byte(buffer, high(xmm) ? 0x4D : 0x49);
    code_emit_byte(buffer, 0x0F);
    code_emit_byte(buffer, 0x6E);
    code_emit_byte(buffer, u8(0xC3 + (xmm & 7) * 8));
}

void x64_cvtsi2sd(CodeBuffer* buffer, u32 xmm, u32 reg) {
    code_emit_byte(buffer, 0xF2);
    code_emit_byte(buffer, rex_w(xmm, reg));
    code_emit_byte(buffer, 0x0F);
    code_emit_byte(buffer, 0x2A);
    code_emit_byte(buffer, modrm_rr(xmm, reg));
}

void x64_cvttsd2si(CodeBuffer* buffer, u32 reg, u32 xmm) {
    code_emit_byte(buffer, 0xF2);
    code_emit_byte(buffer, rex_w(reg, xmm));
    code_emit_byte(buffer, 0x0F);
    code_emit_byte(buffer, 0x2C);
    code_emit_byte(buffer, modrm_rr(reg, xmm));
}

void x64_ucomisd(CodeBuffer* buffer, u32 a, u32 b) {
    code_emit_byte(buffer, 0x66);
    optional_rex(buffer, a, b);
    code_emit_byte(buffer, 0x0F);
    code_emit_byte(buffer, 0x2E);
    code_emit_byte(buffer, modrm_rr(a, b));
}

void x64_xorpd_xmm2(CodeBuffer* buffer) {
    code_emit_byte(buffer, 0x66);
    code_emit_byte(buffer, 0x0F);
    code_emit_byte(buffer, 0x57);
    code_emit_byte(buffer, 0xD2);
}

// ---- Control flow ---------------------------------------------------------------------------

u32 x64_jmp_rel32(CodeBuffer* buffer) {
    code_emit_byte(buffer, 0xE9);
    const u32 field = buffer->length;
    code_emit_u32(buffer, 0);
    return field;
}

u32 x64_jcc_rel32(CodeBuffer* buffer, u8 cc) {
    code_emit_byte(buffer, 0x0F);
    code_emit_byte(buffer, u8(0x80 + (cc & 0xF)));
    const u32 field = buffer->length;
    code_emit_u32(buffer, 0);
    return field;
}

void x64_jmp_to(CodeBuffer* buffer, i32 rel) {
    code_emit_byte(buffer, 0xE9);
    code_emit_u32(buffer, u32(rel));
}

void x64_jcc_to(CodeBuffer* buffer, u8 cc, i32 rel) {
    code_emit_byte(buffer, 0x0F);
    code_emit_byte(buffer, u8(0x80 + (cc & 0xF)));
    code_emit_u32(buffer, u32(rel));
}

void x64_call_r11(CodeBuffer* buffer) {
    code_emit_byte(buffer, 0x41);
    code_emit_byte(buffer, 0xFF);
    code_emit_byte(buffer, 0xD3);
}

void x64_call_absolute(CodeBuffer* buffer, u64 target) {
    x64_sub_imm(buffer, X64_RSP, 32);
    x64_mov_imm64(buffer, X64_R11, target);
    x64_call_r11(buffer);
    x64_alu_imm32(buffer, X64_RSP, 32);
}

// ---- SSE forms of any registers, and memory operands of any base --------------------------

namespace {

void sse_head(CodeBuffer* buffer, u8 prefix, u8 opcode, u32 reg, u32 rm) {
    if (prefix) code_emit_byte(buffer, prefix);
    optional_rex(buffer, reg, rm);
    code_emit_byte(buffer, 0x0F);
    code_emit_byte(buffer, opcode);
}

}  // namespace

void x64_sse_rr(CodeBuffer* buffer, u8 prefix, u8 opcode, u32 dst, u32 src) {
    sse_head(buffer, prefix, opcode, dst, src);
    code_emit_byte(buffer, modrm_rr(dst, src));
}

void x64_sse_mem(CodeBuffer* buffer, u8 prefix, u8 opcode, u32 xmm, u32 base, i32 disp) {
    sse_head(buffer, prefix, opcode, xmm, base);
    x64_mem_operand(buffer, xmm, base, disp);
}

u32 x64_sse_rip(CodeBuffer* buffer, u8 prefix, u8 opcode, u32 xmm) {
    sse_head(buffer, prefix, opcode, xmm, 0);
    code_emit_byte(buffer, u8((xmm & 7) * 8 + 5));  // mod 00, rm 101: [rip + disp32]
    const u32 field = buffer->length;
    code_emit_u32(buffer, 0);
    return field;
}

u32 x64_lea_rip(CodeBuffer* buffer, u32 reg) {
    code_emit_byte(buffer, rex_w(reg, 0));
    code_emit_byte(buffer, 0x8D);
    code_emit_byte(buffer, u8((reg & 7) * 8 + 5));
    const u32 field = buffer->length;
    code_emit_u32(buffer, 0);
    return field;
}

void x64_group1_imm(CodeBuffer* buffer, u32 ext, u32 reg, i32 imm) {
    code_emit_byte(buffer, rex_w(0, reg));
    const bool short_form = imm == i32(i8(imm));
    code_emit_byte(buffer, short_form ? 0x83 : 0x81);
    code_emit_byte(buffer, u8(0xC0 + ext * 8 + (reg & 7)));
    if (short_form) code_emit_byte(buffer, u8(imm));
    else code_emit_u32(buffer, u32(imm));
}

void x64_imul_imm(CodeBuffer* buffer, u32 dst, u32 src, i32 imm) {
    code_emit_byte(buffer, rex_w(dst, src));
    const bool short_form = imm == i32(i8(imm));
    code_emit_byte(buffer, short_form ? 0x6B : 0x69);
    code_emit_byte(buffer, modrm_rr(dst, src));
    if (short_form) code_emit_byte(buffer, u8(imm));
    else code_emit_u32(buffer, u32(imm));
}

// An operation on a byte in memory with an 8-bit immediate: opcode, ModRM extension `ext`.
static void mem8_imm8(CodeBuffer* buffer, u8 opcode, u32 ext, u32 base, i32 disp, u8 imm) {
    if (high(base)) code_emit_byte(buffer, 0x41);
    code_emit_byte(buffer, opcode);
    x64_mem_operand(buffer, ext, base, disp);
    code_emit_byte(buffer, imm);
}

void x64_mov_mem8_imm8(CodeBuffer* buffer, u32 base, i32 disp, u8 imm) { mem8_imm8(buffer, 0xC6, 0, base, disp, imm); }

void x64_cmp_mem8_imm8(CodeBuffer* buffer, u32 base, i32 disp, u8 imm) { mem8_imm8(buffer, 0x80, 7, base, disp, imm); }

void x64_inc_mem64(CodeBuffer* buffer, u32 base, i32 disp) {
    code_emit_byte(buffer, rex_w(0, base));
    code_emit_byte(buffer, 0xFF);
    x64_mem_operand(buffer, 0, base, disp);
}

void x64_dec_mem64(CodeBuffer* buffer, u32 base, i32 disp) {
    code_emit_byte(buffer, rex_w(0, base));
    code_emit_byte(buffer, 0xFF);
    x64_mem_operand(buffer, 1, base, disp);
}

void x64_cmp_mem64_imm32(CodeBuffer* buffer, u32 base, i32 disp, i32 imm) {
    code_emit_byte(buffer, rex_w(0, base));
    code_emit_byte(buffer, 0x81);
    x64_mem_operand(buffer, 7, base, disp);
    code_emit_u32(buffer, u32(imm));
}

void x64_cmp_mem32_imm32(CodeBuffer* buffer, u32 base, i32 disp, u32 imm) {
    if (high(base)) code_emit_byte(buffer, 0x41);
    code_emit_byte(buffer, 0x81);
    x64_mem_operand(buffer, 7, base, disp);
    code_emit_u32(buffer, imm);
}

void x64_test_mem8_imm8(CodeBuffer* buffer, u32 base, i32 disp, u8 imm) { mem8_imm8(buffer, 0xF6, 0, base, disp, imm); }

}  // namespace tarvik
