// What the analyzer learns about an imported module while compiling: the names the module
// exports, each with the TypeMask its export carries. The module loader, which lives above the
// compiler, installs the lookup; while none is installed, imported names stay untyped.
#pragma once

#include "runtime/values/value.h"

namespace tarvik {

struct ImportedExport {
    char* name;  // owned (malloc)
    u32 type;    // the export's TypeMask; 0 when none was recorded
};

// The exports of the module named by the text (as an import statement names it): the count,
// with *out set to an owned array (malloc; free each name, then the array), or 0 with *out
// null when no module was found.
using ImportExportsLookup = u32 (*)(const char* module, ImportedExport** out);
extern ImportExportsLookup import_exports_lookup;

// Frees what a lookup handed out.
void free_imported_exports(ImportedExport* list, u32 count);

}  // namespace tarvik
