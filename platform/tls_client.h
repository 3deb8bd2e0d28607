// The TLS client layer over OpenSSL 3: a TCP connection with a connect time-out, a client
// handshake (certificate and name checking on unless insecure; the system trust store plus
// SSL_CERT_FILE / SSL_CERT_DIR), record reads and writes, and the peer certificate.
// Blocking calls on one connection at a time; safe on I/O threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarvik {

struct TlsConnection;

struct TlsConnectParams {
    std::string host;
    int port = 0;
    bool insecure = false;
    int connect_timeout_ms = 30000;
    int io_timeout_ms = 30000;
    std::string server_name;  // empty: the host
};

// A connected socket (blocking, with receive and send time-outs when io_ms >= 1), or -1.
int tcp_connect_timeout(const std::string& host, int port, int connect_ms, int io_ms);
// The connection, or null with the reason in error.
TlsConnection* tls_connect(const TlsConnectParams& params, std::string& error);
// Plaintext bytes written, or -1.
long tls_write(TlsConnection* c, const void* data, size_t length);
// Bytes read (1 or more), 0 when the peer closed, -1 on an error or time-out.
long tls_read(TlsConnection* c, void* out, size_t maximum);
// Frees the connection and closes its socket (no close message to the peer).
void tls_free(TlsConnection* c);
// The peer certificate's DER bytes and its subject's common name (or one-line subject).
bool tls_peer_certificate(TlsConnection* c, std::string& der, std::string& subject);

}  // namespace tarvik
