// Call frames and the operand stack: the state a fiber runs on. One CallFrame exists per
// active call in the fiber's frame array; the running frame is the last one in use. The
// operand stack of the running fiber is the process-wide `operand_stack`; the scheduler swaps
// it with the fiber's saved stack when it switches fibers.
#pragma once

#include "runtime/values/value.h"

namespace tarvik {

struct Chunk;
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

// The running fiber's operand stack. Every slot below depth holds an owned reference.
struct OperandStack {
    Value* base;
    u32 depth;
    u32 capacity;  // the --stack= setting
};

extern OperandStack operand_stack;

// The scope global lookups start from: the running frame's globals, or the root table when
// no frame is left. Set at every frame change.
extern VarTable* current_globals;

// The program's main chunk, set before the program runs. Stack traces search its constants
// for the names of functions.
extern Chunk* main_chunk;

}  // namespace tarvik
