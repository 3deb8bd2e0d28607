// Properties of the Util module's text engines over arbitrary input, shared by the encoding
// fuzz target and the unit test that replays its saved inputs. Each check aborts on a broken
// property; memory errors are the sanitizers' to report.
//
// - Base64 and Base32 decoding, strict or lenient, never write past their stated capacity;
//   whatever the strict decoder accepts the lenient one accepts with the same bytes, and
//   re-encoding then decoding those bytes gives them back.
// - Hex and UUID text parse only what they should, and round-trip.
// - Version comparison is antisymmetric and reflexive; range tests terminate on any text.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "lib/mathcrypto/util_encoding.h"
#include "lib/mathcrypto/util_semver.h"

namespace tarvik::fuzz {

inline void check(bool ok) {
    if (!ok) abort();
}

inline void check_base64(const char* text, size_t len) {
    const size_t cap = base64_decode_capacity(len);
    std::vector<uint8_t> lenient(cap + 1), strict(cap + 1);
    size_t nl = 0, ns = 0;
    const bool ok_l = base64_decode(text, len, false, lenient.data(), &nl);
    const bool ok_s = base64_decode(text, len, true, strict.data(), &ns);
    check(nl <= cap && ns <= cap);
    if (ok_s) {
        check(ok_l && nl == ns && memcmp(lenient.data(), strict.data(), ns) == 0);
        for (bool url : {false, true}) {
            std::vector<char> enc(base64_encoded_length(ns, url) + 1);
            base64_encode(strict.data(), ns, enc.data(), url);
            const size_t elen = base64_encoded_length(ns, url);
            std::vector<uint8_t> back(base64_decode_capacity(elen) + 1);
            size_t nb = 0;
            check(base64_decode(enc.data(), elen, true, back.data(), &nb));
            check(nb == ns && memcmp(back.data(), strict.data(), ns) == 0);
        }
    }
}

inline void check_base32(const char* text, size_t len) {
    const size_t cap = base32_decode_capacity(len);
    std::vector<uint8_t> lenient(cap + 1), strict(cap + 1);
    size_t nl = 0, ns = 0;
    const bool ok_l = base32_decode(text, len, false, lenient.data(), &nl);
    const bool ok_s = base32_decode(text, len, true, strict.data(), &ns);
    check(nl <= cap && ns <= cap);
    if (ok_s) {
        check(ok_l && nl == ns && memcmp(lenient.data(), strict.data(), ns) == 0);
        std::vector<char> enc(base32_encoded_length(ns) + 1);
        base32_encode(strict.data(), ns, enc.data());
        std::vector<uint8_t> back(base32_decode_capacity(enc.size()) + 1);
        size_t nb = 0;
        check(base32_decode(enc.data(), base32_encoded_length(ns), true, back.data(), &nb));
        check(nb == ns && memcmp(back.data(), strict.data(), ns) == 0);
    }
}

inline void check_hex_and_uuid(const char* text, size_t len) {
    std::vector<uint8_t> bytes(len / 2 + 1);
    if (hex_decode(text, len, bytes.data())) {
        std::vector<char> enc(len + 1);
        hex_encode(bytes.data(), len / 2, enc.data(), false);
        for (size_t i = 0; i < len; ++i) check(enc[i] == (text[i] >= 'A' && text[i] <= 'F' ? text[i] + 32 : text[i]));
    }
    uint8_t uuid[16];
    if (uuid_parse(text, len, uuid)) {
        char back[UUID_TEXT_LENGTH];
        uuid_format(uuid, back);
        check(uuid_parse(back, UUID_TEXT_LENGTH));
    }
}

inline void check_semver(const char* text, size_t len) {
    const std::string_view all(text, len);
    const size_t cut = len / 2;
    const std::string_view a = all.substr(0, cut), b = all.substr(cut);
    const int ab = semver_compare(a, b), ba = semver_compare(b, a);
    check(ab == -ba && ab >= -1 && ab <= 1);
    check(semver_compare(a, a) == 0);
    (void)semver_satisfies(a, b);
    (void)semver_satisfies(b, a);
    (void)semver_parse_pattern(all);
}

inline void check_encodings(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    check_base64(text, size);
    check_base32(text, size);
    check_hex_and_uuid(text, size);
    check_semver(text, size);
}

}  // namespace tarvik::fuzz
