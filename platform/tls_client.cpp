#include "platform/tls_client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/net_stream_socket.h"
#include "platform/poll.h"

namespace tarvik {

struct TlsConnection {
    int socket;
    SSL* ssl;
    bool peer_closed;
};

namespace {

// One shared context for checked and one for unchecked connections; OpenSSL 3 contexts are
// safe to share between threads once set up.
SSL_CTX* context(bool insecure) {
    static std::once_flag once;
    static SSL_CTX* checked = nullptr;
    static SSL_CTX* unchecked = nullptr;
    std::call_once(once, [] {
        // OpenSSL's socket layer writes with write(): a peer that has gone must give a failed
        // write, not end the process.
        signal(SIGPIPE, SIG_IGN);
        for (int i = 0; i < 2; i++) {
            SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
            if (ctx == nullptr) continue;
            SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
            SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
            if (i == 0) {
                SSL_CTX_set_default_verify_paths(ctx);  // honours SSL_CERT_FILE and SSL_CERT_DIR
                SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
                checked = ctx;
            } else {
                SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
                unchecked = ctx;
            }
        }
    });
    return insecure ? unchecked : checked;
}

bool is_ip_literal(const std::string& name) {
    unsigned char buf[16];
    return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// The certificate's simple display name: the first of the subject's common name,
// organisational unit, organisation and e-mail address, else its first DNS or e-mail
// alternative name; at most 255 bytes.
std::string display_name(X509* cert) {
    X509_NAME* subject = X509_get_subject_name(cert);
    const int nids[] = {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress};
    for (int nid : nids) {
        int index = X509_NAME_get_index_by_NID(subject, nid, -1);
        if (index < 0) continue;
        ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
        unsigned char* utf8 = nullptr;
        int n = ASN1_STRING_to_UTF8(&utf8, data);
        if (n < 0) continue;
        std::string out(reinterpret_cast<char*>(utf8), size_t(n) > 255 ? 255 : size_t(n));
        OPENSSL_free(utf8);
        return out;
    }
    std::string out;
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names) && out.empty(); i++) {
        const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
        if (g->type == GEN_DNS || g->type == GEN_EMAIL) {
            const ASN1_IA5STRING* s = g->type == GEN_DNS ? g->d.dNSName : g->d.rfc822Name;
            out.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), size_t(ASN1_STRING_length(s)));
        }
    }
    if (names) GENERAL_NAMES_free(names);
    return out.substr(0, 255);
}

}  // namespace

int tcp_connect_timeout(const std::string& host, int port, int connect_ms, int io_ms) {
    if (port < 1 || port > 65535 || host.empty()) return -1;
    // Each address with the connect time-out (none below 1 ms), the socket blocking again after.
    const auto connect_one = [connect_ms](int fd, const sockaddr* address, socklen_t length) {
        if (connect_ms < 1) return connect(fd, address, length) == 0;
        platform_set_nonblocking(fd, true);
        bool ok = connect(fd, address, length) == 0;
        if (!ok && errno == EINPROGRESS) {
            pollfd pfd{fd, POLLOUT, 0};
            int r;
            do {
                r = poll(&pfd, 1, connect_ms);
            } while (r < 0 && errno == EINTR);
            int err = 0;
            socklen_t len = sizeof err;
            ok = r > 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
        return ok && platform_set_nonblocking(fd, false);
    };
    const int found = net_connect_first(host, port, SOCK_STREAM, connect_one);
    if (found >= 0 && io_ms >= 1) {
        timeval tv{};
        tv.tv_sec = io_ms / 1000;
        tv.tv_usec = (io_ms % 1000) * 1000;
        setsockopt(found, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(found, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    return found;
}

TlsConnection* tls_connect(const TlsConnectParams& params, std::string& error) {
    int fd = tcp_connect_timeout(params.host, params.port, params.connect_timeout_ms, params.io_timeout_ms);
    if (fd < 0) {
        error = "tcp connect failed";
        return nullptr;
    }
    SSL_CTX* ctx = context(params.insecure);
    SSL* ssl = ctx ? SSL_new(ctx) : nullptr;
    auto* c = ssl ? static_cast<TlsConnection*>(calloc(1, sizeof(TlsConnection))) : nullptr;
    if (c == nullptr) {
        if (ssl) SSL_free(ssl);
        close(fd);
        error = "out of memory";
        return nullptr;
    }
    c->socket = fd;
    c->ssl = ssl;
    const std::string& name = params.server_name.empty() ? params.host : params.server_name;
    // Server names go out only for host names, never for address literals.
    if (!is_ip_literal(name)) SSL_set_tlsext_host_name(ssl, name.c_str());
    if (!params.insecure) {
        X509_VERIFY_PARAM* vp = SSL_get0_param(ssl);
        X509_VERIFY_PARAM_set_hostflags(vp, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (is_ip_literal(name))
            X509_VERIFY_PARAM_set1_ip_asc(vp, name.c_str());
        else
            X509_VERIFY_PARAM_set1_host(vp, name.c_str(), 0);
    }
    SSL_set_fd(ssl, fd);
    ERR_clear_error();
    int r = SSL_connect(ssl);
    if (r != 1) {
        unsigned long code = ERR_peek_last_error();
        long verify = SSL_get_verify_result(ssl);
        char buffer[200];
        snprintf(buffer, sizeof buffer, "TLS handshake/verification failed (0x%lx)",
                 verify != X509_V_OK ? static_cast<unsigned long>(verify) : code);
        error = buffer;
        tls_free(c);
        return nullptr;
    }
    return c;
}

long tls_write(TlsConnection* c, const void* data, size_t length) {
    if (length < 1) return 0;
    size_t done = 0;
    const char* p = static_cast<const char*>(data);
    while (done < length) {
        size_t piece = length - done > 16384 ? 16384 : length - done;
        ERR_clear_error();
        int n = SSL_write(c->ssl, p + done, int(piece));
        if (n <= 0) return -1;
        done += size_t(n);
    }
    return long(done);
}

long tls_read(TlsConnection* c, void* out, size_t maximum) {
    if (maximum == 0) return 0;
    if (c->peer_closed) return 0;
    if (maximum > 0x40000000) maximum = 0x40000000;
    ERR_clear_error();
    int n = SSL_read(c->ssl, out, int(maximum));
    if (n > 0) return n;
    int err = SSL_get_error(c->ssl, n);
    if (err == SSL_ERROR_ZERO_RETURN) {
        c->peer_closed = true;
        return 0;
    }
    // With SSL_OP_IGNORE_UNEXPECTED_EOF a bare close reads as the end too.
    if (err == SSL_ERROR_SYSCALL && errno == 0) {
        c->peer_closed = true;
        return 0;
    }
    return -1;
}

void tls_free(TlsConnection* c) {
    if (c == nullptr) return;
    if (c->ssl) SSL_free(c->ssl);
    if (c->socket >= 0) close(c->socket);
    free(c);
}

bool tls_peer_certificate(TlsConnection* c, std::string& der, std::string& subject) {
    X509* cert = SSL_get1_peer_certificate(c->ssl);
    if (cert == nullptr) return false;
    unsigned char* bytes = nullptr;
    int n = i2d_X509(cert, &bytes);
    bool ok = n > 0;
    if (ok) {
        der.assign(reinterpret_cast<char*>(bytes), size_t(n));
        OPENSSL_free(bytes);
        subject = display_name(cert);
    }
    X509_free(cert);
    return ok;
}

}  // namespace tarvik
