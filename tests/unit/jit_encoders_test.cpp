// The x86-64 encoders byte for byte, each case also read back by an independent disassembler
// (llvm-mc, when installed) so that the bytes are known to mean the instruction intended; the
// code buffer's growth and failure; executable memory; and the frame-aware emitters run as
// real machine code (integer operators on host and spilled registers, returns that tag or box
// their result, callee-saved registers given back).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "jit/helpers.h"
#include "jit/x64_emit.h"
#include "jit/x64_encoders.h"
#include "platform/exec_memory.h"
#include "runtime/errors/error.h"

using namespace tarvik;

namespace {

// The boxing functions the return epilogue calls.
#define RETURN_BOXES reinterpret_cast<u64>(&jit_new_float), reinterpret_cast<u64>(&jit_box_int)


std::string hex_of(const u8* p, u32 n) {
    std::string s;
    char b[4];
    for (u32 i = 0; i < n; i++) {
        snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
        s += b;
    }
    return s;
}

struct Buffer {
    CodeBuffer b;
    Buffer() { EXPECT_TRUE(code_buffer_init(&b, 0)); }
    ~Buffer() { code_buffer_free(&b); }
    std::string hex() const { return hex_of(b.bytes, b.length); }
};

// The disassembly llvm-mc gives for each byte string, instructions joined by "; " with single
// spaces and no comments; empty when llvm-mc cannot be run. One run reads them all, an int3
// between two strings marking where one ends.
std::vector<std::string> llvm_disassembly(const std::vector<std::vector<u8>>& codes) {
    std::string cmd = "printf '";
    char b[8];
    for (const std::vector<u8>& code : codes) {
        for (u8 byte : code) {
            snprintf(b, sizeof b, "0x%02x ", byte);
            cmd += b;
        }
        cmd += "0xcc ";
    }
    cmd += "' | llvm-mc --disassemble -triple=x86_64 -output-asm-variant=1 2>&1";
    std::vector<std::string> texts(1);
    FILE* f = popen(cmd.c_str(), "r");
    if (f == nullptr) return {};
    char chunk[512];
    while (fgets(chunk, sizeof chunk, f)) {
        std::string line = chunk;
        const size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        std::string clean;
        bool space = false;
        for (char c : line) {
            if (c == '\t' || c == ' ' || c == '\n') {
                space = !clean.empty();
                continue;
            }
            if (space) clean += ' ';
            space = false;
            clean += c;
        }
        if (clean.empty() || clean == ".text") continue;
        if (clean == "int3") {
            texts.emplace_back();
            continue;
        }
        std::string& out = texts.back();
        if (!out.empty()) out += "; ";
        out += clean;
    }
    pclose(f);
    texts.pop_back();  // after the last marker
    return texts;
}

bool llvm_mc_available() {
    static const bool available = system("llvm-mc --version >/dev/null 2>&1") == 0;
    return available;
}

struct EncoderCase {
    const char* name;
    std::function<void(CodeBuffer*)> emit;
    const char* bytes;  // hex, upper case, single spaces
    const char* text;   // llvm-mc's Intel-syntax reading
};

const std::vector<EncoderCase>& encoder_cases() {
    static const std::vector<EncoderCase> cases = {
        // Register-register forms of the ALU group.
        {"mov rax, rcx", [](CodeBuffer* c) { x64_alu_rr(c, X64_MOV, X64_RAX, X64_RCX); }, "48 8B C1", "mov rax, rcx"},
        {"add r12, rbx", [](CodeBuffer* c) { x64_alu_rr(c, X64_ADD, X64_R12, X64_RBX); }, "4C 03 E3", "add r12, rbx"},
        {"sub rdi, r15", [](CodeBuffer* c) { x64_alu_rr(c, X64_SUB, X64_RDI, X64_R15); }, "49 2B FF", "sub rdi, r15"},
        {"and r9, r10", [](CodeBuffer* c) { x64_alu_rr(c, X64_AND, X64_R9, X64_R10); }, "4D 23 CA", "and r9, r10"},
        {"or rsi, rdx", [](CodeBuffer* c) { x64_alu_rr(c, X64_OR, X64_RSI, X64_RDX); }, "48 0B F2", "or rsi, rdx"},
        {"xor r11, rax", [](CodeBuffer* c) { x64_alu_rr(c, X64_XOR, X64_R11, X64_RAX); }, "4C 33 D8", "xor r11, rax"},
        {"cmp rdx, r11", [](CodeBuffer* c) { x64_alu_rr(c, X64_CMP, X64_RDX, X64_R11); }, "49 3B D3", "cmp rdx, r11"},
        {"test rbx, r14", [](CodeBuffer* c) { x64_alu_rr(c, X64_TEST, X64_RBX, X64_R14); }, "49 85 DE", "test r14, rbx"},

        // Memory operands: rbp and r13 always take a displacement, rsp and r12 a SIB byte.
        {"mov rax, [rbp-8]", [](CodeBuffer* c) { x64_load64(c, X64_RAX, X64_RBP, -8); }, "48 8B 45 F8",
         "mov rax, qword ptr [rbp - 8]"},
        {"mov rax, [rbp+0]", [](CodeBuffer* c) { x64_load64(c, X64_RAX, X64_RBP, 0); }, "48 8B 45 00",
         "mov rax, qword ptr [rbp]"},
        {"mov rax, [r12+0x200]", [](CodeBuffer* c) { x64_load64(c, X64_RAX, X64_R12, 0x200); },
         "49 8B 84 24 00 02 00 00", "mov rax, qword ptr [r12 + 512]"},
        {"mov rax, [rsp]", [](CodeBuffer* c) { x64_load64(c, X64_RAX, X64_RSP, 0); }, "48 8B 04 24",
         "mov rax, qword ptr [rsp]"},
        {"mov r9, [r13]", [](CodeBuffer* c) { x64_load64(c, X64_R9, X64_R13, 0); }, "4D 8B 4D 00",
         "mov r9, qword ptr [r13]"},
        {"mov r15, [rax+127]", [](CodeBuffer* c) { x64_load64(c, X64_R15, X64_RAX, 127); }, "4C 8B 78 7F",
         "mov r15, qword ptr [rax + 127]"},
        {"mov rcx, [rdx-128]", [](CodeBuffer* c) { x64_load64(c, X64_RCX, X64_RDX, -128); }, "48 8B 4A 80",
         "mov rcx, qword ptr [rdx - 128]"},
        {"mov rcx, [rdx+128]", [](CodeBuffer* c) { x64_load64(c, X64_RCX, X64_RDX, 128); }, "48 8B 8A 80 00 00 00",
         "mov rcx, qword ptr [rdx + 128]"},
        {"mov [rbp-264], r15", [](CodeBuffer* c) { x64_store64(c, X64_R15, X64_RBP, -264); },
         "4C 89 BD F8 FE FF FF", "mov qword ptr [rbp - 264], r15"},
        {"mov [rsp+40], r11", [](CodeBuffer* c) { x64_store64(c, X64_R11, X64_RSP, 40); }, "4C 89 5C 24 28",
         "mov qword ptr [rsp + 40], r11"},
        {"mov r8d, [rax+12]", [](CodeBuffer* c) { x64_load32(c, X64_R8, X64_RAX, 12); }, "44 8B 40 0C",
         "mov r8d, dword ptr [rax + 12]"},
        {"mov eax, [r11+8]", [](CodeBuffer* c) { x64_load32(c, X64_RAX, X64_R11, 8); }, "41 8B 43 08",
         "mov eax, dword ptr [r11 + 8]"},
        {"mov edx, [rcx]", [](CodeBuffer* c) { x64_load32(c, X64_RDX, X64_RCX, 0); }, "8B 11",
         "mov edx, dword ptr [rcx]"},
        {"mov [rdx], eax", [](CodeBuffer* c) { x64_store32(c, X64_RDX); }, "89 02", "mov dword ptr [rdx], eax"},
        {"mov [r11], eax", [](CodeBuffer* c) { x64_store32(c, X64_R11); }, "41 89 03", "mov dword ptr [r11], eax"},
        {"lea rcx, [rsp+32]", [](CodeBuffer* c) { x64_lea(c, X64_RCX, X64_RSP, 32); }, "48 8D 4C 24 20",
         "lea rcx, [rsp + 32]"},
        {"lea r11, [r14+24]", [](CodeBuffer* c) { x64_lea(c, X64_R11, X64_R14, 24); }, "4D 8D 5E 18",
         "lea r11, [r14 + 24]"},

        // Indexed forms.
        {"mov rbx, [rax+rdx*8]", [](CodeBuffer* c) { x64_load64_index8(c, X64_RBX, X64_RDX); }, "48 8B 1C D0",
         "mov rbx, qword ptr [rax + 8*rdx]"},
        {"mov r12, [rax+r9*8]", [](CodeBuffer* c) { x64_load64_index8(c, X64_R12, X64_R9); }, "4E 8B 24 C8",
         "mov r12, qword ptr [rax + 8*r9]"},
        {"mov [r11+rbx*8], rax", [](CodeBuffer* c) { x64_store_rax_index8(c, X64_RBX); }, "49 89 04 DB",
         "mov qword ptr [r11 + 8*rbx], rax"},
        {"mov [r11+r10*8], rax", [](CodeBuffer* c) { x64_store_rax_index8(c, X64_R10); }, "4B 89 04 D3",
         "mov qword ptr [r11 + 8*r10], rax"},
        {"movzx rdx, byte [r11+24]", [](CodeBuffer* c) { x64_movzx8_load(c, X64_RDX, 24); }, "49 0F B6 53 18",
         "movzx rdx, byte ptr [r11 + 24]"},
        {"movzx r14, byte [r11]", [](CodeBuffer* c) { x64_movzx8_load(c, X64_R14, 0); }, "4D 0F B6 33",
         "movzx r14, byte ptr [r11]"},
        {"movzx rbx, byte [r11+rdx]", [](CodeBuffer* c) { x64_movzx8_index(c, X64_RBX, X64_RDX); },
         "49 0F B6 1C 13", "movzx rbx, byte ptr [r11 + rdx]"},
        {"movzx r13, byte [r11+r8]", [](CodeBuffer* c) { x64_movzx8_index(c, X64_R13, X64_R8); }, "4F 0F B6 2C 03",
         "movzx r13, byte ptr [r11 + r8]"},
        {"mov byte [r11+24], cl", [](CodeBuffer* c) { x64_store8(c, X64_RCX, 24); }, "41 88 4B 18",
         "mov byte ptr [r11 + 24], cl"},
        {"mov byte [r11], dil", [](CodeBuffer* c) { x64_store8(c, X64_RDI, 0); }, "41 88 3B",
         "mov byte ptr [r11], dil"},
        {"mov byte [r11-1], r9b", [](CodeBuffer* c) { x64_store8(c, X64_R9, -1); }, "45 88 4B FF",
         "mov byte ptr [r11 - 1], r9b"},
        {"mov byte [r11+rcx], dl", [](CodeBuffer* c) { x64_store8_index(c, X64_RDX, X64_RCX); }, "41 88 14 0B",
         "mov byte ptr [r11 + rcx], dl"},
        {"mov byte [r11+r12], r8b", [](CodeBuffer* c) { x64_store8_index(c, X64_R8, X64_R12); }, "47 88 04 23",
         "mov byte ptr [r11 + r12], r8b"},

        // Constants: the shortest of the three forms.
        {"rax <- 0", [](CodeBuffer* c) { x64_mov_imm64(c, X64_RAX, 0); }, "33 C0", "xor eax, eax"},
        {"r9 <- 0", [](CodeBuffer* c) { x64_mov_imm64(c, X64_R9, 0); }, "45 33 C9", "xor r9d, r9d"},
        {"rcx <- 0x7FFFFFFF", [](CodeBuffer* c) { x64_mov_imm64(c, X64_RCX, 0x7FFFFFFF); }, "B9 FF FF FF 7F",
         "mov ecx, 2147483647"},
        {"r11 <- 1", [](CodeBuffer* c) { x64_mov_imm64(c, X64_R11, 1); }, "41 BB 01 00 00 00", "mov r11d, 1"},
        {"rax <- 0x80000000", [](CodeBuffer* c) { x64_mov_imm64(c, X64_RAX, 0x80000000); },
         "48 B8 00 00 00 80 00 00 00 00", "movabs rax, 2147483648"},
        {"rdx <- -1", [](CodeBuffer* c) { x64_mov_imm64(c, X64_RDX, ~u64(0)); }, "48 BA FF FF FF FF FF FF FF FF",
         "movabs rdx, -1"},
        {"r11 <- 0x123456789ABCDEF0", [](CodeBuffer* c) { x64_mov_imm64(c, X64_R11, 0x123456789ABCDEF0ull); },
         "49 BB F0 DE BC 9A 78 56 34 12", "movabs r11, 1311768467463790320"},

        // Integer arithmetic.
        {"add rax, 1", [](CodeBuffer* c) { x64_add_imm8(c, X64_RAX, 1); }, "48 83 C0 01", "add rax, 1"},
        {"add r12, -8", [](CodeBuffer* c) { x64_add_imm8(c, X64_R12, -8); }, "49 83 C4 F8", "add r12, -8"},
        {"or rax, 1", [](CodeBuffer* c) { x64_or_imm8(c, X64_RAX, 1); }, "48 83 C8 01", "or rax, 1"},
        {"or r11, 3", [](CodeBuffer* c) { x64_or_imm8(c, X64_R11, 3); }, "49 83 CB 03", "or r11, 3"},
        {"sub rsp, 32", [](CodeBuffer* c) { x64_sub_imm(c, X64_RSP, 32); }, "48 83 EC 20", "sub rsp, 32"},
        {"sub rsp, 128", [](CodeBuffer* c) { x64_sub_imm(c, X64_RSP, 128); }, "48 81 EC 80 00 00 00", "sub rsp, 128"},
        {"sub r15, 127", [](CodeBuffer* c) { x64_sub_imm(c, X64_R15, 127); }, "49 83 EF 7F", "sub r15, 127"},
        {"sub rax, -200", [](CodeBuffer* c) { x64_sub_imm(c, X64_RAX, -200); }, "48 81 E8 38 FF FF FF",
         "sub rax, -200"},
        {"add rsp, 32 (imm32)", [](CodeBuffer* c) { x64_alu_imm32(c, X64_RSP, 32); }, "48 81 C4 20 00 00 00",
         "add rsp, 32"},
        {"add rdx, 1 (imm32)", [](CodeBuffer* c) { x64_alu_imm32(c, X64_RDX, 1); }, "48 81 C2 01 00 00 00",
         "add rdx, 1"},
        {"cmp rdx, 4000", [](CodeBuffer* c) { x64_cmp_rdx_depth(c); }, "48 81 FA A0 0F 00 00", "cmp rdx, 4000"},
        {"shl rax, 2", [](CodeBuffer* c) { x64_shl_imm(c, X64_RAX, 2); }, "48 C1 E0 02", "shl rax, 2"},
        {"shl r11, 3", [](CodeBuffer* c) { x64_shl_imm(c, X64_R11, 3); }, "49 C1 E3 03", "shl r11, 3"},
        {"sar r13, 2", [](CodeBuffer* c) { x64_sar_imm(c, X64_R13, 2); }, "49 C1 FD 02", "sar r13, 2"},
        {"sar rdi, 2", [](CodeBuffer* c) { x64_sar_imm(c, X64_RDI, 2); }, "48 C1 FF 02", "sar rdi, 2"},
        {"imul rbx, r12", [](CodeBuffer* c) { x64_imul_rr(c, X64_RBX, X64_R12); }, "49 0F AF DC", "imul rbx, r12"},
        {"imul r8, rax", [](CodeBuffer* c) { x64_imul_rr(c, X64_R8, X64_RAX); }, "4C 0F AF C0", "imul r8, rax"},
        {"imul r11", [](CodeBuffer* c) { x64_imul_r11(c); }, "49 F7 EB", "imul r11"},
        {"neg rsi", [](CodeBuffer* c) { x64_neg(c, X64_RSI); }, "48 F7 DE", "neg rsi"},
        {"neg r10", [](CodeBuffer* c) { x64_neg(c, X64_R10); }, "49 F7 DA", "neg r10"},
        {"cqo", [](CodeBuffer* c) { x64_cqo(c); }, "48 99", "cqo"},
        {"idiv r11", [](CodeBuffer* c) { x64_idiv(c, X64_R11); }, "49 F7 FB", "idiv r11"},
        {"idiv rcx", [](CodeBuffer* c) { x64_idiv(c, X64_RCX); }, "48 F7 F9", "idiv rcx"},
        {"cmp r11, -1", [](CodeBuffer* c) { x64_cmp_imm8(c, X64_R11, -1); }, "49 83 FB FF", "cmp r11, -1"},

        // Scalar doubles.
        {"movsd xmm9, xmm0", [](CodeBuffer* c) { x64_sse2_rr(c, X64_MOVSD, 9, 0); }, "F2 44 0F 10 C8",
         "movsd xmm9, xmm0"},
        {"addsd xmm0, xmm1", [](CodeBuffer* c) { x64_sse2_rr(c, X64_ADDSD, 0, 1); }, "F2 0F 58 C1", "addsd xmm0, xmm1"},
        {"mulsd xmm2, xmm12", [](CodeBuffer* c) { x64_sse2_rr(c, X64_MULSD, 2, 12); }, "F2 41 0F 59 D4",
         "mulsd xmm2, xmm12"},
        {"subsd xmm15, xmm8", [](CodeBuffer* c) { x64_sse2_rr(c, X64_SUBSD, 15, 8); }, "F2 45 0F 5C F8",
         "subsd xmm15, xmm8"},
        {"divsd xmm3, xmm4", [](CodeBuffer* c) { x64_sse2_rr(c, X64_DIVSD, 3, 4); }, "F2 0F 5E DC", "divsd xmm3, xmm4"},
        {"movsd xmm8, [rax+16]", [](CodeBuffer* c) { x64_movsd_load(c, 8, X64_RAX, 16); }, "F2 44 0F 10 40 10",
         "movsd xmm8, qword ptr [rax + 16]"},
        {"movsd xmm0, [rbp-40]", [](CodeBuffer* c) { x64_movsd_load(c, 0, X64_RBP, -40); }, "F2 0F 10 45 D8",
         "movsd xmm0, qword ptr [rbp - 40]"},
        {"movsd [rdx], xmm1", [](CodeBuffer* c) { x64_movsd_store(c, 1, X64_RDX, 0); }, "F2 0F 11 0A",
         "movsd qword ptr [rdx], xmm1"},
        {"movsd [rbp-200], xmm12", [](CodeBuffer* c) { x64_movsd_store(c, 12, X64_RBP, -200); },
         "F2 44 0F 11 A5 38 FF FF FF", "movsd qword ptr [rbp - 200], xmm12"},
        {"movsd xmm2, [rax+rdx*8]", [](CodeBuffer* c) { x64_movsd_load_index8(c, 2, X64_RDX); }, "F2 0F 10 14 D0",
         "movsd xmm2, qword ptr [rax + 8*rdx]"},
        {"movsd xmm9, [rax+r12*8]", [](CodeBuffer* c) { x64_movsd_load_index8(c, 9, X64_R12); },
         "F2 46 0F 10 0C E0", "movsd xmm9, qword ptr [rax + 8*r12]"},
        {"movsd [rdx+rcx*8], xmm3", [](CodeBuffer* c) { x64_movsd_store_index8(c, 3, X64_RCX); }, "F2 0F 11 1C CA",
         "movsd qword ptr [rdx + 8*rcx], xmm3"},
        {"movsd [rdx+r9*8], xmm10", [](CodeBuffer* c) { x64_movsd_store_index8(c, 10, X64_R9); },
         "F2 46 0F 11 14 CA", "movsd qword ptr [rdx + 8*r9], xmm10"},
        {"movq xmm1, r11", [](CodeBuffer* c) { x64_movq_xmm_r11(c, 1); }, "66 49 0F 6E CB", "movq xmm1, r11"},
        {"movq xmm8, r11", [](CodeBuffer* c) { x64_movq_xmm_r11(c, 8); }, "66 4D 0F 6E C3", "movq xmm8, r11"},
        {"cvtsi2sd xmm8, rbx", [](CodeBuffer* c) { x64_cvtsi2sd(c, 8, X64_RBX); }, "F2 4C 0F 2A C3",
         "cvtsi2sd xmm8, rbx"},
        {"cvtsi2sd xmm0, r11", [](CodeBuffer* c) { x64_cvtsi2sd(c, 0, X64_R11); }, "F2 49 0F 2A C3",
         "cvtsi2sd xmm0, r11"},
        {"cvttsd2si rax, xmm9", [](CodeBuffer* c) { x64_cvttsd2si(c, X64_RAX, 9); }, "F2 49 0F 2C C1",
         "cvttsd2si rax, xmm9"},
        {"cvttsd2si r12, xmm0", [](CodeBuffer* c) { x64_cvttsd2si(c, X64_R12, 0); }, "F2 4C 0F 2C E0",
         "cvttsd2si r12, xmm0"},
        {"ucomisd xmm8, xmm9", [](CodeBuffer* c) { x64_ucomisd(c, 8, 9); }, "66 45 0F 2E C1", "ucomisd xmm8, xmm9"},
        {"ucomisd xmm0, xmm1", [](CodeBuffer* c) { x64_ucomisd(c, 0, 1); }, "66 0F 2E C1", "ucomisd xmm0, xmm1"},
        {"ucomisd xmm4, xmm11", [](CodeBuffer* c) { x64_ucomisd(c, 4, 11); }, "66 41 0F 2E E3", "ucomisd xmm4, xmm11"},
        {"xorpd xmm2, xmm2", [](CodeBuffer* c) { x64_xorpd_xmm2(c); }, "66 0F 57 D2", "xorpd xmm2, xmm2"},

        // Control flow.
        {"jmp rel32 (to patch)", [](CodeBuffer* c) { EXPECT_EQ(x64_jmp_rel32(c), 1u); }, "E9 00 00 00 00", "jmp 0"},
        {"jne rel32 (to patch)", [](CodeBuffer* c) { EXPECT_EQ(x64_jcc_rel32(c, X64_CC_NE), 2u); },
         "0F 85 00 00 00 00", "jne 0"},
        {"jmp -5", [](CodeBuffer* c) { x64_jmp_to(c, -5); }, "E9 FB FF FF FF", "jmp -5"},
        {"jge +16", [](CodeBuffer* c) { x64_jcc_to(c, X64_CC_GE, 16); }, "0F 8D 10 00 00 00", "jge 16"},
        {"jbe -300", [](CodeBuffer* c) { x64_jcc_to(c, X64_CC_BE, -300); }, "0F 86 D4 FE FF FF", "jbe -300"},
        {"call r11", [](CodeBuffer* c) { x64_call_r11(c); }, "41 FF D3", "call r11"},
        {"call out", [](CodeBuffer* c) { x64_call_absolute(c, 0x1122334455667788ull); },
         "48 83 EC 20 49 BB 88 77 66 55 44 33 22 11 41 FF D3 48 81 C4 20 00 00 00",
         "sub rsp, 32; movabs r11, 1234605616436508552; call r11; add rsp, 32"},
    };
    return cases;
}

}  // namespace

TEST(X64Encoders, EachEncoderAppendsItsBytes) {
    for (const EncoderCase& c : encoder_cases()) {
        Buffer b;
        c.emit(&b.b);
        EXPECT_TRUE(b.b.ok) << c.name;
        EXPECT_EQ(b.hex(), c.bytes) << c.name;
    }
}

TEST(X64Encoders, LlvmMcReadsEachEncodingAsIntended) {
    if (!llvm_mc_available()) GTEST_SKIP() << "llvm-mc is not installed";
    std::vector<std::vector<u8>> codes;
    for (const EncoderCase& c : encoder_cases()) {
        Buffer b;
        c.emit(&b.b);
        codes.emplace_back(b.b.bytes, b.b.bytes + b.b.length);
    }
    const std::vector<std::string> texts = llvm_disassembly(codes);
    ASSERT_EQ(texts.size(), codes.size());
    for (size_t i = 0; i < codes.size(); i++) {
        const EncoderCase& c = encoder_cases()[i];
        EXPECT_EQ(texts[i], c.text) << c.name << " [" << hex_of(codes[i].data(), u32(codes[i].size())) << "]";
    }
}

TEST(X64Encoders, PatchesRel32FieldsRelativeToTheirEnd) {
    Buffer b;
    const u32 forward = x64_jmp_rel32(&b.b);
    const u32 second = x64_jcc_rel32(&b.b, X64_CC_E);
    x64_cqo(&b.b);
    // Two jumps to the same target both land on it.
    code_patch_rel32(&b.b, forward, b.b.length);
    code_patch_rel32(&b.b, second, b.b.length);
    EXPECT_EQ(b.hex(), "E9 08 00 00 00 0F 84 02 00 00 00 48 99");
    // A field that lies past the written bytes is left alone.
    code_patch_rel32(&b.b, b.b.length - 1, 0);
    EXPECT_EQ(b.hex(), "E9 08 00 00 00 0F 84 02 00 00 00 48 99");
}

TEST(CodeBuffer, InitialCapacityFollowsTheIrLength) {
    EXPECT_EQ(code_buffer_initial_capacity(0), 512u);
    EXPECT_EQ(code_buffer_initial_capacity(7), 512u);
    EXPECT_EQ(code_buffer_initial_capacity(8), 128u);
    EXPECT_EQ(code_buffer_initial_capacity(4096), 65536u);
}

TEST(CodeBuffer, GrowsByDoublingAndKeepsItsBytes) {
    CodeBuffer b;
    ASSERT_TRUE(code_buffer_init(&b, 8));
    ASSERT_EQ(b.capacity, 128u);
    for (u32 i = 0; i < 1000; i++) code_emit_byte(&b, u8(i));
    EXPECT_TRUE(b.ok);
    EXPECT_EQ(b.length, 1000u);
    EXPECT_EQ(b.capacity, 1024u);
    for (u32 i = 0; i < 1000; i++) ASSERT_EQ(b.bytes[i], u8(i)) << i;
    code_buffer_free(&b);
    EXPECT_EQ(b.bytes, nullptr);
}

TEST(CodeBuffer, AFailedGrowthStopsEveryLaterAppend) {
    // A buffer whose capacity cannot double any further (2^31 bytes full): the next append
    // must fail without writing, and the buffer stays failed.
    u8 storage[8] = {};
    CodeBuffer b{storage, 0x80000000u, 0x80000000u, 1};
    code_emit_byte(&b, 0xAA);
    EXPECT_EQ(b.ok, 0);
    EXPECT_EQ(b.length, 0x80000000u);
    EXPECT_EQ(b.bytes, storage);
    x64_mov_imm64(&b, X64_RAX, 0x123456789ull);
    code_emit_u32(&b, 7);
    EXPECT_EQ(b.length, 0x80000000u);
    EXPECT_EQ(b.ok, 0);
    for (u8 s : storage) EXPECT_EQ(s, 0);
    // Patches of a failed buffer are skipped as well.
    code_patch_rel32(&b, 0, 100);
    EXPECT_EQ(storage[0], 0);
}

// ---- Executable memory ----------------------------------------------------------------------

TEST(ExecMemory, MapsFillsRunsAndReleasesGeneratedCode) {
    // mov rax, rcx; add rax, rdx; ret: the sum of the two first arguments.
    Buffer code;
    x64_alu_rr(&code.b, X64_MOV, X64_RAX, X64_RCX);
    x64_alu_rr(&code.b, X64_ADD, X64_RAX, X64_RDX);
    code_emit_byte(&code.b, 0xC3);
    ASSERT_TRUE(code.b.ok);

    EXPECT_EQ(platform_exec_size(0), 0u);
    EXPECT_EQ(platform_exec_size(1), 4096u);
    EXPECT_EQ(platform_exec_size(4096), 4096u);
    EXPECT_EQ(platform_exec_size(4097), 8192u);
    EXPECT_EQ(platform_exec_map(0), nullptr);

    void* p = platform_exec_map(code.b.length);
    ASSERT_NE(p, nullptr);
    memcpy(p, code.b.bytes, code.b.length);
    ASSERT_TRUE(platform_exec_protect(p, code.b.length));
    using Sum = i64(JIT_ABI*)(i64, i64);
    const Sum sum = reinterpret_cast<Sum>(p);
    EXPECT_EQ(sum(40, 2), 42);
    EXPECT_EQ(sum(-5, INT64_MIN + 5), INT64_MIN);
    platform_exec_release(p, code.b.length);
    platform_exec_release(nullptr, 10);  // nothing to release
    EXPECT_FALSE(platform_exec_protect(nullptr, 10));
}

// ---- Frame layout ---------------------------------------------------------------------------

TEST(JitFrameLayout, SavesFollowTheRegisterCountAndTheFloatRegisters) {
    struct Case {
        bool calls;
        u32 registers;
        i32 highest_float;
        bool receiver;
        bool ok;
        u32 saved, spills, vectors, frame;
    } cases[] = {
        // Leaf functions: rdi, rsi, then r8..r10 (not saved), then rbx, r12...
        {false, 1, -1, false, true, 1, 0, 0, 16},
        {false, 5, -1, false, true, 2, 0, 0, 16},
        {false, 6, -1, false, true, 3, 0, 0, 32},
        {false, 10, -1, false, true, 7, 0, 0, 56 + 8},
        {false, 42, -1, false, true, 7, 32, 0, 8 * 39 + 8},
        {false, 43, -1, false, false, 0, 0, 0, 0},
        // Float registers 0 and 1 of a leaf live in xmm4 and xmm5, which need no save.
        {false, 1, 1, false, true, 1, 0, 0, 16},
        {false, 1, 2, false, true, 1, 0, 1, 32},
        {false, 0, 11, false, true, 0, 0, 10, 160},
        {false, 0, 12, false, false, 0, 0, 0, 0},
        // Functions that call out: rbx, r12..r15, all saved; float f in xmm(f + 8), all saved.
        {true, 3, -1, false, true, 3, 0, 0, 32},
        {true, 37, -1, false, true, 5, 32, 0, 8 * 37 + 8},
        {true, 38, -1, false, false, 0, 0, 0, 0},
        {true, 2, 0, false, true, 2, 0, 1, 32},
        {true, 2, 7, false, true, 2, 0, 8, 144},
        {true, 2, 8, false, false, 0, 0, 0, 0},
        // Receiver slots add 16 bytes below the frame.
        {true, 3, -1, true, true, 3, 0, 0, 48},
    };
    for (const Case& c : cases) {
        JitFrameLayout f;
        const bool ok = jit_frame_layout_init(&f, c.calls, c.registers, c.highest_float, c.receiver);
        const std::string what = std::string(c.calls ? "calls" : "leaf") + " N=" + std::to_string(c.registers) +
                                 " float=" + std::to_string(c.highest_float);
        ASSERT_EQ(ok, c.ok) << what;
        if (!ok) continue;
        EXPECT_EQ(f.saved_count, c.saved) << what;
        EXPECT_EQ(f.spill_count, c.spills) << what;
        EXPECT_EQ(f.vector_count, c.vectors) << what;
        EXPECT_EQ(f.frame_size, c.frame) << what;
        EXPECT_EQ(f.frame_size % 16, 0u) << what;
    }
    JitFrameLayout f;
    ASSERT_TRUE(jit_frame_layout_init(&f, true, 3, -1, true));
    EXPECT_EQ(f.receiver_slot, -40);
    EXPECT_EQ(f.receiver_fields_slot, -48);
    ASSERT_TRUE(jit_frame_layout_init(&f, false, 12, -1, false));
    EXPECT_EQ(jit_host_register(&f, 0), i32(X64_RDI));
    EXPECT_EQ(jit_host_register(&f, 4), i32(X64_R10));
    EXPECT_EQ(jit_host_register(&f, 9), i32(X64_R15));
    EXPECT_EQ(jit_host_register(&f, 10), -1);
    EXPECT_EQ(jit_spill_offset(&f, 10), -8 * (7 + 1));
    EXPECT_EQ(jit_spill_offset(&f, 11), -8 * (7 + 2));
}

TEST(JitRegisterAccess, MapsMovesAndReadsImmediates) {
    JitFrameLayout f;
    ASSERT_TRUE(jit_frame_layout_init(&f, true, 7, 0, false));  // r0..r4 in hosts, r5, r6 spilled
    Buffer b;
    EXPECT_EQ(jit_map_register(&b.b, &f, 1, X64_R11), X64_R12);
    EXPECT_EQ(b.b.length, 0u);
    EXPECT_EQ(jit_map_register(&b.b, &f, 6, X64_R11), X64_R11);
    jit_move_int(&b.b, &f, 0, X64_RBX);  // already there: nothing
    jit_move_int(&b.b, &f, 2, X64_RAX);
    jit_move_int(&b.b, &f, 5, X64_RDX);
    jit_store_float_result(&b.b, &f, 0);
    // mov r11, [rbp-56]; mov r13, rax; mov [rbp-48], rdx; movaps xmm8, xmm0
    EXPECT_EQ(b.hex(), "4C 8B 5D C8 4C 8B E8 48 89 55 D0 44 0F 28 C0");

    const u8 ir[] = {0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x3F};
    u32 at = 0;
    EXPECT_EQ(jit_ir_read_u64(ir, &at), 0x0123456789ABCDEFull);
    EXPECT_EQ(at, 8u);
    EXPECT_EQ(jit_ir_read_f64(ir, &at), 1.5);
    EXPECT_EQ(at, 16u);
}

// ---- Generated code, run --------------------------------------------------------------------

namespace {

// Machine code placed in executable memory for the length of a test.
class Installed {
public:
    explicit Installed(const CodeBuffer& code) : size_(code.length) {
        EXPECT_TRUE(code.ok);
        p_ = platform_exec_map(size_);
        EXPECT_NE(p_, nullptr);
        if (p_ == nullptr) return;
        memcpy(p_, code.bytes, size_);
        EXPECT_TRUE(platform_exec_protect(p_, size_));
    }
    ~Installed() { platform_exec_release(p_, size_); }
    template <typename Fn>
    Fn as() const {
        return reinterpret_cast<Fn>(p_);
    }

private:
    void* p_;
    u32 size_;
};

// The prologue of a test function over a frame layout: push rbp; mov rbp, rsp; sub rsp, F;
// the saved general registers; the saved vector registers (movaps).
void emit_prologue(CodeBuffer* c, const JitFrameLayout& f) {
    code_emit_byte(c, 0x55);
    x64_alu_rr(c, X64_MOV, X64_RBP, X64_RSP);
    if (f.frame_size) x64_sub_imm(c, X64_RSP, i32(f.frame_size));
    for (u32 i = 0; i < f.saved_count; i++) x64_store64(c, f.saved[i], X64_RBP, -8 * i32(i + 1));
    for (u32 i = 0; i < f.vector_count; i++) {
        const u32 xmm = f.first_vector + i;
        if (xmm >= 8) code_emit_byte(c, 0x44);
        code_emit_byte(c, 0x0F);
        code_emit_byte(c, 0x29);
        x64_mem_operand(c, xmm, X64_RBP, -i32(f.save_area) - 16 * i32(i + 1));
    }
}

using BinaryValueFn = Value(JIT_ABI*)(i64 a, i64 b);

// A function (a, b) -> Value: IR register ra = a, rb = b, dst = a op b, returned as an int.
Value run_int_arith(const JitFrameLayout& f, u32 dst, u32 op, u32 ra, u32 rb, i64 a, i64 b) {
    Buffer code;
    emit_prologue(&code.b, f);
    jit_move_int(&code.b, &f, ra, X64_RCX);
    jit_move_int(&code.b, &f, rb, X64_RDX);
    EXPECT_EQ(jit_emit_int_arith(&code.b, &f, dst, op, ra, rb), 0);
    jit_emit_return(&code.b, &f, i32(dst), TYPE_INT, RETURN_BOXES);
    Installed fn(code.b);
    return fn.as<BinaryValueFn>()(a, b);
}

}  // namespace

TEST(JitEmitIntArith, ComputesEveryOperatorOnHostAndSpilledRegisters) {
    enum { ADD = 0, SUB = 1, MUL = 2, DIV = 3, MOD = 4, AND = 6, OR = 7, XOR = 8, SHL = 9, SHR = 10 };
    struct Values {
        u32 op;
        i64 a, b, expected;
    } values[] = {
        {ADD, 40, 2, 42},
        {ADD, INT64_MAX, 1, INT64_MIN},
        {SUB, 10, 3, 7},
        {SUB, 3, 10, -7},
        {MUL, -6, 7, -42},
        {MUL, i64(1) << 62, 4, 0},
        {DIV, -7, 2, -3},
        {DIV, 7, -2, -3},
        {DIV, INT64_MIN, -1, INT64_MIN},
        {DIV, 1000000007, -1, -1000000007},
        {MOD, -7, 2, -1},
        {MOD, 7, -2, 1},
        {MOD, INT64_MIN, -1, 0},
        {AND, 0b1100, 0b1010, 0b1000},
        {OR, 0b1100, 0b1010, 0b1110},
        {XOR, 0b1100, 0b1010, 0b0110},
        {SHL, 1, 64, 1},
        {SHL, 1, 65, 2},
        {SHL, 3, 61, i64(u64(3) << 61)},
        {SHR, -8, 1, -4},
        {SHR, i64(1) << 62, 60, 4},
    };
    // (dst, a, b) placements in a frame of 5 hosts and 7 spill slots (r5..r11 spilled), and in
    // a leaf frame of 10 hosts: distinct hosts, dst = a, dst = b, spilled operands and results.
    struct Placement {
        bool calls;
        u32 dst, a, b;
    } placements[] = {
        {true, 0, 1, 2},  {true, 1, 1, 2},  {true, 2, 1, 2},  {true, 5, 6, 7},  {true, 0, 6, 2},
        {true, 0, 1, 7},  {true, 6, 1, 2},  {true, 7, 1, 7},  {true, 6, 6, 2},  {false, 0, 1, 2},
        {false, 2, 3, 2}, {false, 4, 9, 8}, {false, 11, 3, 4}, {false, 9, 10, 11},
    };
    for (const Placement& p : placements) {
        JitFrameLayout f;
        ASSERT_TRUE(jit_frame_layout_init(&f, p.calls, 12, -1, false));
        for (const Values& v : values) {
            const Value r = run_int_arith(f, p.dst, v.op, p.a, p.b, v.a, v.b);
            ASSERT_TRUE(is_int(r));
            EXPECT_EQ(int_of(r), v.expected) << "op " << v.op << " of " << v.a << ", " << v.b << " at dst r"
                                             << p.dst << " a r" << p.a << " b r" << p.b
                                             << (p.calls ? " (calls)" : " (leaf)");
            release_value(r);
        }
    }
    // The same register as both operands.
    JitFrameLayout f;
    ASSERT_TRUE(jit_frame_layout_init(&f, true, 12, -1, false));
    for (u32 reg : {1u, 8u}) {
        Value r = run_int_arith(f, 0, SUB, reg, reg, 9, 9);
        EXPECT_EQ(int_of(r), 0);
        r = run_int_arith(f, reg, ADD, reg, reg, 21, 21);
        EXPECT_EQ(int_of(r), 42);
    }
}

TEST(JitEmitIntArith, RefusesPowerAndUnknownOperators) {
    JitFrameLayout f;
    ASSERT_TRUE(jit_frame_layout_init(&f, true, 3, -1, false));
    Buffer b;
    EXPECT_EQ(jit_emit_int_arith(&b.b, &f, 0, 5, 1, 2), -1);
    EXPECT_EQ(jit_emit_int_arith(&b.b, &f, 0, 11, 1, 2), -1);
    EXPECT_EQ(jit_emit_int_arith(&b.b, &f, 0, 255, 1, 2), -1);
    EXPECT_EQ(b.b.length, 0u);
}

TEST(JitEmitReturn, ConvertsTheResultByTheDeclaredType) {
    JitFrameLayout f;
    ASSERT_TRUE(jit_frame_layout_init(&f, true, 7, 0, false));
    using UnaryValueFn = Value(JIT_ABI*)(i64 a);
    auto returning = [&](u32 reg, u32 mask, i64 a) {
        Buffer code;
        emit_prologue(&code.b, f);
        jit_move_int(&code.b, &f, reg, X64_RCX);
        jit_emit_return(&code.b, &f, i32(reg), mask, RETURN_BOXES);
        Installed fn(code.b);
        return fn.as<UnaryValueFn>()(a);
    };
    struct Case {
        u32 mask;
        i64 in;
        Value out;
    } cases[] = {
        {TYPE_INT, 42, make_immediate_int(42)},
        {TYPE_INT, -1, make_immediate_int(-1)},
        {TYPE_INT, IMMEDIATE_INT_MAX, make_immediate_int(IMMEDIATE_INT_MAX)},
        {TYPE_INT, IMMEDIATE_INT_MIN, make_immediate_int(IMMEDIATE_INT_MIN)},
        {TYPE_INT | TYPE_OPTIONAL, 7, make_immediate_int(7)},
        {TYPE_BOOL, 1, TRUE_VALUE},
        {TYPE_BOOL, 0, FALSE_VALUE},
        {TYPE_CHAR, 'A', make_char('A')},
        {TYPE_STRING, i64(nil_value()), nil_value()},
        {TYPE_ANY, i64(TRUE_VALUE), TRUE_VALUE},
        {TYPE_ARRAY | TYPE_INT, i64(nil_value()), nil_value()},
    };
    for (u32 reg : {2u, 6u}) {  // a host register and a spilled one
        for (const Case& c : cases) {
            EXPECT_EQ(returning(reg, c.mask, c.in), c.out) << "mask " << std::hex << c.mask << " value " << c.in;
        }
        // Ints outside the immediate range come back boxed, not with their top bits lost.
        for (i64 big : {IMMEDIATE_INT_MAX + 1, IMMEDIATE_INT_MIN - 1, INT64_MAX, INT64_MIN}) {
            const Value v = returning(reg, TYPE_INT, big);
            ASSERT_TRUE(is_cell_of(v, TYPE_INT)) << big;
            EXPECT_EQ(int_of(v), big);
            release_value(v);
        }
    }

    // A float register comes back as a new float cell; nil for RET_NIL.
    Buffer code;
    emit_prologue(&code.b, f);
    x64_mov_imm64(&code.b, X64_R11, std::bit_cast<u64>(-2.75));
    x64_movq_xmm_r11(&code.b, jit_float_register(&f, 0));
    jit_emit_return(&code.b, &f, 0, TYPE_FLOAT, RETURN_BOXES);
    Installed fn(code.b);
    const Value d = fn.as<UnaryValueFn>()(0);
    ASSERT_TRUE(is_float(d));
    EXPECT_EQ(float_of(d), -2.75);
    release_value(d);

    Buffer nil_code;
    emit_prologue(&nil_code.b, f);
    jit_emit_return(&nil_code.b, &f, -1, TYPE_INT, RETURN_BOXES);
    Installed nil_fn(nil_code.b);
    EXPECT_EQ(nil_fn.as<UnaryValueFn>()(0), nil_value());
}

// The int-to-Value emitter over the two register pairs the generator uses (the return's rax
// with r11, the call arguments' r11 with rdx): the same instructions with the registers
// swapped, and as code an immediate for ints in the immediate range and a boxed int beyond it.
TEST(JitEmitIntToValue, TagsOrBoxesInTheGivenRegister) {
    struct Pair {
        u32 value, scratch;
        const char* bytes;  // with BOX for the 8 address bytes of jit_box_int
    } pairs[] = {
        {X64_RAX, X64_R11,
         "4C 6B D8 08 0F 80 0D 00 00 00 48 C1 E0 02 48 83 C8 01 E9 1B 00 00 00 "
         "48 8B C8 48 83 EC 20 49 BB BOX 41 FF D3 48 81 C4 20 00 00 00"},
        {X64_R11, X64_RDX,
         "49 6B D3 08 0F 80 0D 00 00 00 49 C1 E3 02 49 83 CB 01 E9 1E 00 00 00 "
         "49 8B CB 48 83 EC 20 49 BB BOX 41 FF D3 48 81 C4 20 00 00 00 4C 8B D8"},
    };
    const u64 box = reinterpret_cast<u64>(&jit_box_int);
    std::string box_hex = hex_of(reinterpret_cast<const u8*>(&box), 8);
    for (const Pair& p : pairs) {
        Buffer code;
        jit_emit_int_to_value(&code.b, p.value, p.scratch, box);
        std::string expected = p.bytes;
        expected.replace(expected.find("BOX"), 3, box_hex);
        EXPECT_EQ(code.hex(), expected) << "value register " << p.value;

        // f(a) = the Value of a, through the emitter on this pair.
        Buffer fn_code;
        code_emit_byte(&fn_code.b, 0x55);
        x64_alu_rr(&fn_code.b, X64_MOV, X64_RBP, X64_RSP);
        x64_alu_rr(&fn_code.b, X64_MOV, p.value, X64_RCX);
        jit_emit_int_to_value(&fn_code.b, p.value, p.scratch, box);
        if (p.value != X64_RAX) x64_alu_rr(&fn_code.b, X64_MOV, X64_RAX, p.value);
        code_emit_byte(&fn_code.b, 0xC9);
        code_emit_byte(&fn_code.b, 0xC3);
        Installed fn(fn_code.b);
        using UnaryValueFn = Value(JIT_ABI*)(i64 a);
        for (i64 v : {i64(0), i64(42), i64(-1), IMMEDIATE_INT_MAX, IMMEDIATE_INT_MIN}) {
            EXPECT_EQ(fn.as<UnaryValueFn>()(v), make_immediate_int(v)) << v;
        }
        for (i64 v : {IMMEDIATE_INT_MAX + 1, IMMEDIATE_INT_MIN - 1, INT64_MAX, INT64_MIN}) {
            const Value r = fn.as<UnaryValueFn>()(v);
            ASSERT_TRUE(is_cell_of(r, TYPE_INT)) << v;
            EXPECT_EQ(int_of(r), v);
            release_value(r);
        }
    }
}

TEST(JitEmitReturn, RestoresSavedRegistersInReverseOrder) {
    // Leaf frame with 6 registers (rdi, rsi, rbx saved) and float register 3 (xmm7: xmm6 and
    // xmm7 saved): the restore part after the nil result.
    JitFrameLayout f;
    ASSERT_TRUE(jit_frame_layout_init(&f, false, 6, 3, false));
    ASSERT_EQ(f.save_area, 32u);
    Buffer b;
    jit_emit_return(&b.b, &f, -1, TYPE_INT, RETURN_BOXES);
    const std::string all = b.hex();
    ASSERT_GE(all.size(), 65u);
    // mov rbx, [rbp-24]; mov rsi, [rbp-16]; mov rdi, [rbp-8];
    // movaps xmm7, [rbp-64]; movaps xmm6, [rbp-48]; leave; ret
    EXPECT_EQ(all.substr(all.size() - 65),
              "48 8B 5D E8 48 8B 75 F0 48 8B 7D F8 0F 28 7D C0 0F 28 75 D0 C9 C3");
}
