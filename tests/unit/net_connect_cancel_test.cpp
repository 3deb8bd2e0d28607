// A connect that waits for a peer that never answers gives up when its cancel descriptor
// becomes readable, closing its socket; a connect that succeeds with a cancel descriptor
// beside it hands back an ordinary blocking socket. The peer is a listener whose accept queue
// is full (backlog 0, its one place taken by a connection never accepted): the kernel drops
// every further SYN and retries it for minutes.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/net_stream_socket.h"
#include "platform/poll.h"

namespace tarvik {
namespace {

int port_of(int listener) {
    std::string local;
    if (!net_socket_address(listener, false, local)) return -1;
    return std::stoi(local.substr(local.rfind(':') + 1));
}

int open_descriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) n++;
        closedir(d);
    }
    return n;
}

TEST(NetConnectCancel, AConnectNobodyAnswersGivesUpWhenCancelled) {
    const int listener = net_stream_listen(1, 0, 0);
    ASSERT_GE(listener, 0);
    const int port = port_of(listener);
    const int filler = net_stream_connect("127.0.0.1", port, 1);
    ASSERT_GE(filler, 0);
    const int cancel = platform_eventfd_create();
    ASSERT_GE(cancel, 0);
    const int before = open_descriptors();
    std::atomic<bool> returned{false};
    int result = -2;
    std::thread connector([&] {
        result = net_stream_connect("127.0.0.1", port, 1, cancel);
        returned.store(true);
    });
    // Long enough for a refusal or an accept to have come back on loopback; the connect only
    // ends early when the queue has room after all, which leaves this test nothing to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const bool answered = returned.load();
    platform_eventfd_signal(cancel);
    connector.join();
    if (answered) {
        if (result >= 0) close(result);
        GTEST_SKIP() << "the full accept queue answered the connect (" << result << ")";
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(open_descriptors(), before) << "the socket of the connect given up is closed";
    platform_eventfd_close(cancel);
    close(filler);
    close(listener);
}

TEST(NetConnectCancel, AConnectThatSucceedsBesideACancelDescriptorIsBlocking) {
    const int listener = net_stream_listen(1, 0, 16);
    ASSERT_GE(listener, 0);
    const int cancel = platform_eventfd_create();
    ASSERT_GE(cancel, 0);
    const int client = net_stream_connect("127.0.0.1", port_of(listener), 1, cancel);
    ASSERT_GE(client, 0);
    EXPECT_EQ(fcntl(client, F_GETFL) & O_NONBLOCK, 0);
    std::string peer;
    ASSERT_TRUE(net_socket_address(client, true, peer));
    EXPECT_EQ(peer, "127.0.0.1:" + std::to_string(port_of(listener)));
    close(client);
    platform_eventfd_close(cancel);
    close(listener);
}

}  // namespace
}  // namespace tarvik
