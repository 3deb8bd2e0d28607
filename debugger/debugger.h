// The debugger's core: the breakpoint table, the step state, the pending stop at the entry of
// Main and the rule that decides whether the interpreter's line hook stays armed. Everything
// here runs on the VM thread: from the LINE handler through the line hook, from the
// BREAKPOINT handler and from the report of an unhandled exception, all through the debugger
// seam of runtime/seams.h, which install_debugger fills.
#pragma once

#include "runtime/values/value.h"

namespace tarvik {

struct CallFrame;
struct Chunk;

enum StepMode : u32 {
    STEP_NONE = 0,
    STEP_INTO = 1,
    STEP_OVER = 2,
    STEP_OUT = 3,
};

constexpr i32 MAX_BREAKPOINTS = 64;
constexpr u32 BREAKPOINT_FILE_SIZE = 256;  // bytes of a breakpoint's file text, its NUL included
constexpr u32 BREAKPOINT_MAX_LINE = 65535;

struct BreakpointEntry {
    u32 id;
    u32 line;     // 1..65535
    u32 enabled;  // 1 when created
    u32 hits;     // times the line hook matched the entry
    char file[BREAKPOINT_FILE_SIZE];  // empty: any file
};

struct DebuggerState {
    u8 stop_at_entry;  // a stop at the first line of Main is pending
    u32 step_mode;     // a StepMode
    u32 step_fiber_id;
    i32 step_frame_count;
    BreakpointEntry breakpoints[MAX_BREAKPOINTS];  // in insertion order
    i32 breakpoint_count;
    u32 next_breakpoint_id;  // starts at 1; never reused within a run
    u8 jit_note_printed;
    u8 prompt_active;  // the command loop runs: no line hook, no nested prompt
};

extern DebuggerState debugger;

// Installs the debugger behind the runtime's debugger seam. Without arming it only
// `breakpoint` statements reach it.
void install_debugger();

// Arms the line hook and the stop at the entry of Main (--debug with line information kept).
void arm_debugger();

// Forgets every breakpoint and step and restarts the ids at 1 (for tests).
void reset_debugger_state();

// The stop decision at a line marker.
void debug_line_hook(CallFrame* frame);

// Adds a breakpoint from "file:line" or "line" (split at the last ':'; an empty file part
// means any file): its id, or 0 when nothing was added. A file part of 256 characters or more
// fails after using up an id.
u32 add_breakpoint(const char* spec);

// Removes the breakpoint with this id, keeping the order of the others: false when none has it.
bool delete_breakpoint(u32 id);
void delete_all_breakpoints();

// Whether a breakpoint's file text names the chunk's file (null: not known yet). An empty
// breakpoint file matches every chunk; otherwise the shorter text must be the tail of the
// longer one, starting at its beginning or after a '/' or '\', once leading "./" and ".\" are
// dropped from both.
bool breakpoint_file_matches(const char* breakpoint_file, const char* chunk_file);

// The first line marker of a function body and the file name given before it: false when the
// body has no line marker.
bool function_first_line(const Chunk* chunk, const char** file, u32* line);

void start_stepping(u32 mode);
void finish_frame();
void continue_execution();
void refresh_hook_flag();

// The one-time note that stepping does not reach functions compiled by the JIT.
void print_jit_note();

// Display texts of a frame: its function name or "<anon>", its chunk's file name or
// "<unknown>", its current line (0 before its first line marker).
const char* frame_function_text(const CallFrame* frame);
const char* frame_file_text(const CallFrame* frame);
u32 frame_line(const CallFrame* frame);

}  // namespace tarvik
