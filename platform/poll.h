// Waiting on descriptors and non-blocking socket transfers for the I/O reactor: poll (never
// select, whose descriptor sets stop at 1023), recv and send that never block and never raise
// SIGPIPE, and the failures of socket calls sorted into the classes the reactor acts on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <poll.h>
#include <sys/types.h>

namespace tarvik {

// What a failed socket call means to the reactor.
enum class SocketErrorClass : uint8_t {
    Retry,     // would block or interrupted: try again later
    Reset,     // connection reset, aborted or refused, network reset, broken pipe
    Shutdown,  // the socket was shut down, or the descriptor is no (longer a) socket
    Other,     // anything else
};

// The class of an errno value from recv, send or poll.
SocketErrorClass platform_socket_error_class(int error_number);

// The class of a failed send or recv on the socket fd: as platform_socket_error_class, except
// that a broken pipe on a socket whose own side was shut for writing (Shutdown("w") or "rw")
// is a shut-down socket, not a connection the peer reset.
SocketErrorClass platform_socket_failure_class(int fd, int error_number);

// poll over the descriptors, up to timeout_ms (negative: no limit). The number of ready
// descriptors, 0 on time-out or when a signal interrupted the wait, -1 on failure (errno set).
int platform_poll(struct pollfd* fds, size_t count, int timeout_ms);

// Puts the descriptor into non-blocking mode (on) or back into blocking mode. False on failure.
bool platform_set_nonblocking(int fd, bool on = true);

// Whether the descriptor is still an open socket (it answers a query of its socket type).
bool platform_is_socket(int fd);

// After a write to the descriptor found no room (EAGAIN), waits for room as a blocking write
// would. A descriptor in blocking mode has waited already (a socket up to its send time-out):
// false at once. A non-blocking one (a socket an asynchronous operation was armed on, a
// descriptor shared with another program that made it non-blocking) waits in poll, without
// spinning, until it can take bytes, at most the send time-out of a socket (SO_SNDTIMEO; when
// it has none, and for any other descriptor, as long as it takes). True when there is room;
// false when the time-out passed first (errno EAGAIN) or the descriptor failed or hung up
// (errno the socket's pending error, else EPIPE).
bool platform_wait_for_room(int fd);

// recv and send that never block (MSG_DONTWAIT) and never raise SIGPIPE (MSG_NOSIGNAL): the
// byte count, 0 when the peer closed (recv) or nothing was taken (send), -1 on failure with
// *error_number set.
ssize_t platform_recv(int fd, void* buffer, size_t size, int* error_number);
ssize_t platform_send(int fd, const void* data, size_t size, int* error_number);

// The wake-up counter the I/O pool's workers signal and the reactor waits on: one
// non-blocking, close-on-exec eventfd. -1 when it cannot be made.
int platform_eventfd_create();
// Adds one to the counter (from any thread).
void platform_eventfd_signal(int fd);
// Reads the counter back to zero; true when it was signalled.
bool platform_eventfd_drain(int fd);
void platform_eventfd_close(int fd);

}  // namespace tarvik
