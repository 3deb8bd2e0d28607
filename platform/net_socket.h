// Plain TCP sockets for the system library: listening, accepting, blocking transfers with a
// receive time-out, and closing. Descriptors are ints; -1 means none.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvik {

// An IPv4 stream socket bound to the wildcard address and port with address reuse (the port
// can be bound again while its old connections wait in TIME_WAIT, never while it is listened
// on), listening with the backlog, switched to non-blocking mode. -1 on any failure (nothing
// left open).
int net_listen_ipv4(int port, int backlog);
// The same bound to 127.0.0.1 with address reuse, for tests: the port actually bound (port 0
// picks a free one) goes to *bound_port.
int net_listen_loopback(int port, int* bound_port);
// A waiting connection, or -1 when none waits (or accepting failed).
int net_accept(int listener);
// Blocking mode in which a receive, and a send, waits at most the time-out in milliseconds for
// the peer (a send that moves no byte in that time fails).
bool net_set_blocking_with_timeout(int fd, int timeout_ms);
// One receive; the count, 0 when the peer closed, -1 on error or time-out (EINTR repeated).
long net_recv(int fd, void* buffer, size_t size);
// Sends all bytes (EINTR repeated); false when a send fails or sends nothing.
bool net_send_all(int fd, const void* data, size_t size);
// A blocking connection to 127.0.0.1:port, or -1.
int net_connect_loopback(int port);
void net_close(int fd);

}  // namespace tarvik
