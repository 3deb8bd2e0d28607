// The debugger's core: the breakpoint table, the step state, the pending stop at the entry of
// Main, the stop decision and the rule that decides whether the interpreter's line hook stays
// armed. Everything here runs on the VM thread: from the LINE handler through the line hook,
// from the BREAKPOINT handler and from the report of an unhandled exception, all through the
// debugger seam of runtime/seams.h, which install_debugger fills.
//
// The core knows no front end. A stop goes to the stop handler that a front end installed (the
// console prompt, or the debug adapter while an editor is connected); a front end that can ask
// for a pause while the program runs installs a pause poll, which the line hook asks at every
// line. Front ends change the breakpoint table and the step state only through the functions
// below.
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

// What a front end does at a stop (kind a StopKind, text such as "Breakpoint 2"): it returns
// when the program is to go on.
using StopHandler = void (*)(CallFrame* frame, u32 kind, const char* text);
// Asked at every line while installed (a front end that takes requests while the program
// runs): true when the program is to stop at this line with STOP_PAUSE.
using PausePoll = bool (*)();

// Installs the debugger behind the runtime's debugger seam, its stops going to front_end.
// Without arming it only `breakpoint` statements reach it.
void install_debugger(StopHandler front_end);

// The front end that stops go to from now on (null: none, stops pass unseen).
void set_stop_handler(StopHandler handler);
// The pause poll (null: none). While one is installed the line hook stays armed.
void set_pause_poll(PausePoll poll);

// The seam's stop for the `breakpoint` statement: ends any step in progress, then the stop.
void debugger_stop(CallFrame* frame, u32 kind, const char* text);

// The stop after an unhandled exception (the null word when there is none), with the text
// "Unhandled exception: code N"; the runtime ends the program when it returns.
void post_mortem(CallFrame* frame, Value exception);

// Arms the line hook and the stop at the entry of Main (--debug with line information kept).
void arm_debugger();

// Forgets every breakpoint and step and restarts the ids at 1 (for tests); the installed
// stop handler and pause poll stay.
void reset_debugger_state();

// The stop decision at a line marker.
void debug_line_hook(CallFrame* frame);

// Adds a breakpoint on a line (1..65535) of a file (null or empty: any file): its id, or 0
// when nothing was added (a line out of range, or the table full). A file of 256 characters
// or more fails after using up an id.
u32 add_breakpoint(const char* file, i64 line);

// Removes the breakpoint with this id, keeping the order of the others: false when none has it.
bool delete_breakpoint(u32 id);
void delete_all_breakpoints();
// Removes every breakpoint whose file and the path name each other (breakpoint_file_matches
// either way round, so breakpoints for any file go too), keeping the order of the others.
void delete_breakpoints_of(const char* path);

// The table as it stands, in insertion order (read only): its entries and their count.
const BreakpointEntry* breakpoint_table(i32* count);
// The entry with this id, or null.
const BreakpointEntry* find_breakpoint(u32 id);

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
