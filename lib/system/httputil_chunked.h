// Decoding of an HTTP/1.1 chunked body read from a stream, one read call at a time, behind a
// reader function so that any stream kind (and tests) can drive it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace tarvik::httputil {

// Reads up to n bytes into buffer: the count, 0 at the end, negative on failure.
using ChunkReader = std::function<long(char* buffer, size_t n)>;

constexpr size_t CHUNKED_MAX_BYTES = 16777216;

// The bytes of all complete chunks until the last chunk, a malformed size line, an oversized
// chunk or a failed read; never fails as a whole.
std::string decode_chunked_stream(const ChunkReader& read);

}  // namespace tarvik::httputil
