// Blocking TCP sockets on the IPv4 loopback for a single local peer (the debug adapter's
// editor connection): a listener on 127.0.0.1, one accepted client, byte reads and whole
// sends that retry interruptions, never raise SIGPIPE and give up on a peer that stops
// reading, and a look without waiting for readable data. Plain descriptors; -1 stands for none.
#pragma once

#include <cstddef>
#include <sys/types.h>

namespace tarvik {

enum class LoopbackListenResult {
    Listening,
    NoSocket,   // the socket could not be created
    NotBound,   // binding to the port or listening failed
};

// A blocking IPv4 TCP socket with SO_REUSEADDR bound to 127.0.0.1:port, listening with a
// backlog of 1, into *fd (-1 on failure; a socket that could not be bound is closed).
LoopbackListenResult loopback_listen(unsigned port, int* fd);

// Waits for one connection (retrying interruptions) and sets TCP_NODELAY on it: the client
// descriptor, or -1.
int loopback_accept(int listener);

// One blocking recv of up to size bytes: the count, 0 when the peer closed, -1 on failure
// with *error_number set (EINTR included: the caller decides whether to retry).
ssize_t loopback_recv(int fd, void* buffer, size_t size, int* error_number);

// Sends all size bytes, repeating partial sends and retrying interruptions, without SIGPIPE:
// false on any other failure, and when the peer takes no byte for stall_ms milliseconds (a
// peer that stopped reading holds the sender no longer than that).
bool loopback_send_all(int fd, const void* data, size_t size, int stall_ms);

// Whether normal or priority data (or the peer's end of the connection) can be read within
// timeout_ms milliseconds (0: now, without waiting).
bool loopback_readable_within(int fd, int timeout_ms);

void loopback_close(int fd);

}  // namespace tarvik
