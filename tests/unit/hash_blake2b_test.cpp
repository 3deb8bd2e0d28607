// BLAKE2b against Python hashlib (digest sizes 1, 20, 32, 48 and 64 and inputs around the
// 128-byte block), fed in pieces, and against libsodium for every digest size.
#include <gtest/gtest.h>

#include <sodium.h>

#include <string>
#include <vector>

#include "lib/mathcrypto/hash_blake2b.h"
#include "lib/mathcrypto/hash_digest.h"

namespace tarvik {
namespace {

std::vector<uint8_t> counting(size_t n) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i);
    return b;
}

std::string digest_hex(const std::vector<uint8_t>& data, size_t size, size_t chunk) {
    Blake2bContext ctx;
    blake2b_init(&ctx, size);
    for (size_t at = 0; at < data.size(); at += chunk)
        blake2b_update(&ctx, data.data() + at, data.size() - at < chunk ? data.size() - at : chunk);
    uint8_t out[64];
    blake2b_final(&ctx, out);
    char hex[129];
    hex_lower(out, size, hex);
    return hex;
}

TEST(Blake2bTest, MatchesHashlibAroundBlockBoundaries) {
    struct Case {
        size_t len;
        const char* b32;
        const char* b64;
    } cases[] = {
        {0, "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8",
         "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419d25e1031afee585313896444934eb04b903a685b1448b755d56f701afe9be2ce"},
        {1, "03170a2e7597b7b7e3d84c05391d139a62b157e78786d8c082f29dcf4c111314",
         "2fa3f686df876995167e7c2e5d74c4c7b6e48f8068fe0e44208344d480f7904c36963e44115fe3eb2a3ac8694c28bcb4f5a0f3276f2e79487d8219057a506e4b"},
        {127, "f2fe67ff342e21b8f45e8f2e0bcd1d9243245d50ee6c78042e9c491388791c72",
         "b6292669ccd38d5f01caae96ba272c76a879a45743afa0725d83b9ebb26665b731f1848c52f11972b6644f554c064fa90780dbbbf3a89d4fc31f67df3e5857ef"},
        {128, "c3582f71ebb2be66fa5dd750f80baae97554f3b015663c8be377cfcb2488c1d1",
         "2319e3789c47e2daa5fe807f61bec2a1a6537fa03f19ff32e87eecbfd64b7e0e8ccff439ac333b040f19b0c4ddd11a61e24ac1fe0f10a039806c5dcc0da3d115"},
        {129, "f7f3c46ba2564ff4c4c162da1f5b605f9f1c4aa6a20652a9f9a337c1a2f5b9c9",
         "f59711d44a031d5f97a9413c065d1e614c417ede998590325f49bad2fd444d3e4418be19aec4e11449ac1a57207898bc57d76a1bcf3566292c20c683a5c4648f"},
        {255, "1d0850ee9bca0abc9601e9deabe1418fedec2fb6ac4150bd5302d2430f9be943",
         "5b21c5fd8868367612474fa2e70e9cfa2201ffeee8fafab5797ad58fefa17c9b5b107da4a3db6320baaf2c8617d5a51df914ae88da3867c2d41f0cc14fa67928"},
        {256, "39a7eb9fedc19aabc83425c6755dd90e6f9d0c804964a1f4aaeea3b9fb599835",
         "1ecc896f34d3f9cac484c73f75f6a5fb58ee6784be41b35f46067b9c65c63a6794d3d744112c653f73dd7deb6666204c5a9bfa5b46081fc10fdbe7884fa5cbf8"},
        {257, "45f7f084c30bac7cbae2e1963bc6e6b0d8cb227a12927e97fb941d288fb1f9a3",
         "d8bfe068de0b4f9fa876a3f8024eb9f7b0029fd5dcf251199e065cee89e1a282c8dbf0442f2ade7294ac1c6be19b388dc990c34d8cb79f5f10c54fa813834fda"},
        {1000, "c636324d47d89f2b2434dc2c994100663fbbaea880ff020fc5de89dd0f77a1ec",
         "9fe687126e6566313081b43167cbfa0b4f721b45a5afd4076af327765d63a616478ffbd1cd5fbe4033e8638b8bcf8de6b3978b54a30f1d9d8d68fbe66c2b74cf"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.len);
        const std::vector<uint8_t> data = counting(k.len);
        for (size_t chunk : {size_t(1) << 20, size_t(1), size_t(100), size_t(128), size_t(129)}) {
            EXPECT_EQ(digest_hex(data, 32, chunk), k.b32) << "chunk " << chunk;
            EXPECT_EQ(digest_hex(data, 64, chunk), k.b64) << "chunk " << chunk;
        }
    }
    const std::vector<uint8_t> abc = {'a', 'b', 'c'};
    EXPECT_EQ(digest_hex(abc, 1, 3), "6b");
    EXPECT_EQ(digest_hex(abc, 20, 3), "384264f676f39536840523f284921cdc68b6846b");
    EXPECT_EQ(digest_hex(abc, 48, 3),
              "6f56a82c8e7ef526dfe182eb5212f7db9df1317e57815dbda46083fc30f54ee6c66ba83be64b302d7cba6ce15bb556f4");
}

TEST(Blake2bTest, EveryDigestSizeAgreesWithLibsodium) {
    ASSERT_GE(sodium_init(), 0);
    const std::vector<uint8_t> data = counting(300);
    for (size_t size = 1; size <= 64; ++size) {
        uint8_t ours[64], theirs[64];
        blake2b(data.data(), data.size(), ours, size);
        crypto_generichash(theirs, size, data.data(), data.size(), nullptr, 0);
        ASSERT_EQ(0, memcmp(ours, theirs, size)) << "size " << size;
    }
}

}  // namespace
}  // namespace tarvik
