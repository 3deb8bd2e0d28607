// One-resource HTTP/1.1 and HTTPS downloads for the module loader: a GET per hop, up to five
// redirects, the whole body in memory, status 200 as the only success.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvik {

// The body (malloc'd, at least one byte, the caller frees it) with its length in
// *out_length; or null with one message in error (cut to error_size).
uint8_t* http_get(const char* url, uint64_t* out_length, char* error, size_t error_size);

namespace httpget {
// Decodes a chunked body; false on malformed or truncated input.
bool decode_chunked_body(std::string_view data, std::string& out);
// The value of a header in a header block (first match, trimmed); false when absent.
bool find_header(std::string_view head, std::string_view name, std::string& value);
}  // namespace httpget

}  // namespace tarvik
