// VM start-up, exit and console control. init_vm prepares every process-wide structure of
// the runtime; exit_vm tears them down in a fixed order and ends the process; run_program runs
// a compiled program's top level and then Main on the scheduler; console control events
// (arriving as signals on the control thread) reach script handlers or end the process.
#pragma once

#include "runtime/values/value.h"

namespace tarvik {

struct ObjectTable;

// Monotonic milliseconds at start-up (VM.GetStartTimeMs).
extern u64 vm_start_time;
// The loaded modules: an ObjectTable of module Values (the keys are no Values).
extern ObjectTable* module_table;

// Services that start and stop with the VM; each installs its functions before init_vm, and a
// null entry is skipped.
struct VmServices {
    void (*reset_async_io)();              // start-up: empty operation table and statistics
    void (*start_io_pool)(u32 threads);    // start-up: the I/O workers (0 = automatic count)
    void (*stop_io_pool)();                // exit: workers joined
    void (*shutdown_async_io)();           // exit: pending-operation warning and statistics
    void (*free_timers)();                 // exit: timer functions released
    void (*free_events)();                 // exit: event payloads released, masks cleared
    void (*ffi_unload_all)();              // exit: plugin libraries unloaded
    Value (*canvas_class)();               // the graphics library's canvas class, defined as IGfx
};
extern VmServices vm_services;

// What library modules keep alive by themselves (servers still running and their handlers) is
// let go at exit by functions registered here: each runs once, after the destructor pass and
// before fibers, globals and the heap are released, so the memory report counts it as freed.
// Registering a function twice keeps one entry; at most EXIT_RELEASE_SLOTS functions.
constexpr u32 EXIT_RELEASE_SLOTS = 8;
void add_exit_release(void (*release)());

// Prepares the runtime: I/O state and pool, root globals, start time, free-object FIFO, ready
// queue, fiber and module tables, the IGfx and Exception classes and the console-control
// handler; prints the settings when verbose.
void init_vm();

// Ends the process with status after the orderly teardown. Never returns.
[[noreturn]] void exit_vm(u32 status);

struct Chunk;

// The run entry: makes chunk the main chunk, finds its function constant named Main (exit
// status 4 when there is none) and runs the program with it.
[[noreturn]] void run_program(Chunk* chunk);

// Runs main_chunk's top level to completion on the root fiber, then Main (a function) on its
// own fiber through the scheduler, and exits with Main's result as the status.
[[noreturn]] void run_program_main(Value main_function);

// The console-control handler (control types 0, 1, 2, 5 and 6 map to slots 1 to 5): marks the
// slot pending and wakes the scheduler when a script handler is registered for it; otherwise
// prints the verbose line "Caught unhandled Windows control event %d" and ends the process
// with the slot number. False for other control types.
bool console_ctrl_handler(u32 control_type);
// Unregisters the handler and releases the script handlers.
void remove_ctrl_handler();

// Runs now, one after another, the script handlers of the console-control events marked since
// the scheduler's last turn, for a native that keeps the whole program waiting (a console
// read), nested in that native. Each starts on a fiber of its own as its turn would start it,
// with the same argument, but as a callback of the native named `label`: an operation that
// would suspend that fiber raises 7. An error or exception it does not catch ends the program
// as it does in the handler's own fiber, and so do VM.Exit and the like; the current fiber is
// then cut short and false comes back (the native returns NULL_VALUE at once). While the end
// of the program is pending no handler runs (true).
bool run_signal_handlers_nested(const char* label);
// Whether a script handler is registered for any console-control slot.
bool any_signal_handler();

// Stores (retaining) the script handler of a signal number: 2 serves the interrupt slot (1),
// 15 the shut-down slot (5), and any other number 1..31 its own slot. False for numbers
// outside 1..31. The previous handler is released.
bool set_signal_handler(u32 signal_number, Value handler);

// Releases the value of every module and frees the table.
void free_module_table();

// The static class cell defined as IGfx when the graphics library installs none.
Value default_canvas_class();

}  // namespace tarvik
