// The analyzer's view of imported modules: the loader's compile-time lookup installed as the
// compiler's hook. Kept apart from the loader so that a runtime without the compiler links the
// loader without this file.
#include "modules/module_loader.h"

namespace tarvik {

void install_module_loader_with_compiler() {
    install_module_loader();
    import_exports_lookup = resolve_import_for_compiler;
}

}  // namespace tarvik
