// SHA-256 against the FIPS 180-4 examples and the padding boundaries, fed in several ways.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "runtime/text/sha256.h"

namespace tarvik {
namespace {

std::string digest_hex(const void* data, u64 len, u64 chunk) {
    Sha256Context ctx;
    sha256_init(&ctx);
    const u8* p = static_cast<const u8*>(data);
    for (u64 at = 0; at < len; at += chunk)
        sha256_update(&ctx, p + at, len - at < chunk ? len - at : chunk);
    u8 digest[32];
    sha256_final(&ctx, digest);
    return sha256_hex(digest);
}

std::vector<u8> counting(size_t n) {
    std::vector<u8> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = u8(i);
    return bytes;
}

TEST(Sha256Test, StandardVectorsAndPaddingBoundaries) {
    const std::vector<u8> c = counting(128);
    struct Case {
        const void* data;
        u64 len;
        const char* hex;
    } cases[] = {
        {"", 0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", 3, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 56,
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopq"
         "rlmnopqrsmnopqrstnopqrstu",
         112, "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        // 55 bytes pad within one block, 56 need a second; 64 is one whole block and a tail.
        {c.data(), 55, "463eb28e72f82e0a96c0a4cc53690c571281131f672aa229e0d45ae59b598b59"},
        {c.data(), 56, "da2ae4d6b36748f2a318f23e7ab1dfdf45acdc9d049bd80e59de82a60895f562"},
        {c.data(), 63, "29af2686fd53374a36b0846694cc342177e428d1647515f078784d69cdb9e488"},
        {c.data(), 64, "fdeab9acf3710362bd2658cdc9a29e8f9c757fcf9811603a8c447cd1d9151108"},
        {c.data(), 65, "4bfd2c8b6f1eec7a2afeb48b934ee4b2694182027e6d0fc075074f2fabb31781"},
        {c.data(), 119, "da18797ed7c3a777f0847f429724a2d8cd5138e6ed2895c3fa1a6d39d18f7ec6"},
        {c.data(), 120, "f52b23db1fbb6ded89ef42a23ce0c8922c45f25c50b568a93bf1c075420bbb7c"},
        {c.data(), 128, "471fb943aa23c511f6f72f8d1652d9c880cfa392ad80503120547703e56a2be5"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.len);
        // Whole, byte by byte, and in pieces that straddle block edges.
        for (u64 chunk : {u64(1) << 20, u64(1), u64(7), u64(60)})
            EXPECT_EQ(digest_hex(k.data, k.len, chunk), k.hex) << "chunk " << chunk;
    }
}

TEST(Sha256Test, OneMillionA) {
    std::string a(1000000, 'a');
    EXPECT_EQ(digest_hex(a.data(), a.size(), 1000),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    EXPECT_EQ(digest_hex(a.data(), a.size(), a.size()),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256Test, CallerFedContext) {
    // A caller that sets up the context itself and hands whole blocks straight to the
    // transform, keeping only the tail in the context.
    const std::vector<u8> c = counting(128);
    Sha256Context ctx;
    sha256_init(&ctx);
    sha256_transform(ctx.state, c.data());
    ctx.bit_count += 512;
    memcpy(ctx.block, c.data() + 64, 56);
    ctx.fill = 56;
    u8 digest[32];
    sha256_final(&ctx, digest);
    EXPECT_STREQ(sha256_hex(digest), digest_hex(c.data(), 120, 120).c_str());

    // The context form of the transform compresses the context's own block.
    Sha256Context a, b;
    sha256_init(&a);
    sha256_init(&b);
    memcpy(a.block, c.data(), 64);
    sha256_transform(&a);
    sha256_transform(b.state, c.data());
    EXPECT_EQ(memcmp(a.state, b.state, sizeof a.state), 0);

    // A whole block left pending in the context is compressed, not written past.
    sha256_init(&ctx);
    memcpy(ctx.block, c.data(), 64);
    ctx.fill = 64;
    sha256_final(&ctx, digest);
    EXPECT_STREQ(sha256_hex(digest), digest_hex(c.data(), 64, 64).c_str());
}

TEST(Sha256Test, PortableAndShaExtensionPathsAgree) {
    // The FIPS vector through the portable path, whatever the processor.
    const char* abc = "abc";
    Sha256Context ctx;
    sha256_init(&ctx);
    memcpy(ctx.block, abc, 3);
    ctx.block[3] = 0x80;
    memset(ctx.block + 4, 0, 59);
    ctx.block[63] = 24;
    sha256_blocks_portable(ctx.state, ctx.block, 1);
    EXPECT_EQ(ctx.state[0], 0xba7816bfu);
    EXPECT_EQ(ctx.state[7], 0xf20015adu);
    if (!platform_cpu_has_sha256()) GTEST_SKIP() << "no SHA extensions on this processor";
    // Runs of 1..9 blocks from unaligned starts, chained over several calls.
    std::vector<u8> data(64 * 9 + 3);
    for (size_t i = 0; i < data.size(); ++i) data[i] = u8(i * 131 + 7);
    for (int start = 0; start < 3; ++start)
        for (u64 blocks = 1; blocks <= 9; ++blocks) {
            u32 a[8], b[8];
            Sha256Context init;
            sha256_init(&init);
            memcpy(a, init.state, sizeof a);
            memcpy(b, init.state, sizeof b);
            sha256_blocks_portable(a, data.data() + start, blocks);
            sha256_blocks_portable(a, data.data() + start, 1);
            sha256_blocks_sha_ni(b, data.data() + start, blocks);
            sha256_blocks_sha_ni(b, data.data() + start, 1);
            ASSERT_EQ(memcmp(a, b, sizeof a), 0) << "start " << start << " blocks " << blocks;
        }
}

TEST(Sha256Test, HexRenderingIsLowerCaseInOneSharedBuffer) {
    u8 digest[32];
    for (int i = 0; i < 32; ++i) digest[i] = u8(i * 8 + 7);
    const char* first = sha256_hex(digest);
    EXPECT_STREQ(first, "070f171f272f373f474f575f676f777f878f979fa7afb7bfc7cfd7dfe7eff7ff");
    EXPECT_EQ(strlen(first), 64u);
    u8 zero[32] = {};
    const char* second = sha256_hex(zero);
    EXPECT_EQ(first, second);  // the next call overwrites the same text
    EXPECT_STREQ(second, std::string(64, '0').c_str());
}

}  // namespace
}  // namespace tarvik
