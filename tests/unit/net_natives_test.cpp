// The Net natives: address texts, classes, bytes and CIDR ranges against Python's ipaddress
// (tests/unit/data/net_cases.txt, made by tests/tools/gen_net_cases.py), and resolution and
// the reachability probe over loopback only, with free ports picked at run time.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/net_socket.h"
#include "runtime/native_api.h"

namespace tarvik {
namespace {

Value call(const std::string& name, std::vector<Value> args) {
    const NativeModule* m = BUILTIN_MODULE_TABLE[MODULE_NUMBER_NET];
    for (i64 i = 0; i < m->count; i++)
        if (name == m->names[i]) return native_function(&m->entries[i])(args.data(), u32(args.size()));
    ADD_FAILURE() << "no native " << name;
    return nil_value();
}

std::string text_of(Value v) {
    if (v == 0 || !is_string(v)) return "-";
    return std::string(string_chars(v), string_length(v));
}

bool truth(Value v) { return v == TRUE_VALUE; }

std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    std::stringstream ss(line);
    std::string f;
    while (std::getline(ss, f, '\t')) out.push_back(f);
    if (!line.empty() && line.back() == '\t') out.push_back("");
    return out;
}

TEST(NetNatives, AgainstPythonIpaddress) {
    std::ifstream in(std::string(TARVIK_SOURCE_DIR) + "/tests/unit/data/net_cases.txt");
    ASSERT_TRUE(in.good());
    std::string line;
    int cases = 0;
    while (std::getline(in, line)) {
        auto f = fields(line);
        SCOPED_TRACE(line);
        if (f[0] == "addr") {
            ASSERT_EQ(f.size(), 8u);
            Value s = new_string_from(f[1]);
            int version = std::stoi(f[2]);
            Value v = call("IPVersion", {s});
            EXPECT_EQ(int_of(v), version);
            EXPECT_EQ(truth(call("IsValidIP", {s})), version != 0);
            EXPECT_EQ(truth(call("IsValidIPv4", {s})), version == 4);
            EXPECT_EQ(truth(call("IsValidIPv6", {s})), version == 6);
            EXPECT_EQ(truth(call("IsPrivate", {s})), f[3] == "1");
            EXPECT_EQ(truth(call("IsLoopback", {s})), f[4] == "1");
            EXPECT_EQ(truth(call("IsLinkLocal", {s})), f[5] == "1");
            EXPECT_EQ(truth(call("IsMulticast", {s})), f[6] == "1");
            Value bytes = call("IpToBytes", {s});
            if (version == 0) {
                EXPECT_TRUE(is_nil(bytes));
            } else {
                ASSERT_TRUE(is_array(bytes));
                std::string hex;
                char b[4];
                for (u32 i = 0; i < array_count(bytes); i++) {
                    snprintf(b, sizeof b, "%02x", unsigned(int_of(array_items(bytes)[i])));
                    hex += b;
                }
                EXPECT_EQ(hex, f[7]);
                // Back to text and parsed again: the same bytes.
                Value back = call("BytesToIP", {bytes});
                Value again = call("IpToBytes", {back});
                ASSERT_TRUE(is_array(again));
                for (u32 i = 0; i < array_count(bytes); i++)
                    EXPECT_EQ(int_of(array_items(again)[i]), int_of(array_items(bytes)[i]));
                release_value(again);
                release_value(back);
            }
            release_value(bytes);
            release_value(s);
        } else if (f[0] == "cidr") {
            ASSERT_EQ(f.size(), 6u);
            Value s = new_string_from(f[1]);
            Value o = call("ParseCIDR", {s});
            if (f[2] == "-") {
                EXPECT_TRUE(is_nil(o));
            } else {
                ASSERT_TRUE(is_cell_of(o, TYPE_OBJECT));
                EXPECT_EQ(text_of(get_member_by_hash(o, name_key("network"))), f[2]);
                EXPECT_EQ(int_of(get_member_by_hash(o, name_key("prefix"))), std::stoi(f[3]));
                EXPECT_EQ(int_of(get_member_by_hash(o, name_key("version"))), f[4] == "-" ? 6 : 4);
                EXPECT_EQ(text_of(get_member_by_hash(o, name_key("netmask"))), f[4]);
                EXPECT_EQ(text_of(get_member_by_hash(o, name_key("broadcast"))), f[5]);
            }
            release_value(o);
            release_value(s);
        } else if (f[0] == "range") {
            Value a = new_string_from(f[1]);
            Value c = new_string_from(f[2]);
            EXPECT_EQ(truth(call("IpInRange", {a, c})), f[3] == "1");
            release_value(a);
            release_value(c);
        }
        cases++;
    }
    EXPECT_GT(cases, 500);
}

TEST(NetNatives, BytesToIpRejectsOtherLengths) {
    Value a = new_array(8);
    for (int i = 0; i < 5; i++) array_push(a, new_int(1), 0);
    EXPECT_TRUE(is_nil(call("BytesToIP", {a})));
    release_value(a);
    Value b = new_array(4);
    for (int v : {266, -1, 0, 1}) array_push(b, new_int(v), 0);  // low 8 bits of each
    Value t = call("BytesToIP", {b});
    EXPECT_EQ(text_of(t), "10.255.0.1");
    release_value(t);
    release_value(b);
}

TEST(NetNatives, ResolveAndProbeOverLoopback) {
    Value localhost = new_string("127.0.0.1");
    Value r = call("ResolveIPv4", {localhost});
    ASSERT_TRUE(is_array(r));
    ASSERT_EQ(array_count(r), 1u);
    EXPECT_EQ(text_of(array_items(r)[0]), "127.0.0.1");
    release_value(r);
    Value v6 = call("ResolveIPv6", {localhost});
    EXPECT_EQ(array_count(v6), 0u);  // an IPv4 text has no IPv6 address
    release_value(v6);
    Value bad = new_string("no-such-host.invalid");
    Value none = call("ResolveDNS", {bad});
    ASSERT_TRUE(is_array(none));
    EXPECT_EQ(array_count(none), 0u);
    release_value(none);
    release_value(bad);

    int port = 0;
    int listener = net_listen_loopback(0, &port);
    ASSERT_GE(listener, 0);
    EXPECT_TRUE(truth(call("IsReachable", {localhost, new_int(port), new_int(2000)})));
    net_close(listener);
    // The port is closed now: refused at once, long before the minute's time-out.
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(truth(call("IsReachable", {localhost, new_int(port), new_int(60000)})));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    Value hn = call("GetHostname", {});
    EXPECT_TRUE(is_string(hn));
    release_value(hn);
    Value rev = call("ReverseDNS", {new_string("not an address")});
    EXPECT_TRUE(is_nil(rev));
    release_value(localhost);
}

TEST(NetNatives, AsynchronousFormsWithoutFiberRunAtOnce) {
    Value localhost = new_string("127.0.0.1");
    Value r = call("ResolveIPv4Async", {localhost});
    ASSERT_TRUE(is_array(r));
    EXPECT_EQ(array_count(r), 1u);
    release_value(r);
    int port = 0;
    int listener = net_listen_loopback(0, &port);
    ASSERT_GE(listener, 0);
    EXPECT_TRUE(truth(call("IsReachableAsync", {localhost, new_int(port), new_int(2000)})));
    net_close(listener);
    release_value(localhost);
}

}  // namespace
}  // namespace tarvik
