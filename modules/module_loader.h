// The module loader: programs import compiled modules (.tvx files) by name or by HTTPS URL,
// with a version request and optionally a SHA-256 pin. Loaded modules live in the process-wide
// module table (runtime/sched/vm.h), shared by modules from files, from the library index,
// from bundles and from downloads, so a module is known by its name and version alone. A
// found module is instantiated once: its top level runs in a module scope of its own, and what
// it exports becomes the module value's properties.
//
// The runtime and the analyzer reach the loader only through the module seam (runtime/seams.h),
// which install_module_loader fills at start-up.
#pragma once

#include <cstdio>

#include "modules/version_request.h"
#include "runtime/seams.h"
#include "runtime/values/value.h"

namespace tarvik {

struct Chunk;
struct VarTable;
struct ObjectTable;
struct PendingDependencyList;

// The payload of a module value (a cell of TYPE_MODULE); owned by that cell.
struct ModuleRecord {
    VarTable* scope;          // the module's globals; null while deferred
    char* name;               // owned
    u32 version;              // packed
    ObjectTable* exports;     // the scope's property table; null while deferred
    char sha256_hex[65];      // 64 lower-case hex digits of the whole image; empty while deferred
    char* path;               // owned; the file of a deferred module, else null
    u8 loaded;                // 0 deferred, 1 instantiated
};

constexpr u32 MODULE_PATH_MAX = 4096;    // paths stay below this many characters
constexpr u32 MODULE_MAX_CANDIDATES = 8;
constexpr u32 MODULE_NAME_MAX = 255;     // base names and URL names are cut to this

// Installs the loader behind the module seam (runtime/seams.h); start-up calls it once.
void install_module_loader();

// The module table key: FNV-1a-64 of the name XOR 2654435761 x version (on 64 bits).
u64 module_table_key(const char* name, u32 version);
// Whether version satisfies the request.
bool version_satisfies(const VersionRequest& request, u32 version);
// "a.b.c.d" into out (at least 16 bytes).
const char* version_text(u32 version, char* out);

// The library directory (TARVIK_LIBS, else ~/.tarvik/libs) into out (MODULE_PATH_MAX bytes).
bool library_directory(char* out);
// Enters every module file of the ";"-separated directories into the module table as deferred;
// once per run (a null text leaves it to a later call).
void index_library_path(const char* library_paths);

// Finds and instantiates a module (see the header comment): a new reference to its module
// value, or nil after a message. Ends the process on a pin mismatch (7), at the frame limit
// (6) and for a defective module file (4). A top level that raised leaves the fiber raised.
Value resolve_import(const char* module, const char* request, const char* pin);

// The names and TypeMasks the module named by the text exports (its EXPORT instructions, in
// code order), found as resolve_import finds files; 0 when none is found.
u32 resolve_import_for_compiler(const char* module, ImportedExport** out);

// Loads and instantiates a module file (".tvx" appended unless the path ends so); null after
// a message.
ModuleRecord* load_module_file(const char* path, const char* pin);
// Loads and instantiates a module image; null after a message.
ModuleRecord* load_module_from_memory(const char* name, const u8* bytes, u64 size, const char* pin);

// Runs a validated chunk as a module's top level in a fresh module scope on the current
// fiber (with the JIT on, its functions are compiled first), fixes up its classes and frees
// the chunk. A new record (name copied, no version,
// no fingerprint), or null when the top level raised or suspended (the chunk is freed all the
// same).
ModuleRecord* instantiate_module_chunk(Chunk* chunk, const char* name);

// A module value holding rec (the value owns it).
Value new_module_value(ModuleRecord* rec);
// The record of a module value, or null.
ModuleRecord* module_record_of(Value module);
// Enters module (the table takes over the reference) under the key of (name, version),
// replacing an entry with that key; the table is created when missing.
void insert_module(const char* name, u32 version, Value module);
// Frees a record that no module value holds.
void free_module_record(ModuleRecord* rec);

// Runs and registers every dependency of the list (packed in a bundle), in order, then frees
// the list's entries; the list becomes empty.
void run_bundled_dependencies(PendingDependencyList* list);
// The dependencies of the bundle the program was loaded from (load_bundled_deps).
void load_bundled_deps();
// Enters a dependency's record into the module table under (name, version).
void register_bundle_dependency(const char* name, u32 version, ModuleRecord* rec);

// Writes a bundle: the main chunk and the main sections of the dependency files. Returns
// whether it was published (digest, when given, then holds its SHA-256). Early refusals return
// false after a message; failures once the output exists end the process with status 4.
bool pack_static_bundle(Chunk* chunk, char* const* dependency_paths, i32 count, const char* output, u8* digest,
                        const u8* secret_key);

// Forgets the library index (tests).
void reset_library_index_for_testing();

}  // namespace tarvik
