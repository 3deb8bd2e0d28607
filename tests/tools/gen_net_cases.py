#!/usr/bin/env python3
"""Writes tests/unit/data/net_cases.txt with Python's ipaddress module as the oracle. Lines:
  addr<TAB>text<TAB>version<TAB>private<TAB>loopback<TAB>linklocal<TAB>multicast<TAB>bytes-hex
  cidr<TAB>text<TAB>network<TAB>prefix<TAB>mask<TAB>broadcast     ("-" where not IPv4)
  range<TAB>address<TAB>cidr<TAB>0|1
For IPv4-mapped IPv6 addresses the classes are those of the embedded IPv4 address. "private"
means the three IPv4 private blocks and fc00::/7, which is narrower than ipaddress's
is_private, so it is computed from explicit networks."""
import ipaddress
import random

rng = random.Random(23)
lines = []

PRIVATE = [ipaddress.ip_network(n) for n in ("10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7")]


def classes(a):
    if a.version == 6 and a.ipv4_mapped is not None:
        a = a.ipv4_mapped
    private = any(a in n for n in PRIVATE if n.version == a.version)
    if a.version == 4:
        loop = a in ipaddress.ip_network("127.0.0.0/8")
    else:
        loop = a == ipaddress.ip_address("::1")
    return private, loop, a.is_link_local, a.is_multicast


addrs = ["192.168.1.1", "172.31.255.255", "172.32.0.0", "10.1.2.3", "::ffff:10.1.2.3", "fd00::1", "127.5.5.5",
         "::1", "::2", "169.254.3.4", "fe80::1", "febf::1", "fec0::1", "224.0.0.1", "239.255.255.255", "240.0.0.1",
         "ff02::1", "0.0.0.0", "::", "255.255.255.255", "2001:db8::8:800:200c:417a", "::ffff:127.0.0.1",
         "::ffff:169.254.1.1", "::ffff:224.1.1.1"]
for _ in range(300):
    if rng.random() < 0.5:
        addrs.append(str(ipaddress.IPv4Address(rng.getrandbits(32))))
    else:
        addrs.append(str(ipaddress.IPv6Address(rng.getrandbits(128))))
for t in addrs:
    a = ipaddress.ip_address(t)
    p, l, ll, m = classes(a)
    lines.append("addr\t%s\t%d\t%d\t%d\t%d\t%d\t%s" % (t, a.version, p, l, ll, m, a.packed.hex()))
for t in ["example.com", "1.2.3", "1.2.3.4.5", "::g", "", "256.1.1.1", " 1.2.3.4", "1.2.3.4 "]:
    lines.append("addr\t%s\t0\t0\t0\t0\t0\t-" % t)

cidrs = ["192.168.1.77/24", "10.0.0.0/0", "10.0.0.0/32", "2001:db8::1/32", "::1/128", "fe80::1/10"]
for _ in range(100):
    if rng.random() < 0.5:
        cidrs.append("%s/%d" % (ipaddress.IPv4Address(rng.getrandbits(32)), rng.randint(0, 32)))
    else:
        cidrs.append("%s/%d" % (ipaddress.IPv6Address(rng.getrandbits(128)), rng.randint(0, 128)))
for c in cidrs:
    n = ipaddress.ip_network(c, strict=False)
    if n.version == 4:
        lines.append("cidr\t%s\t%s\t%d\t%s\t%s" % (c, n.network_address, n.prefixlen, n.netmask, n.broadcast_address))
    else:
        lines.append("cidr\t%s\t%s\t%d\t-\t-" % (c, n.network_address, n.prefixlen))
    for _ in range(3):
        probe = ipaddress.ip_address(int(n.network_address) + rng.getrandbits(8)) if rng.random() < 0.5 else \
            ipaddress.ip_address(rng.getrandbits(32 if n.version == 4 else 128))
        lines.append("range\t%s\t%s\t%d" % (probe, c, probe in n))
for c in ["10.0.0.0/33", "10.0.0.0", "10.0.0.0/2a", "10.0.0.0/", "/8", "::/129", "x/8"]:
    lines.append("cidr\t%s\t-\t-\t-\t-" % c)
lines.append("range\t::1\t127.0.0.0/8\t0")
lines.append("range\t127.0.0.1\t::/0\t0")

with open("tests/unit/data/net_cases.txt", "w") as f:
    f.write("\n".join(lines) + "\n")
