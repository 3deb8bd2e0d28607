#include "platform/net_resolve.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/platform.h"

namespace tarvik {

namespace {

std::string print_address(const sockaddr* sa) {
    char buffer[65];
    const void* where = sa->sa_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr)
                                                 : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
    if (inet_ntop(sa->sa_family, where, buffer, sizeof buffer) == nullptr) return std::string();
    return buffer;
}

// The local address of a datagram socket connected toward a public address (no packet is sent).
bool local_via(int family, const char* public_address, std::string& out) {
    int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_storage target{};
    socklen_t len;
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&target);
        a->sin_family = AF_INET;
        a->sin_port = htons(53);
        inet_pton(AF_INET, public_address, &a->sin_addr);
        len = sizeof(sockaddr_in);
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&target);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(53);
        inet_pton(AF_INET6, public_address, &a->sin6_addr);
        len = sizeof(sockaddr_in6);
    }
    bool ok = false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&target), len) == 0) {
        sockaddr_storage local{};
        socklen_t local_len = sizeof local;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) == 0) {
            out = print_address(reinterpret_cast<sockaddr*>(&local));
            ok = !out.empty();
        }
    }
    close(fd);
    return ok;
}

}  // namespace

std::vector<std::string> net_resolve(const std::string& host, int family_selector) {
    std::vector<std::string> out;
    addrinfo hints{};
    hints.ai_family = family_selector == 2 ? AF_INET : family_selector == 23 ? AF_INET6 : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return out;
    for (addrinfo* p = list; p && out.size() < 32; p = p->ai_next) {
        if (p->ai_family != AF_INET && p->ai_family != AF_INET6) continue;
        std::string text = print_address(p->ai_addr);
        if (!text.empty()) out.push_back(text);
    }
    freeaddrinfo(list);
    return out;
}

bool net_reverse_lookup(int version, const uint8_t* bytes, std::string& name) {
    sockaddr_storage ss{};
    socklen_t len;
    if (version == 4) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        memcpy(&a->sin_addr, bytes, 4);
        len = sizeof(sockaddr_in);
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        memcpy(&a->sin6_addr, bytes, 16);
        len = sizeof(sockaddr_in6);
    }
    char host[1025];
    if (getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, nullptr, 0, 0) != 0) return false;
    name = host;
    return true;
}

bool net_hostname(std::string& name) {
    char buffer[256];
    if (gethostname(buffer, sizeof buffer) != 0) return false;
    buffer[sizeof buffer - 1] = '\0';
    name = buffer;
    return true;
}

bool net_local_address(std::string& address) {
    if (local_via(AF_INET, "8.8.8.8", address)) return true;
    if (local_via(AF_INET6, "2001:4860:4860::8888", address)) return true;
    std::string host;
    if (!net_hostname(host)) return false;
    addrinfo hints{};
    hints.ai_flags = AI_ADDRCONFIG;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) return false;
    address = print_address(list->ai_addr);
    freeaddrinfo(list);
    return !address.empty();
}

bool net_probe(const std::string& host, int64_t port, int timeout_ms) {
    std::string service = std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0) return false;
    uint64_t deadline = platform_monotonic_ns() + uint64_t(timeout_ms) * 1000000ull;
    bool reached = false;
    for (addrinfo* p = list; p && !reached; p = p->ai_next) {
        int fd = socket(p->ai_family, p->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, p->ai_protocol);
        if (fd < 0) continue;
        if (connect(fd, p->ai_addr, p->ai_addrlen) == 0) {
            reached = true;
        } else if (errno == EINPROGRESS) {
            uint64_t now = platform_monotonic_ns();
            int left = now >= deadline ? 0 : int((deadline - now) / 1000000ull);
            pollfd pfd{fd, POLLOUT, 0};
            int r;
            do {
                r = poll(&pfd, 1, left);
            } while (r < 0 && errno == EINTR);
            if (r > 0) {
                int err = 0;
                socklen_t len = sizeof err;
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) reached = true;
            }
            if (!reached && platform_monotonic_ns() >= deadline) {
                close(fd);
                break;
            }
        }
        close(fd);
    }
    freeaddrinfo(list);
    return reached;
}

}  // namespace tarvik
