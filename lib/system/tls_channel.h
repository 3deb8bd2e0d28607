// TLS channels of the Tls module: the buffered line, count and whole-stream readers over a
// connection, the last error text, and the table of handles (generation in the upper 32
// bits, slot index + 1 in the lower) so that a stale handle is refused.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/tls_client.h"

namespace tarvik::tls {

struct TlsChannel {
    TlsConnection* connection = nullptr;
    std::string buffer;  // plaintext received and not yet handed out, from `position`
    size_t position = 0;
    std::string last_error;
    int busy = 0;          // asynchronous jobs holding the channel
    bool closing = false;  // closed while busy: freed by the last job's completion
};

constexpr size_t MAX_LINE = 1048576;
constexpr size_t MAX_TEXT = 268435456;

// The readers: true with the text, false on failure (the reason, if any, in last_error).
bool read_line(TlsChannel& ch, std::string& out);
bool read_n(TlsChannel& ch, int64_t count, std::string& out);
bool read_all(TlsChannel& ch, std::string& out);
// The total written, 0 for no data, -1 on failure ("TLS write failed" recorded).
int64_t write(TlsChannel& ch, const char* data, size_t length);

// The handle table (VM thread only).
uint64_t table_add(TlsChannel* ch);  // 0 when it cannot grow
TlsChannel* table_get(int64_t handle);
void table_remove(int64_t handle);
// Frees the connection and the channel.
void free_channel(TlsChannel* ch);

}  // namespace tarvik::tls
