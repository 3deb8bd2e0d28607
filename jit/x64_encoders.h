// The machine-code buffer of one compilation and the x86-64 instruction encoders the code
// generator writes through. Each encoder appends the bytes of one instruction (or of a short
// fixed sequence) to a CodeBuffer; none keeps state of its own.
//
// Register numbers are the processor's: 0 rax, 1 rcx, 2 rdx, 3 rbx, 4 rsp, 5 rbp, 6 rsi,
// 7 rdi, 8..15 r8..r15; XMM registers 0..15 likewise. Instructions are 64-bit unless a name
// says otherwise. A REX prefix is emitted only where the encoding needs one, and immediates
// and displacements take their shortest form.
#pragma once

#include "runtime/values/value.h"

namespace tarvik {

enum : u32 {
    X64_RAX = 0, X64_RCX = 1, X64_RDX = 2, X64_RBX = 3, X64_RSP = 4, X64_RBP = 5, X64_RSI = 6, X64_RDI = 7,
    X64_R8 = 8, X64_R9 = 9, X64_R10 = 10, X64_R11 = 11, X64_R12 = 12, X64_R13 = 13, X64_R14 = 14, X64_R15 = 15,
};

// Opcodes of the register-register forms of x64_alu_rr (op reg, rm).
enum : u8 {
    X64_MOV = 0x8B,
    X64_ADD = 0x03,
    X64_SUB = 0x2B,
    X64_AND = 0x23,
    X64_OR = 0x0B,
    X64_XOR = 0x33,
    X64_CMP = 0x3B,
    X64_TEST = 0x85,
};

// Opcodes of the F2-prefixed scalar double operations of x64_sse2_rr.
enum : u8 {
    X64_MOVSD = 0x10,
    X64_ADDSD = 0x58,
    X64_MULSD = 0x59,
    X64_SUBSD = 0x5C,
    X64_DIVSD = 0x5E,
};

// Condition nibbles of jcc (0F 80+cc).
enum : u8 {
    X64_CC_O = 0x0, X64_CC_NO = 0x1, X64_CC_B = 0x2, X64_CC_AE = 0x3, X64_CC_E = 0x4, X64_CC_NE = 0x5,
    X64_CC_BE = 0x6, X64_CC_A = 0x7, X64_CC_S = 0x8, X64_CC_NS = 0x9, X64_CC_P = 0xA, X64_CC_NP = 0xB,
    X64_CC_L = 0xC, X64_CC_GE = 0xD, X64_CC_LE = 0xE, X64_CC_G = 0xF,
};

// The growable machine code of one compilation. While ok is 1 every append has succeeded; a
// full buffer doubles its capacity, and when that fails ok becomes 0, the bytes written so
// far stay, and every later append and patch does nothing. A buffer that is not ok at the end
// of a compilation is not installed.
struct CodeBuffer {
    u8* bytes;
    u32 length;
    u32 capacity;
    u8 ok;
};

// The initial capacity for IR of ir_length bytes: 512 below 8 bytes of IR, else 16 bytes per
// IR byte.
u32 code_buffer_initial_capacity(u32 ir_length);
// Allocates the buffer with that capacity; false (and ok 0) when the allocation fails.
bool code_buffer_init(CodeBuffer* buffer, u32 ir_length);
// Frees the bytes and empties the buffer.
void code_buffer_free(CodeBuffer* buffer);

// ---- Basic appenders ------------------------------------------------------------------------

// The byte (and the words) appended, growing the buffer when full (out of line); nothing once
// the buffer is not ok.
void code_emit_byte_growing(CodeBuffer* buffer, u8 b);
inline void code_emit_byte(CodeBuffer* buffer, u8 b) {
    if (buffer->length < buffer->capacity && buffer->ok) {
        buffer->bytes[buffer->length++] = b;
        return;
    }
    code_emit_byte_growing(buffer, b);
}
inline void code_emit_u32(CodeBuffer* buffer, u32 v) {  // little-endian
    if (buffer->capacity - buffer->length >= 4 && buffer->length <= buffer->capacity && buffer->ok) {
        for (int i = 0; i < 4; i++) buffer->bytes[buffer->length++] = u8(v >> (8 * i));
        return;
    }
    for (int i = 0; i < 4; i++) code_emit_byte(buffer, u8(v >> (8 * i)));
}
inline void code_emit_u64(CodeBuffer* buffer, u64 v) {  // little-endian
    code_emit_u32(buffer, u32(v));
    code_emit_u32(buffer, u32(v >> 32));
}
// ModRM (and SIB) and displacement for [base + disp] with `reg` in the ModRM reg field: no
// displacement when disp is 0 and base is not rbp or r13, one byte for -128..127, else four.
void x64_mem_operand(CodeBuffer* buffer, u32 reg, u32 base, i32 disp);
// Writes target - (field + 4) into the four bytes at `field` (a rel32 field emitted earlier);
// nothing when the field lies past the written bytes or the buffer is not ok.
void code_patch_rel32(CodeBuffer* buffer, u32 field, u32 target);

// ---- Register and memory moves --------------------------------------------------------------

void x64_alu_rr(CodeBuffer* buffer, u8 opcode, u32 reg, u32 rm);  // op reg, rm
void x64_load64(CodeBuffer* buffer, u32 dst, u32 base, i32 disp);   // mov dst, [base + disp]
void x64_store64(CodeBuffer* buffer, u32 src, u32 base, i32 disp);  // mov [base + disp], src
void x64_load32(CodeBuffer* buffer, u32 dst, u32 base, i32 disp);   // mov dst32, [base + disp]
void x64_store32(CodeBuffer* buffer, u32 base);                     // mov [base], eax
void x64_lea(CodeBuffer* buffer, u32 dst, u32 base, i32 disp);      // lea dst, [base + disp]
void x64_load64_index8(CodeBuffer* buffer, u32 dst, u32 index);     // mov dst, [rax + index*8]
void x64_store_rax_index8(CodeBuffer* buffer, u32 index);           // mov [r11 + index*8], rax
void x64_movzx8_load(CodeBuffer* buffer, u32 dst, i32 disp);        // movzx dst, byte [r11 + disp]
void x64_movzx8_index(CodeBuffer* buffer, u32 dst, u32 index);      // movzx dst, byte [r11 + index]
void x64_store8(CodeBuffer* buffer, u32 src, i32 disp);             // mov byte [r11 + disp], src8
void x64_store8_index(CodeBuffer* buffer, u32 src, u32 index);      // mov byte [r11 + index], src8
// The shortest load of a constant: xor dst32, dst32 for 0 (this changes the flags: never
// between a compare and its jump), mov dst32, imm32 for 1..0x7FFFFFFF, else mov dst, imm64.
void x64_mov_imm64(CodeBuffer* buffer, u32 dst, u64 value);

// ---- Integer arithmetic ---------------------------------------------------------------------

void x64_add_imm8(CodeBuffer* buffer, u32 reg, i8 imm);  // add reg, imm8
void x64_or_imm8(CodeBuffer* buffer, u32 reg, i8 imm);   // or reg, imm8 (sets a Value tag)
// sub reg, imm: the imm8 form for imm <= 127, else imm32. Called with positive sizes only.
void x64_sub_imm(CodeBuffer* buffer, u32 reg, i32 imm);
// 48 81 C0+rm imm32: add rm, imm32 with rm below 8 (4: add rsp, imm32; 2: add rdx, imm32).
void x64_alu_imm32(CodeBuffer* buffer, u32 rm, u32 imm32);
void x64_cmp_rdx_depth(CodeBuffer* buffer);                // cmp rdx, 4000
void x64_shl_imm(CodeBuffer* buffer, u32 reg, u8 imm);     // shl reg, imm8 (tags an integer)
void x64_sar_imm(CodeBuffer* buffer, u32 reg, u8 imm);     // sar reg, imm8 (untags an integer)
void x64_imul_rr(CodeBuffer* buffer, u32 dst, u32 src);    // imul dst, src
void x64_imul_r11(CodeBuffer* buffer);                     // imul r11: rdx:rax = rax * r11
void x64_neg(CodeBuffer* buffer, u32 reg);                 // neg reg
void x64_cqo(CodeBuffer* buffer);                          // cqo
void x64_idiv(CodeBuffer* buffer, u32 reg);                // idiv reg
// cmp reg, imm8 (sign-extended to 64 bits).
void x64_cmp_imm8(CodeBuffer* buffer, u32 reg, i8 imm);

// ---- Floating point (scalar double) ---------------------------------------------------------

void x64_sse2_rr(CodeBuffer* buffer, u8 opcode, u32 dst, u32 src);  // F2 op dst, src
// movsd xmm, [base + disp] and back; base is rax, rdx or rbp (below 8: no REX.B).
void x64_movsd_load(CodeBuffer* buffer, u32 xmm, u32 base, i32 disp);
void x64_movsd_store(CodeBuffer* buffer, u32 xmm, u32 base, i32 disp);
void x64_movsd_load_index8(CodeBuffer* buffer, u32 xmm, u32 index);   // movsd xmm, [rax + index*8]
void x64_movsd_store_index8(CodeBuffer* buffer, u32 xmm, u32 index);  // movsd [rdx + index*8], xmm
void x64_movq_xmm_r11(CodeBuffer* buffer, u32 xmm);                   // movq xmm, r11
void x64_cvtsi2sd(CodeBuffer* buffer, u32 xmm, u32 reg);              // cvtsi2sd xmm, reg
void x64_cvttsd2si(CodeBuffer* buffer, u32 reg, u32 xmm);             // cvttsd2si reg, xmm
void x64_ucomisd(CodeBuffer* buffer, u32 a, u32 b);                   // ucomisd a, b
void x64_xorpd_xmm2(CodeBuffer* buffer);                              // xorpd xmm2, xmm2

// SSE forms with any prefix (0xF2 scalar double, 0x66 packed double, 0: none) and any
// registers: prefix [REX] 0F opcode ModRM.
void x64_sse_rr(CodeBuffer* buffer, u8 prefix, u8 opcode, u32 dst, u32 src);          // op dst, src
// movaps dst, src: the register copy of a double (the whole register, so the copy depends on
// the source alone, unlike movsd's merge).
inline void x64_movaps(CodeBuffer* buffer, u32 dst, u32 src) { x64_sse_rr(buffer, 0, 0x28, dst, src); }
void x64_sse_mem(CodeBuffer* buffer, u8 prefix, u8 opcode, u32 xmm, u32 base, i32 disp);  // op xmm, [base + disp]
// op xmm, [rip + disp32] with a zero displacement to patch later; the offset of the disp32
// field, which ends the instruction.
u32 x64_sse_rip(CodeBuffer* buffer, u8 prefix, u8 opcode, u32 xmm);
// lea reg, [rip + disp32] likewise.
u32 x64_lea_rip(CodeBuffer* buffer, u32 reg);
// The group-1 operation `ext` (0 add, 1 or, 4 and, 5 sub, 6 xor, 7 cmp) of reg with a
// sign-extended immediate: the imm8 form when it fits, else imm32.
void x64_group1_imm(CodeBuffer* buffer, u32 ext, u32 reg, i32 imm);
// imul dst, src, imm (imm8 form when it fits, else imm32).
void x64_imul_imm(CodeBuffer* buffer, u32 dst, u32 src, i32 imm);
// mov byte [base + disp], imm8; cmp byte [base + disp], imm8.
void x64_mov_mem8_imm8(CodeBuffer* buffer, u32 base, i32 disp, u8 imm);
void x64_cmp_mem8_imm8(CodeBuffer* buffer, u32 base, i32 disp, u8 imm);
// inc / dec qword [base + disp].
void x64_inc_mem64(CodeBuffer* buffer, u32 base, i32 disp);
void x64_dec_mem64(CodeBuffer* buffer, u32 base, i32 disp);
// cmp qword [base + disp], imm32 (sign-extended).
void x64_cmp_mem64_imm32(CodeBuffer* buffer, u32 base, i32 disp, i32 imm);
// cmp dword [base + disp], imm32.
void x64_cmp_mem32_imm32(CodeBuffer* buffer, u32 base, i32 disp, u32 imm);
// test byte [base + disp], imm8.
void x64_test_mem8_imm8(CodeBuffer* buffer, u32 base, i32 disp, u8 imm);

// ---- Control flow ---------------------------------------------------------------------------

// jmp rel32 / jcc rel32 with a zero displacement to patch later; the offset of the rel32 field.
u32 x64_jmp_rel32(CodeBuffer* buffer);
u32 x64_jcc_rel32(CodeBuffer* buffer, u8 cc);
// jmp / jcc to a known target: rel = target - (offset after the instruction).
void x64_jmp_to(CodeBuffer* buffer, i32 rel);
void x64_jcc_to(CodeBuffer* buffer, u8 cc, i32 rel);
void x64_call_r11(CodeBuffer* buffer);  // call r11
// A call out of generated code: sub rsp, 32; mov r11, target; call r11; add rsp, 32 (the
// 32-byte home area of the callee). rsp must be 16-byte aligned before the sequence.
void x64_call_absolute(CodeBuffer* buffer, u64 target);

}  // namespace tarvik
