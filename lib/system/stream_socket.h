// What other modules of the system library use of Stream values: reading a stream the way the
// Stream module's own readers do (read-ahead bytes first, then the read call of its kind).
#pragma once

#include <cstddef>

#include "runtime/native_api.h"

namespace tarvik {

// Reads up to n bytes from a stream value (borrowed): the count, 0 at the end of input, -1 on
// failure, for a closed stream or for a value that is no stream.
long stream_read_some(Value stream, void* buffer, size_t n);

}  // namespace tarvik
