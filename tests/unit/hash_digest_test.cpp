// SHA-1, MD5 and SHA-512 against Python hashlib, across the padding boundaries of both block
// sizes and fed whole, byte by byte and in pieces that straddle blocks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/mathcrypto/hash_digest.h"

namespace tarvik {
namespace {

std::vector<uint8_t> counting(size_t n) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = uint8_t(i);
    return bytes;
}

template <typename Ctx, size_t N>
std::string digest_in_pieces(void (*init)(Ctx*), void (*update)(Ctx*, const void*, size_t),
                             void (*final)(Ctx*, uint8_t*), const std::vector<uint8_t>& data,
                             size_t chunk) {
    Ctx ctx;
    init(&ctx);
    for (size_t at = 0; at < data.size(); at += chunk)
        update(&ctx, data.data() + at, data.size() - at < chunk ? data.size() - at : chunk);
    uint8_t digest[N];
    final(&ctx, digest);
    char hex[2 * N + 1];
    hex_lower(digest, N, hex);
    return hex;
}

struct DigestCase {
    std::vector<uint8_t> data;
    const char* sha1;
    const char* md5;
    const char* sha512;
};

std::vector<uint8_t> text(const char* s, size_t n) { return std::vector<uint8_t>(s, s + n); }

TEST(HashDigestTest, MatchesPublishedDigestsAtEveryPaddingBoundary) {
    const DigestCase cases[] = {
        {text("", 0), "da39a3ee5e6b4b0d3255bfef95601890afd80709", "d41d8cd98f00b204e9800998ecf8427e",
         "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
        {text("abc", 3), "a9993e364706816aba3e25717850c26c9cd0d89d", "900150983cd24fb0d6963f7d28e17f72",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {text("a\0b", 3), "4a3dec2d1f8245280855c42db0ee4239f917fdb8", "70350f6027bce3713f6b76473084309b",
         "48dd66f05b49586e072c9f3485a10982231e246b46fd5eb1765721c855610c5a81744d49b1cc7ffeeed783f6819fd3702d659ce14b5b9b4f5d14f2e05cc375b5"},
        {counting(55), "8ae2d46729cfe68ff927af5eec9c7d1b66d65ac2", "6912ee65fff2d9f9ce2508cddf8bcda0",
         "6856647f269c2ee3d8128f0b25427659d880641ef343300dd3cd4679168f58d6527fda70b4ebc854e2065e172b7d58c1536992c0810599259ba84a2b40c65414"},
        {counting(56), "636e2ec698dac903498e648bd2f3af641d3c88cb", "51fdd1acda72405dfdfa03fcb85896d7",
         "8b12b2f6fe400a51d29656e2b8c42a1bbfe6fcf3e425da430db05d1a2dda14790dee20fa8b22d8762afffe4988a5c98a4430d22a17e41e23d90fa61ab75671a9"},
        {counting(63), "6d942da0c4392b123528f2905c713a3ce28364bd", "48a6295221902e8e0938f773a7185e72",
         "9dc9c5598e55dc42955695320839788e353f1d7f6ba74df74c80a8a52f463c0697f57f68835d1418f4ce9b6530cd79bd0f4c6f7e13c93feb1218c0b65c2c0561"},
        {counting(64), "c6138d514ffa2135bfce0ed0b8fac65669917ec7", "b2d3f56bc197fd985d5965079b5e7148",
         "ee4320ebaf3fdb4f2c832b137200c08e235e0fa7bbd0eb1740c7063ba8a0d151da77e003398e1714a955d475b05e3e950b639503b452ec185de4229bc4873949"},
        {counting(65), "69bd728ad6e13cd76ff19751fde427b00e395746", "8bd7053801c768420faf816fadba971c",
         "02856cef735f9acec6b9e33f0fbc8f9804d2aa54187f382b8ae842e5d3696c07459aad2a5aed25ea5e117eb1c7ba35da6a7a8adce9e6afe3ad79e9fa42d5bba8"},
        {counting(111), "bc544e24573d592290fdaff8ecf3f7f2b00cd483", "4fad3ab7d8546851ec1bb63ea7e6f5a8",
         "a1a111449b198d9b1f538bad7f3fc1022b3a5b1a5e90a0bc860de8512746cbc31599e6c834de3a3235327af0b51ff57bf7acf1974a73014d9c3953812edc7c8d"},
        {counting(112), "e4ce142d09a84a8645338dd6535cbfaaf800d320", "d1fec2ac3715e791ca5f489f300381b3",
         "c5fbd731d19d2ae1180f001be72c2c1aaba1d7b094b3748880e24593b8e117a750e11c1bd867cc2f96dace8c8b74abd2d5c4f236be444e77d30d1916174070b9"},
        {counting(119), "41c89d06001bab4ab78736b44efe7ce18ce6ae08", "1c772251899a7ff007400b888d6b2042",
         "43e497279c2ce805903a33b54b746ea92d607f7c4807986c849823b81097a9099b5896ac7cc66df3a93edc8a91b6f3971d6c7f5688daf635737760bd080e27b3"},
        {counting(120), "d3dbd653bd8597b7475321b60a36891278e6a04a", "b7ba1efc6022e9ed272f00b8831e26e6",
         "9636708964c5ff6600510319e07bf3fcfcb1f4058fec278efb677964ba1e140c1632505452f802e99bcf09da3d456dc3868d149a0788a730e49d239ce7415145"},
        {counting(127), "89d7312a903f65cd2b3e34a975e55dbea9033353", "8402b21e7bc7906493bae0dac017f1f9",
         "eab89674feaa34e27aebeeff3c0a4d70070bb872d5e9f186cf1dbbdee517b6e35724d629ff025a5b07185e911ada7e3c8acf830aa0e4f71777bd2d44f504f7f0"},
        {counting(128), "e6434bc401f98603d7eda504790c98c67385d535", "37eff01866ba3f538421b30b7cbefcac",
         "1dffd5e3adb71d45d2245939665521ae001a317a03720a45732ba1900ca3b8351fc5c9b4ca513eba6f80bc7b1d1fdad4abd13491cb824d61b08d8c0e1561b3f7"},
        {counting(129), "3352e41cc30b40ae80108970492b21014049e625", "46f986692847558fc38b0cece591c20f",
         "1d9da57fbbdab09afb3506ab2d223d06109d65c1c8ad197f50138f714bc4c3f2fe5787922639c680acad1c651f955990425954ce2cba0c5cc83f2667d878eb0f"},
        {counting(1000), "af0b191c2de46fe13fe0908f5a6a4e90e0cafc46", "cbecbdb0fdd5cec1e242493b6008cc79",
         "6cd2eda9bf9c0597129029b0054b81e433f6b8b7b499a75eb705efd74bac194149835b1d1a14c48be696e4d588456d512a22eae7aa1b57be2b56eae7d35e08cb"},
    };
    for (const DigestCase& k : cases) {
        SCOPED_TRACE(k.data.size());
        for (size_t chunk : {size_t(1) << 20, size_t(1), size_t(7), size_t(60), size_t(130)}) {
            SCOPED_TRACE(chunk);
            EXPECT_EQ((digest_in_pieces<Sha1Context, 20>(sha1_init, sha1_update, sha1_final, k.data, chunk)), k.sha1);
            EXPECT_EQ((digest_in_pieces<Md5Context, 16>(md5_init, md5_update, md5_final, k.data, chunk)), k.md5);
            EXPECT_EQ((digest_in_pieces<Sha512Context, 64>(sha512_init, sha512_update, sha512_final, k.data, chunk)),
                      k.sha512);
        }
        // The one-call forms agree with the streaming ones.
        uint8_t d1[20], d5[16], d512[64];
        char hex[129];
        sha1(k.data.data(), k.data.size(), d1);
        hex_lower(d1, 20, hex);
        EXPECT_EQ(std::string(hex), k.sha1);
        md5(k.data.data(), k.data.size(), d5);
        hex_lower(d5, 16, hex);
        EXPECT_EQ(std::string(hex), k.md5);
        sha512(k.data.data(), k.data.size(), d512);
        hex_lower(d512, 64, hex);
        EXPECT_EQ(std::string(hex), k.sha512);
    }
}

}  // namespace
}  // namespace tarvik
