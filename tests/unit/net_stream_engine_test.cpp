// The engines behind socket streams and HttpUtil.DecodeChunked: connecting, listening and
// accepting over loopback with ports picked at run time, options and addresses; and the
// chunked-body decoder fed through a reader, whole and one byte per read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "lib/system/httputil_chunked.h"
#include "platform/net_socket.h"
#include "platform/net_stream_socket.h"

namespace tarvik {
namespace {

TEST(NetStreamSocket, ConnectListenAcceptOverLoopback) {
    EXPECT_EQ(net_socket_type("tcp"), 1);
    EXPECT_EQ(net_socket_type("udp"), 2);
    EXPECT_EQ(net_socket_type("TCP"), 0);
    int port = 0;
    int probe = net_listen_loopback(0, &port);  // a free port, released for Listen below
    ASSERT_GE(probe, 0);
    net_close(probe);
    int listener = net_stream_listen(1, port, 128);
    ASSERT_GE(listener, 0);
    EXPECT_EQ(net_stream_accept(listener), -1);  // nothing pending: at once
    int client = net_stream_connect("127.0.0.1", port, 1);
    ASSERT_GE(client, 0);
    int server = -1;
    for (int i = 0; i < 2000 && server < 0; i++) {
        server = net_stream_accept(listener);
        if (server < 0) usleep(5000);
    }
    ASSERT_GE(server, 0);
    // Accepted like the listening socket: non-blocking. Blocking again for the reads below.
    EXPECT_NE(fcntl(server, F_GETFL) & O_NONBLOCK, 0);
    ASSERT_TRUE(net_set_blocking_with_timeout(server, 200));
    std::string peer, local;
    ASSERT_TRUE(net_socket_address(client, true, peer));
    ASSERT_TRUE(net_socket_address(client, false, local));
    EXPECT_EQ(peer, "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(local.rfind("127.0.0.1:", 0), 0u);
    std::string from_server;
    ASSERT_TRUE(net_socket_address(server, true, from_server));
    EXPECT_NE(from_server.find(local.substr(10)), std::string::npos);  // the same client port
    EXPECT_TRUE(net_set_nodelay(client, true));
    EXPECT_TRUE(net_set_keepalive(client, true));
    EXPECT_TRUE(net_set_timeouts(server, 200, 200));
    ASSERT_TRUE(net_send_all(client, "ping", 4));
    char buf[8];
    EXPECT_EQ(net_recv(server, buf, sizeof buf), 4);
    EXPECT_EQ(net_recv(server, buf, sizeof buf), -1);  // the 200 ms receive time-out
    EXPECT_TRUE(net_shutdown(client, "w"));
    EXPECT_EQ(net_recv(server, buf, sizeof buf), 0);  // the client's sending side is shut
    net_close(server);
    net_close(client);
    net_close(listener);
    EXPECT_EQ(net_stream_connect("127.0.0.1", port, 1), -1);  // nobody listens now
    EXPECT_EQ(net_stream_connect("no-such-host.invalid", 80, 1), -1);
    std::string none;
    EXPECT_FALSE(net_socket_address(-1, true, none));
}

TEST(NetStreamSocket, UdpIsConnectedToItsPeer) {
    int port = 0;
    int probe = net_listen_loopback(0, &port);
    ASSERT_GE(probe, 0);
    net_close(probe);
    int receiver = net_stream_listen(2, port, 0);
    ASSERT_GE(receiver, 0);
    int sender = net_stream_connect("127.0.0.1", port, 2);
    ASSERT_GE(sender, 0);
    ASSERT_TRUE(net_send_all(sender, "dgram", 5));
    char buf[16];
    long n = -1;
    for (int i = 0; i < 2000 && n < 0; i++) {
        n = net_recv(receiver, buf, sizeof buf);
        if (n < 0) usleep(5000);
    }
    EXPECT_EQ(std::string(buf, n > 0 ? size_t(n) : 0), "dgram");
    net_close(sender);
    net_close(receiver);
}

std::string decode(const std::string& data, bool byte_at_a_time) {
    size_t pos = 0;
    return httputil::decode_chunked_stream([&](char* out, size_t n) -> long {
        if (pos >= data.size()) return 0;
        size_t take = std::min(n, data.size() - pos);
        if (byte_at_a_time) take = 1;
        std::copy(data.begin() + long(pos), data.begin() + long(pos + take), out);
        pos += take;
        return long(take);
    });
}

TEST(DecodeChunkedStream, Cases) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"5\r\nhello\r\n0\r\n\r\n", "hello"},
        {"2000000\r\n", ""},  // above 16 MiB
        {"", ""},
        {"3;ext\r\nabc\r\n2\r\nde\r\n0\r\n", "abcde"},
        {"3\r\nabc\r\nzz\r\n", "abc"},         // a size line without digits ends it
        {"3\r\nabc\r\n5\r\nde", "abc"},        // a partial chunk is dropped
        {"3\r\nabc\r\n", "abc"},               // the stream ends after a chunk
        {"A\nabcdefghij\n0\n", "abcdefghij"},  // bare LF lines
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode(c.in, false), c.out) << c.in;
        EXPECT_EQ(decode(c.in, true), c.out) << c.in;
    }
    std::string failing_reader = httputil::decode_chunked_stream([](char*, size_t) -> long { return -1; });
    EXPECT_EQ(failing_reader, "");
}

}  // namespace
}  // namespace tarvik
