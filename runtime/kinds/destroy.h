// Destroying the contents of a heap cell: the one place where a value's children are
// released and its buffers freed.
#pragma once

#include "runtime/values/value.h"

namespace tarvik {

// Releases what the cell owns by type, then marks it destroyed: CELL_LIVE cleared,
// CELL_FREE set, ref_count 0, type TYPE_DESTROYED (other flags, CELL_QUEUED among them, are
// left to the caller). A nil cell is left unchanged; a null pointer is ignored.
void destroy_cell_contents(HeapCell* c);

// The records other layers define go back to them: a module's through the module seam, an FFI
// function's through the release the plugin layer installs (install_plugin_services), a
// stream's read buffer through the Stream library's. Null while none is installed.
extern void (*plugin_record_release)(void* record);
extern void (*stream_buffer_release)(void* buffer);

}  // namespace tarvik
