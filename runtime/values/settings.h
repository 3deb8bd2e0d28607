// Process-wide settings. The command line fills them once, before the runtime starts;
// everything else only reads them. The flags verbose_enabled, trace_enabled, color_enabled,
// emoji_enabled and quiet_diagnostics live with the diagnostics printers (runtime/errors/diag.h).
#pragma once

#include "runtime/values/value.h"

namespace tarvik {

// Ranges the command line enforces, and the defaults.
constexpr u32 STACK_SLOTS_MIN = 65, STACK_SLOTS_MAX = 65535, STACK_SLOTS_DEFAULT = 4096;
constexpr u32 MAX_FRAMES_MIN = 8, MAX_FRAMES_MAX = 1024, MAX_FRAMES_DEFAULT = 64;
// --fibers and --fifo are raised to the next power of two after the range check.
constexpr u32 MAX_FIBERS_MIN = 3, MAX_FIBERS_MAX = 1024, MAX_FIBERS_DEFAULT = 256;
constexpr u32 FIFO_SIZE_MIN = 9, FIFO_SIZE_MAX = 1024, FIFO_SIZE_DEFAULT = 1024;
constexpr u32 MAX_SLABS_MIN = 1, MAX_SLABS_MAX = 65535, MAX_SLABS_DEFAULT = 1024;
constexpr u32 IO_THREADS_MIN = 0, IO_THREADS_MAX = 16, IO_THREADS_DEFAULT = 0;  // 0 = automatic

struct Settings {
    u32 stack_slots = STACK_SLOTS_DEFAULT;  // --stack=: operand-stack slots per fiber
    u16 max_frames = MAX_FRAMES_DEFAULT;    // --frames=: call frames per fiber
    u16 max_fibers = MAX_FIBERS_DEFAULT;    // --fibers=: ready-queue capacity (power of two)
    u16 fifo_size = FIFO_SIZE_DEFAULT;      // --fifo=: free-object FIFO entries (power of two)
    u16 max_slabs = MAX_SLABS_DEFAULT;      // --slabs=: most heap slabs at once
    u32 io_threads = IO_THREADS_DEFAULT;    // --io-threads=: I/O pool workers, 0 = automatic
    const char* library_paths = nullptr;    // --libs=: module search path text, or none
    u32 mem_report_enabled = 0;             // --mem: memory report and leak exit at shutdown
    u32 stats_enabled = 0;                  // --stats: slab, FIFO and I/O statistics at shutdown
    u32 debug_info_enabled = 1;             // cleared by --strip
    u32 optimize_enabled = 1;               // cleared by --no-opt
    u32 jit_enabled = 0;                    // --jit (also --check, inspection, payload start)
    u32 check_mode_enabled = 0;             // --check: the JIT eligibility report
    u32 unsafe_enabled = 0;                 // --unsafe
    u32 debugger_enabled = 0;               // --debug, --dap=
    u32 diagnostics_json = 0;               // --diagnostics json (1) or text (0)
    u32 plugin_verify_enabled = 1;          // cleared by --no-verify: plugin SHA-256 pins only
    u32 time_report_enabled = 0;            // --time, --verbose, --stats: the "[Time]" line
    u32 small_output_enabled = 0;           // --small: the writer drops string symbols
    u32 require_signed = 0;                 // --require-signed
    u32 sign_output = 0;                    // --sign: sign what --compile writes
    u8 signing_key[64] = {};                // the key given to --sign
    char** bundle_paths = nullptr;          // --bundle=: owned texts, accumulated
    i32 bundle_path_count = 0;
    u32 package_version = 0x01000000;       // --min-version=: PackedVersion 1.0.0.0
    u32 script_argc = 0;                    // bare words after the source: script arguments
    char** script_argv = nullptr;           // points into the command line
};

extern Settings settings;

}  // namespace tarvik
