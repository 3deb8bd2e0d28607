// Name resolution and reachability for the Net module: blocking calls of the socket library,
// safe to run on I/O threads (they touch no Values).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarvik {

// The addresses of a host as texts, in the order the resolver gives them, at most 32. The
// family selector: 0 any, 2 IPv4, 23 IPv6. Empty when the lookup fails.
std::vector<std::string> net_resolve(const std::string& host, int family_selector);
// The name of an address (version 4 or 6, its bytes in network order).
bool net_reverse_lookup(int version, const uint8_t* bytes, std::string& name);
bool net_hostname(std::string& name);
// The local address the system would use toward the internet, found without sending.
bool net_local_address(std::string& address);
// Whether a TCP connection to host:port succeeds within timeout_ms (shared by all the
// host's addresses; 0 tries without waiting).
bool net_probe(const std::string& host, int64_t port, int timeout_ms);

}  // namespace tarvik
