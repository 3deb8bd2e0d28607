// The socket side of socket streams: connecting (TCP or UDP, every resolved address in turn),
// dual-stack listening, accepting, options and numeric addresses. Plain descriptors; the
// stream records that wrap them live with the Stream module.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <string>

namespace tarvik {

// Resolves host and port for sockets of socktype (SOCK_STREAM or SOCK_DGRAM) and tries every
// resolved address in turn: a new close-on-exec socket for it goes to connect_one, which
// connects it to the address and answers whether it did (a socket it did not connect is closed
// here). The first connected socket, or -1 (no resolution, or no address that connects).
int net_connect_first(const std::string& host, int port, int socktype,
                      const std::function<bool(int fd, const sockaddr* address, socklen_t length)>& connect_one);

// 1 for "tcp", 2 for "udp", 0 for any other protocol text.
int net_socket_type(const std::string& protocol);
// A connected blocking socket of the type (1 or 2), or -1 (failed resolution or no address
// that connects). Safe on I/O threads. A connection is waited for in poll, which also
// watches `cancel` when it is a descriptor (>= 0): once that is readable the connect gives
// up (-1, its socket closed). The name lookup before it cannot be cut short.
int net_stream_connect(const std::string& host, int port, int type, int cancel = -1);
// A non-blocking socket bound to the wildcard address (IPv6 serving IPv4 too when available,
// else IPv4) on the port's low 16 bits, listening with the backlog for TCP; -1 on failure.
int net_stream_listen(int type, int port, int backlog);
// One pending connection, non-blocking like the listening socket it came from (synchronous
// reads on it answer at once), or -1.
int net_stream_accept(int listener);
bool net_set_timeouts(int fd, long receive_ms, long send_ms);
// "r" the receiving side, "w" the sending side, anything else both.
bool net_shutdown(int fd, const std::string& how);
// "[host]:port" for IPv6, "host:port" otherwise; false when unavailable.
bool net_socket_address(int fd, bool peer, std::string& out);
bool net_set_nodelay(int fd, bool on);
bool net_set_keepalive(int fd, bool on);

}  // namespace tarvik
