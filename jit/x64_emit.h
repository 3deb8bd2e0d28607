// Frame-aware emitters of the code generator: the frame layout of one compiled function (where
// each IR register lives), moves between IR registers and machine registers, the integer
// operators of ARITH_II, and the epilogue of every return. They build on the encoders of
// x64_encoders.h.
//
// Frame, from rbp downwards: the saved host registers at rbp-8, rbp-16, ... in save-list order;
// the spill slot of IR register r (r >= host count) at rbp - 8 * (saved + r - hosts + 1); the
// saved vector registers, each 16-byte aligned, below the save and spill area raised to a
// multiple of 16; then, for a function that reaches its receiver, the receiver Value and its
// fields pointer. rsp = rbp - frame_size for the whole body.
#pragma once

#include "jit/x64_encoders.h"

namespace tarvik {

// Limits of the register assignment.
constexpr u32 JIT_HOSTS_WITH_CALLS = 5;      // rbx, r12..r15
constexpr u32 JIT_HOSTS_WITHOUT_CALLS = 10;  // rdi, rsi, r8, r9, r10, rbx, r12..r15
constexpr u32 JIT_MAX_SPILLS = 32;
constexpr u32 JIT_FLOAT_REGS_WITH_CALLS = 8;      // float register f in xmm(f + 8)
constexpr u32 JIT_FLOAT_REGS_WITHOUT_CALLS = 12;  // float register f in xmm(f + 4)

struct JitFrameLayout {
    u8 calls;               // the function calls out of generated code
    u8 host_count;          // IR int registers kept in machine registers: 5 or 10
    const u8* host_map;     // the machine register of IR int register r < host_count
    u32 register_count;     // IR int registers in use (N)
    u32 spill_count;        // N - host_count when positive
    u8 saved[JIT_HOSTS_WITHOUT_CALLS];  // callee-saved host registers the prologue saves, in order
    u32 saved_count;
    u32 float_base;         // the XMM register of IR float register 0: 8 or 4
    u32 float_limit;        // float registers available: 8 or 12
    u32 first_vector;       // the first XMM register the prologue may save: 8 or 6
    u32 vector_count;       // saved XMM registers, from first_vector up
    u32 save_area;          // 8 * (saved_count + spill_count) raised to a multiple of 16
    u32 frame_size;         // bytes below rbp, receiver slots included
    u8 has_receiver;        // two receiver slots below the rest of the frame
    i32 receiver_slot;      // rbp-relative offset of the receiver Value
    i32 receiver_fields_slot;  // rbp-relative offset of the receiver's fields pointer
    i32 extra_slot;         // rbp-relative offset of a slot the code generator keeps for itself, or 0
    // Where each IR register lives: an IR int register r takes the place int_place[r] of the
    // map above (a host register below host_count, else a spill slot) and an IR float register
    // f the place float_place[f] of the float map. Identity after jit_frame_layout_init; the
    // code generator packs the registers a function uses, its busiest first.
    u8 int_place[256];
    u8 float_place[256];
};

// Lays out the frame of a function: whether it calls out, its IR int register count, the
// highest IR float register it writes (-1 for none; float parameters and float results of
// script calls included) and whether it reaches its receiver. False when it cannot be
// compiled: more than JIT_MAX_SPILLS spilled int registers, or a float register beyond the
// map.
// `all_vectors`: the function calls code of the platform's convention, which may change any
// vector register, so the prologue saves every one a caller expects kept (xmm6 to xmm15).
bool jit_frame_layout_init(JitFrameLayout* frame, bool calls, u32 register_count, i32 highest_float,
                           bool has_receiver, bool all_vectors = false);

// Adds one 8-byte slot (16 bytes, keeping the frame aligned) below the rest of the frame and
// stores its rbp-relative offset in extra_slot.
void jit_frame_add_extra_slot(JitFrameLayout* frame);
// Adds n 8-byte slots below the rest of the frame (keeping it aligned); returns the
// rbp-relative offset of the first, the others 8 bytes apart below it.
i32 jit_frame_add_slots(JitFrameLayout* frame, u32 n);

// The machine register of IR int register r, or -1 when r lives in a spill slot.
i32 jit_host_register(const JitFrameLayout* frame, u32 r);
// The rbp-relative offset of the spill slot of IR int register r (r >= host_count).
i32 jit_spill_offset(const JitFrameLayout* frame, u32 r);
// The XMM register of IR float register f.
inline u32 jit_float_register(const JitFrameLayout* frame, u32 f) { return frame->float_base + frame->float_place[f & 255]; }

// Reads 8 bytes little-endian at *position and advances it by 8.
u64 jit_ir_read_u64(const u8* ir, u32* position);
f64 jit_ir_read_f64(const u8* ir, u32* position);

// The machine register that holds IR int register r: its host register, or `scratch` after
// emitting a load from r's spill slot.
u32 jit_map_register(CodeBuffer* buffer, const JitFrameLayout* frame, u32 r, u32 scratch);
// Makes IR int register r equal to machine register source: mov host, source (nothing when it
// is the same register) or a store to r's spill slot.
void jit_move_int(CodeBuffer* buffer, const JitFrameLayout* frame, u32 r, u32 source);
// Moves xmm0 into IR float register f (after a call that returns a double).
void jit_store_float_result(CodeBuffer* buffer, const JitFrameLayout* frame, u32 f);

// dst = a op b on IR int registers, op an IR operator (0 ADD, 1 SUB, 2 MUL, 3 DIV, 4 MOD,
// 6 AND, 7 OR, 8 XOR, 9 SHL, 10 SHR). 0, or -1 with nothing emitted for POW (5) and any
// operator above 10. DIV and MOD expect the caller to have tested the divisor for zero; the
// most negative integer divided by -1 gives itself and a remainder of 0, as in the
// interpreter, instead of the processor's fault.
i32 jit_emit_int_arith(CodeBuffer* buffer, const JitFrameLayout* frame, u32 dst, u32 op, u32 a, u32 b);

// The guarded signed division of rax by `divisor` (not rax or rdx): quotient in rax, remainder
// in rdx; a divisor of -1 negates rax (wrapping) and clears rdx instead of dividing, so the
// most negative integer divided by -1 cannot fault.
void jit_emit_idiv_guarded(CodeBuffer* buffer, u32 divisor);

// Machine register `value` holds an untagged int: turns it into the int's Value in the same
// register, an immediate when it lies in -2^60 .. 2^60 - 1, else a new boxed int cell made
// through the function at `box_int` (jit_box_int; a call: rsp must be 16-byte aligned; rcx is
// the argument and rax the result, moved back into `value`). `scratch` (neither `value` nor
// rcx) is clobbered by the range test.
void jit_emit_int_to_value(CodeBuffer* buffer, u32 value, u32 scratch, u64 box_int);

// The epilogue of a return of IR register r (-1: nil) from a function with the declared
// return TypeMask: the result Value into rax (by the mask: references as they are, a float
// boxed by the function at `new_float`, a bool or char tagged, an int tagged or boxed through
// `box_int`), then the saved general registers and vector registers restored, leave and ret.
// TYPE_OPTIONAL is ignored.
void jit_emit_return(CodeBuffer* buffer, const JitFrameLayout* frame, i32 r, u32 return_mask, u64 new_float,
                     u64 box_int);
// The epilogue alone: the saved general and vector registers restored, leave, ret.
void jit_emit_epilogue(CodeBuffer* buffer, const JitFrameLayout* frame);

}  // namespace tarvik
