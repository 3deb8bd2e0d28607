// Destroying the contents of a heap cell: the one place where a value's children are
// released and its buffers freed.
#pragma once

#include "runtime/values/value.h"

namespace tarvik {

// Releases what the cell owns by type, then marks it destroyed: CELL_LIVE cleared,
// CELL_FREE set, ref_count 0, type TYPE_DESTROYED (other flags, CELL_QUEUED among them, are
// left to the caller). A nil cell is left unchanged; a null pointer is ignored.
void destroy_cell_contents(HeapCell* c);

// Destruction of an FFI function: clears its word and frees its buffer and record (plugin
// layer). Called when it is linked in. (A module's record goes back to the module loader
// through its seam.)
void destroy_ffi_function_contents(HeapCell* c) __attribute__((weak));

}  // namespace tarvik
