// The runtime's doors to the module loader. The loader lives above the runtime (it reads
// .tvx files and downloads modules), so the runtime reaches it only through these functions,
// which the executable installs at start-up. While none is installed, imports fail with a
// message and bundled dependencies cannot run.
#pragma once

#include "runtime/values/value.h"

namespace tarvik {

struct ModuleLoaderHooks {
    // Indexes the library directories of the library path text (once per run; a null text
    // leaves the index to a later call).
    void (*index_library_path)(const char* library_paths);
    // Finds, loads and instantiates a module: a new reference to its module value, or nil
    // after a message. May end the process (pin mismatch 7, frame limit 6, defective file 4).
    // A module whose top level raised leaves the fiber raised and gives nil.
    Value (*resolve_import)(const char* module, const char* version, const char* pin);
    // The SHA-256 text of a module value's record (64 hex digits), or null when it has none.
    const char* (*module_fingerprint)(Value module);
    // Runs and registers the dependencies a loaded bundle carries, before the program's own
    // top level runs on the root fiber.
    void (*load_bundled_deps)();
};
extern ModuleLoaderHooks module_loader_hooks;

}  // namespace tarvik
