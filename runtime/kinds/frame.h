// Call frames and the operand stack: the state a fiber runs on. One CallFrame exists per
// active call in the fiber's frame array; the running frame is the last one in use. The
// operand stack of the running fiber is the process-wide `operand_stack`; the scheduler swaps
// it with the fiber's saved stack when it switches fibers.
#pragma once

#include "runtime/values/value.h"

namespace tarvik {

struct Chunk;
struct FiberRecord;
struct VarTable;

// Registers of every frame: parameters first (register 0 holds `this` for methods), then
// locals and compiler temporaries.
constexpr u32 FRAME_REGISTER_COUNT = 128;

// The line of a frame before its first LINE instruction: no line recorded yet, so diagnostics
// print no location for it.
constexpr u32 LINE_NONE = 0xFFFFFFFFu;

struct CallFrame {
    Chunk* chunk;                         // the code being run; borrowed from the function
    u32 ip;                               // offset of the next instruction; saved when the run leaves the frame
    Value registers[FRAME_REGISTER_COUNT];  // owned references or null
    u8 registers_in_use;                  // one more than the highest register written so far
    Value defining_class;                 // the class whose method runs (SUPER starts at its base)
    Value function;                       // the function being run; retained while the frame lives
    VarTable* globals;                    // the function's module scope, or the root table
    u32 line;                             // current source line (set by LINE); LINE_NONE before
    const char* function_name;            // set by FUNCNAME (text of a chunk constant); null until then
    u8 tail_return;                       // 1: a tail-called native suspended the fiber; the value
                                          // the frame resumes with is returned at once
};

// The running fiber's operand stack. Every slot below depth holds an owned reference. While
// the interpreter runs on the owner it has the owner's full stack_limit and never moves;
// otherwise it grows (and moves) when a push finds it full.
struct OperandStack {
    Value* base;
    u32 depth;
    u32 capacity;        // slots allocated
    FiberRecord* owner;  // the fiber whose stack this is; none: the stack cannot grow
};

extern OperandStack operand_stack;

// Grows the running stack to at least `slots` slots (doubling, at most the owner's
// stack_limit) and moves the owner's record along. False, with nothing changed and nothing
// raised, when that is above the limit, the stack has no owner, a run of the interpreter is
// live on the owner (its stack must stay where it is), or the memory is not there.
bool grow_operand_stack(u64 slots);

// Whether n more values fit on the running stack, growing it when needed.
inline bool operand_stack_room(u32 n) {
    const u64 needed = u64(operand_stack.depth) + n;
    return needed <= operand_stack.capacity || grow_operand_stack(needed);
}
// The same for one value.
inline bool operand_stack_room() {
    return operand_stack.depth < operand_stack.capacity || grow_operand_stack(u64(operand_stack.depth) + 1);
}

// The scope global lookups start from: the running frame's globals, or the root table when
// no frame is left. Set at every frame change.
extern VarTable* current_globals;

// The program's main chunk, set before the program runs. Stack traces search its constants
// for the names of functions.
extern Chunk* main_chunk;

}  // namespace tarvik
