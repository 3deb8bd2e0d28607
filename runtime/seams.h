// The runtime's seams: every place where the runtime (or the compiler below the module
// loader) reaches code that lives above it or beside it and may be missing from a build. Each
// seam is a small struct of entry points; `seams` holds one of each, filled with defaults that
// do nothing, and the executables install what they link at start-up, before init_vm:
//
//   seam          installed by                               without it
//   compile       tarvikvm (the compiler)                    VM.Compile and VM.Eval raise error 6
//   modules       both executables (install_module_loader)   imports fail, modules have no exports
//   jit           the JIT, from the executables              functions run interpreted
//   debugger      the debugger, from the executables         no stops, no client to tell
//   destructors   init_vm (the boundary call machinery)      Destructor methods are found, not run
//
// No runtime file includes the code behind a seam; the code behind it includes this header.
// A seam's entry points are called through `seams` only, never stored elsewhere, so that an
// installation takes effect everywhere at once.
#pragma once

#include "runtime/values/value.h"

namespace tarvik {

struct CallFrame;
struct Chunk;
struct FunctionRecord;
struct ObjectTable;

// ---- compile: VM.Compile and VM.Eval -------------------------------------------------------

struct CompileSeam {
    // False while no compiler is installed: VM.Compile and VM.Eval then raise a runtime error
    // the program can catch (the runtime stub of self-contained executables has no compiler).
    bool present;
    // Compiles text as a module named source_name, with the program's diagnostics settings
    // except that the text needs no entry point and gives no warnings. The main chunk (owned
    // by the caller), or null after the compiler's own messages.
    Chunk* (*compile)(const char* text, const char* source_name);
};

// ---- modules: the module loader -------------------------------------------------------------

// One export of an imported module as the analyzer sees it while compiling.
struct ImportedExport {
    char* name;  // owned (malloc)
    u32 type;    // the export's TypeMask; 0 when none was recorded
};

// Frees what ModuleSeam::import_exports handed out.
void free_imported_exports(ImportedExport* list, u32 count);

struct ModuleSeam {
    // False while no loader is installed: VM.Import then raises a runtime error.
    bool present;
    // Indexes the library directories of the library path text (once per run; a null text
    // leaves the index to a later call).
    void (*index_library_path)(const char* library_paths);
    // Finds, loads and instantiates a module: a new reference to its module value, or nil
    // after a message. *end_status is set to the status the program must end with after a
    // failure it cannot go on from (a pin mismatch 7, at once; no room for the module's frames
    // 6; a defective module file 4), else 0. A module whose top level raised leaves the fiber
    // raised and gives nil.
    Value (*resolve_import)(const char* module, const char* version, const char* pin, u32* end_status);
    // The SHA-256 text of a module value's record (64 hex digits), or null when it has none.
    const char* (*module_fingerprint)(Value module);
    // Runs and registers the dependencies a loaded bundle carries, before the program's own
    // top level runs on the root fiber: 0, or the status the program must end with (a
    // dependency refused under --require-signed 4).
    u32 (*load_bundled_deps)();
    // The export table of a module value, or null when it has none (a module still loading).
    ObjectTable* (*export_table)(Value module);
    // The name of a module cell as values print it, or null when the cell carries no record
    // the loader knows (printed as an unknown kind then).
    const char* (*module_name)(const HeapCell* cell);
    // Releases what a module cell owns (its record, scope and export entries); the cell's
    // payload is 0 afterwards.
    void (*destroy_module)(HeapCell* cell);
    // Compile time: the exports of the module an import statement names, each with the type
    // its export carries: the count, with *out set to an owned array (free_imported_exports),
    // or 0 with *out null when no module was found. Imported names stay untyped without it.
    u32 (*import_exports)(const char* module, ImportedExport** out);
};

// ---- jit: native code for functions ---------------------------------------------------------

// Longest JIT IR of a function that is handed to the code generator.
constexpr u32 JIT_IR_MAX_COMPILE_BYTES = 4096;

struct JitSeam {
    // Compiles the function's JIT IR into machine code and installs the code, its size, the
    // register count and the class-guard table in its FunctionRecord; on any failure the
    // function stays interpreted and nothing is reported. Callers set FN_JIT_TRIED first and
    // call it only when the IR is 1 to JIT_IR_MAX_COMPILE_BYTES bytes long.
    void (*compile_function)(Value function);
    // Compiles every function of the chunk flagged for the JIT and not tried yet (function
    // constants and class methods, recursively into their chunks). Called with the JIT on:
    // on a program's main chunk after its top level has run and before Main starts, and by
    // the module and bundle loaders on a module's chunk before its top level runs.
    void (*warm_chunk)(Chunk* chunk);
    // (The .tvx reader, which sits above the JIT, checks the JIT IR of the files it reads
    // with jit/ir.h itself, against each function's declared types.)

    // Compiled code relies on what it found in classes and functions when it was compiled: the
    // method a call resolves to, a field's slot, the function a name is bound to. The runtime
    // tells the JIT, before anything is released, when such a thing changes; the JIT then stops
    // the code that relied on it from being used. Called only for classes and functions marked
    // jit_watched (is_jit_watched).
    // A member of the class was set (`layout`: the class's fields changed, so slots may move).
    void (*class_changed)(Value cls, u64 hash, bool layout);
    // The function was patched, or the class or function was replaced where a name binds it,
    // or is about to be destroyed.
    void (*value_changed)(Value v);
    // Every class links again at its next use while an override that no longer fits its base
    // may be refused again (error 6, at the access that links): no compiled code that relies on
    // a class goes on without that access.
    void (*classes_relinked)();
    // The record of a function whose code the JIT installed (jit_info) is destroyed: its code is
    // released, once no compiled code can still be running in it.
    void (*release_code)(FunctionRecord* rec);
    // The cell of a function whose code the JIT installed is destroyed while compiled code may
    // run (an activation of it may be going on, reading its record: its name look-ups, its
    // class, its constants): true when the JIT keeps the record, which is then freed
    // (free_function_record) once the last entry into compiled code has returned.
    bool (*keep_record)(FunctionRecord* rec);
    // The program ends while compiled frames are cut short (an exit from a fiber that waits
    // above compiled code): they never return, so the records kept for them are freed now and
    // none is kept from here on.
    void (*frames_abandoned)();
    // The scheduler begins a turn: code the JIT released while compiled code ran is unmapped
    // here once no entry into compiled code is in progress (a turn of a held run has compiled
    // frames below it; the JIT sees that itself). May be null.
    void (*safe_point)();
    // Whether compiled code's frames are on the machine stack (an entry into compiled code is
    // in progress). May be null.
    bool (*code_running)();
};

// ---- debugger: stops, prompts and the debug client -------------------------------------------

// While non-zero, LINE saves the frame's ip and calls the debugger's line hook. A plain global
// tested by one load per line marker: a run without a debugger pays nothing more.
extern u32 debug_hook_enabled;

// Why the program stopped, as the debugger's prompt reports it.
enum StopKind : u32 {
    STOP_ENTRY = 0,
    STOP_BREAKPOINT = 1,
    STOP_STEP = 2,
    STOP_EXCEPTION = 3,
    STOP_PAUSE = 4,
};

struct DebuggerSeam {
    // Called by LINE while debug_hook_enabled: decides whether the program stops here;
    // returns when it may continue.
    void (*line_hook)(CallFrame* frame);
    // Reports a stop with its text and runs the "(tdb) " command loop (or tells an attached
    // debug client); returns when the program continues. A stop ends any step in progress and
    // leaves debug_hook_enabled on exactly while something can still stop the program at a line.
    void (*prompt)(CallFrame* frame, u32 kind, const char* text);
    // The stop for an unhandled exception under --debug; the program does not resume after it.
    void (*post_mortem)(CallFrame* frame, Value exception);
    // Called first by the exit path: tells a connected debug client the exit status.
    void (*exited)(i32 status);
};

// ---- destructors: Destructor methods --------------------------------------------------------

struct DestructorSeam {
    // Calls `method` bound to `instance` without arguments, with errors handled at the
    // boundary between native and script code.
    void (*call)(Value instance, Value method);
};

// ---- the installed seams --------------------------------------------------------------------

struct Seams {
    CompileSeam compile;
    ModuleSeam modules;
    JitSeam jit;
    DebuggerSeam debugger;
    DestructorSeam destructors;
};

// What is installed now; starts out as default_seams.
extern Seams seams;
// The entry points that do nothing (what a build without the code behind a seam has).
extern const Seams default_seams;

}  // namespace tarvik
