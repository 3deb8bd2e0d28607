// The framing of debug adapter messages: a header of lines ended by an empty line, of which
// only "Content-Length: N" counts (exact case), then a body of N bytes. The reader takes its
// bytes from any source and the writer gives them to any sink (the client socket, or memory in
// tests and the fuzzer).
#pragma once

#include <sys/types.h>

#include "runtime/values/value.h"

namespace tarvik {

constexpr u32 DAP_HEADER_SIZE = 512;            // a header must end within 511 bytes
constexpr u32 DAP_MESSAGE_BUFFER_SIZE = 262144;  // a body and its NUL
constexpr u64 DAP_MAX_BODY = DAP_MESSAGE_BUFFER_SIZE - 2;

// Where message bytes come from: read up to size bytes into buffer and return the count, 0
// at the end of the input, -1 on failure with *error_number set (EINTR is retried).
struct DapByteSource {
    void* context;
    ssize_t (*read)(void* context, void* buffer, size_t size, int* error_number);
};

// Where outgoing bytes go in place of the client socket (the fuzzer and the unit tests keep
// them in memory): true when all size bytes were taken.
struct DapByteSink {
    void* context;
    bool (*write)(void* context, const void* bytes, size_t size);
};

// Reads one message into buffer (DAP_MESSAGE_BUFFER_SIZE bytes): the header byte by byte,
// then the body by its length, NUL-terminated. The body length, or 0 when the input ended, a
// read failed, the header ran over 511 bytes, or its length is missing or outside
// 1..DAP_MAX_BODY.
u64 dap_read_message_from(DapByteSource* source, char* buffer);

// The header of a body of this many bytes into out (at least 48 bytes): its length.
u32 dap_frame_header(u64 body_length, char* out);

}  // namespace tarvik
