#include "debugger/dap_wire.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tarvik {

namespace {

// One read that retries interruptions: as the source's read otherwise.
ssize_t read_some(DapByteSource* source, void* buffer, size_t size) {
    for (;;) {
        int error_number = 0;
        const ssize_t n = source->read(source->context, buffer, size, &error_number);
        if (n >= 0 || error_number != EINTR) return n;
    }
}

// The body length the header names: the decimal digits after "Content-Length:" and any
// blanks; 0 when there is none or it is outside 1..DAP_MAX_BODY.
u64 content_length(const char* header, u32 size) {
    static const char NAME[] = "Content-Length:";
    const u32 name_length = sizeof NAME - 1;
    for (u32 at = 0; at + name_length <= size; at++) {
        if (memcmp(header + at, NAME, name_length) != 0) continue;
        u32 p = at + name_length;
        while (p < size && (header[p] == ' ' || header[p] == '\t')) p++;
        u64 value = 0;
        bool digits = false;
        while (p < size && header[p] >= '0' && header[p] <= '9') {
            digits = true;
            value = value * 10 + u64(header[p] - '0');
            if (value > DAP_MAX_BODY) return 0;
            p++;
        }
        return digits ? value : 0;
    }
    return 0;
}

}  // namespace

u64 dap_read_message_from(DapByteSource* source, char* buffer) {
    char header[DAP_HEADER_SIZE];
    u32 have = 0;
    for (;;) {
        if (have >= DAP_HEADER_SIZE - 1) return 0;
        if (read_some(source, header + have, 1) != 1) return 0;
        have++;
        if (have >= 4 && memcmp(header + have - 4, "\r\n\r\n", 4) == 0) break;
    }
    const u64 length = content_length(header, have);
    if (length == 0) return 0;
    u64 got = 0;
    while (got < length) {
        const ssize_t n = read_some(source, buffer + got, size_t(length - got));
        if (n <= 0) return 0;
        got += u64(n);
    }
    buffer[length] = '\0';
    return length;
}

u32 dap_frame_header(u64 body_length, char* out) {
    return u32(snprintf(out, 48, "Content-Length: %llu\r\n\r\n", (unsigned long long)body_length));
}

}  // namespace tarvik
