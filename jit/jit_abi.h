// The calling convention of generated code. Compiled functions and everything they call use
// the Windows x64 convention: integer and pointer arguments in rcx, rdx, r8, r9, a double in
// xmm0..xmm3 by its position, the result in rax or xmm0, 32 bytes of home area above the
// return address, and rbx, rbp, rdi, rsi, r12..r15 and xmm6..xmm15 kept across calls. Every
// C++ function whose address generated code calls is declared JIT_ABI, and so is every
// pointer through which C++ enters generated code; the compiler then translates between this
// convention and the system's own at each such boundary.
//
// Functions called from generated code never let a C++ exception escape (generated frames
// carry no unwind information): they are noexcept, and the few that run code which may throw
// turn the exception into a runtime error.
#pragma once

#define JIT_ABI __attribute__((ms_abi))
