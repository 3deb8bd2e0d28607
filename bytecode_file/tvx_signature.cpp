// Package signatures, the trusted-key lookup and the key tool modes.
#include "bytecode_file/tvx_signature.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "bytecode_file/tvx_reader.h"
#include "lib/mathcrypto/eddsa.h"
#include "platform/platform.h"
#include "runtime/errors/diag.h"
#include "runtime/sched/tracked_files.h"
#include "runtime/text/sha256.h"
#include "runtime/values/memory.h"

namespace tarvik {

// The key built into the program. Its secret half was discarded when it was made, so the
// built-in key vouches for no file until a release process holds a key of its own; it shows
// how a trusted signer is reported.
const char BUILTIN_TRUSTED_KEY_HEX[65] = "919bf792ebd47b28bd0e1a0f09421b96379234b2b86a23286fd797b4aed34f56";
const char BUILTIN_TRUSTED_KEY_NAME[] = "Tarvik built-in key";

namespace {

constexpr char SIGNED_MESSAGE_PREFIX[] = "tarvik.tvx.sig.v1";  // 17 characters, then a NUL
constexpr u32 SIGNED_MESSAGE_BYTES = 50;

int hex_digit(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

bool all_zero(const u8* bytes, u32 n) {
    for (u32 i = 0; i < n; i++)
        if (bytes[i] != 0) return false;
    return true;
}

void copy_name(char* out, const char* name) {
    if (!out) return;
    snprintf(out, 64, "%s", name);
}

// Opens a regular file for binary reading (a directory or a device is no key file).
FILE* open_regular(const char* path) { return platform_open_regular_file(path, nullptr); }

bool is_blank(char ch) { return ch == ' ' || ch == '\t'; }
bool is_line_end(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; }

// One line of the key file: the 64-digit key and its name; false for comments, other key
// lengths and bad digits.
bool parse_key_line(char* line, u8 key[32], char name[64]) {
    char* p = line;
    while (is_blank(*p)) p++;
    size_t n = strlen(p);
    while (n > 0 && is_line_end(p[n - 1])) p[--n] = '\0';
    if (n == 0 || p[0] == '#') return false;
    size_t digits = 0;
    while (p[digits] != '\0' && !is_blank(p[digits])) digits++;
    if (digits != 64) return false;
    if (!hex_to_bytes(p, 32, key)) return false;
    const char* rest = p + digits;
    while (is_blank(*rest)) rest++;
    snprintf(name, 64, "%s", rest);
    return true;
}

bool signing_failed(FILE* file, const char* path, const char* message) {
    print_error("%s", message);
    tracked_fclose(file);
    remove(path);
    return false;
}

}  // namespace

void bytes_to_hex(const u8* bytes, u32 n, char* out) {
    static const char digits[] = "0123456789abcdef";
    for (u32 i = 0; i < n; i++) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    out[2 * n] = '\0';
}

bool hex_to_bytes(const char* text, u32 n, u8* out) {
    for (u32 i = 0; i < n; i++) {
        int hi = hex_digit(text[2 * i]);
        int lo = hi < 0 ? -1 : hex_digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = u8(hi << 4 | lo);
    }
    return true;
}

void signature_message(const u8 digest[32], u8 message[SIGNED_MESSAGE_BYTES]) {
    memcpy(message, SIGNED_MESSAGE_PREFIX, 17);
    message[17] = 0;
    memcpy(message + 18, digest, 32);
}

void tvx_signing_digest(const u8* bytes, u64 size, u8 digest[32]) {
    static const u8 zeros[TVX_SIGNATURE_END - TVX_SIGNATURE_OFFSET] = {};
    Sha256Context ctx;
    sha256_init(&ctx);
    const u64 head = size < TVX_SIGNATURE_OFFSET ? size : TVX_SIGNATURE_OFFSET;
    sha256_update(&ctx, bytes, head);
    if (size > TVX_SIGNATURE_OFFSET) {
        const u64 field_end = size < TVX_SIGNATURE_END ? size : TVX_SIGNATURE_END;
        sha256_update(&ctx, zeros, field_end - TVX_SIGNATURE_OFFSET);
        if (size > TVX_SIGNATURE_END) sha256_update(&ctx, bytes + TVX_SIGNATURE_END, size - TVX_SIGNATURE_END);
    }
    sha256_final(&ctx, digest);
}

SignatureStatus verify_package_signature(const u8* bytes, u64 size, const TvxHeader& h, char* key_hex,
                                         char* signer_name) {
    if (key_hex) key_hex[0] = '\0';
    if (signer_name) signer_name[0] = '\0';
    if (h.sig_alg == TVX_SIG_NONE)
        return all_zero(h.public_key, 32) && all_zero(h.signature, 64) ? SIG_UNSIGNED : SIG_STRIPPED;
    if (size < TVX_HEADER_SIZE) return SIG_INVALID;
    if (h.sig_alg != TVX_SIG_EDDSA) return SIG_UNSUPPORTED;
    u8 digest[32];
    tvx_signing_digest(bytes, size, digest);
    u8 message[SIGNED_MESSAGE_BYTES];
    signature_message(digest, message);
    if (!eddsa::verify(std::span<const u8, 64>(h.signature, 64), std::span<const u8, 32>(h.public_key, 32),
                       std::span<const u8>(message, SIGNED_MESSAGE_BYTES)))
        return SIG_INVALID;
    if (key_hex) bytes_to_hex(h.public_key, 32, key_hex);
    return lookup_trusted_key(h.public_key, signer_name) ? SIG_VALID_TRUSTED : SIG_VALID_UNTRUSTED;
}

bool sign_tvx(FILE* file, const u8 secret_key[64], const char* path) {
    fflush(file);
    const u64 size = file_size(file);
    if (size < TVX_HEADER_SIZE)
        return signing_failed(file, path, "Refusing to sign: output is smaller than the header\n");
    u8 digest[32];
    if (!sha256_file_region(file, 0, size, digest)) return false;
    u8 message[SIGNED_MESSAGE_BYTES];
    signature_message(digest, message);
    u8 signature[64];
    if (!eddsa::sign(std::span<u8, 64>(signature, 64), std::span<const u8, 64>(secret_key, 64),
                     std::span<const u8>(message, SIGNED_MESSAGE_BYTES)))
        return signing_failed(file, path, "Refusing to sign: the key's public half does not belong to its seed\n");
    if (fseeko(file, TVX_SIGNATURE_OFFSET, SEEK_SET) != 0)
        return signing_failed(file, path, "Failed to seek to signature field\n");
    const size_t written = fwrite(signature, 1, 64, file);
    if (written != 64) {
        print_error("Failed writing %s to bytecode file (%zu of %zu bytes)\n", "signature", written, size_t(64));
        perror("I/O error");
        return false;
    }
    fflush(file);
    char hex[65];
    bytes_to_hex(secret_key + 32, 32, hex);
    print_info(" - Signed: Ed25519 (pubkey %s)\n", hex);
    return true;
}

bool trusted_keys_path(char* out) {
    const char* env = getenv("TARVIK_TRUSTED_KEYS");
    int n = -1;
    if (env && *env) {
        n = snprintf(out, TRUSTED_KEYS_PATH_BYTES, "%s", env);
    } else {
        const char* home = getenv("USERPROFILE");
        if (!home || !*home) home = getenv("HOME");
        if (home && *home) n = snprintf(out, TRUSTED_KEYS_PATH_BYTES, "%s/.tarvik/%s", home, "trusted_keys");
    }
    if (n < 1 || n >= int(TRUSTED_KEYS_PATH_BYTES)) {
        out[0] = '\0';
        return false;
    }
    return true;
}

int lookup_trusted_key(const u8 public_key[32], char* name) {
    if (name) name[0] = '\0';
    u8 builtin[32];
    if (hex_to_bytes(BUILTIN_TRUSTED_KEY_HEX, 32, builtin) && memcmp(builtin, public_key, 32) == 0) {
        copy_name(name, BUILTIN_TRUSTED_KEY_NAME);
        return 1;
    }
    char path[TRUSTED_KEYS_PATH_BYTES];
    if (!trusted_keys_path(path)) return 0;
    FILE* f = open_regular(path);
    if (!f) return 0;
    int found = 0;
    char line[TRUSTED_KEYS_LINE_BYTES];
    u32 entries = 0;
    while (entries < TRUSTED_KEYS_MAX_ENTRIES && fgets(line, sizeof line, f)) {
        u8 key[32];
        char entry_name[64];
        if (!parse_key_line(line, key, entry_name)) continue;
        entries++;
        if (memcmp(key, public_key, 32) == 0) {
            copy_name(name, entry_name);
            found = 1;
            break;
        }
    }
    fclose(f);
    return found;
}

int parse_signing_key(const char* text, u8 out[64]) {
    memset(out, 0, 64);
    if (!text || !*text) return 0;
    char buffer[256];
    const char* hex = text;
    if (FILE* f = open_regular(text)) {
        size_t n = fread(buffer, 1, sizeof buffer - 1, f);
        fclose(f);
        buffer[n] = '\0';
        while (n > 0 && is_line_end(buffer[n - 1])) buffer[--n] = '\0';
        hex = buffer;
    }
    const size_t length = strlen(hex);
    u8 key[64];
    bool ok = length == 128 && hex_to_bytes(hex, 64, key);
    explicit_bzero(buffer, sizeof buffer);
    if (ok) {
        // The public half must be the one the seed gives: a file signed with any other half
        // could never be verified.
        u8 derived_secret[64], derived_public[32];
        eddsa::key_pair_from_seed(std::span<const u8, 32>(key, 32), std::span<u8, 64>(derived_secret, 64),
                                  std::span<u8, 32>(derived_public, 32));
        ok = memcmp(derived_public, key + 32, 32) == 0;
        explicit_bzero(derived_secret, sizeof derived_secret);
    }
    if (ok) memcpy(out, key, 64);
    explicit_bzero(key, sizeof key);
    return ok ? 1 : 0;
}

int print_signature_info(const char* path) {
    FILE* f = open_regular(path);
    u8* bytes = nullptr;
    u64 size = 0;
    bool ok = false;
    if (f) {
        size = file_size(f);
        if (size >= TVX_HEADER_SIZE && size <= u64(MAX_COUNTED_ALLOC)) {
            bytes = static_cast<u8*>(malloc(size_t(size)));
            ok = bytes && fread(bytes, 1, size_t(size), f) == size;
        }
        fclose(f);
    }
    TvxHeader h{};
    if (ok) {
        ByteReader r = byte_reader(bytes, size);
        ok = read_tvx_header(&r, &h) && memcmp(h.magic, TVX_MAGIC, 4) == 0;
    }
    if (!ok) {
        free(bytes);
        printf("error\n");
        return 1;
    }
    char key_hex[65];
    char signer[64];
    const SignatureStatus status = verify_package_signature(bytes, size, h, key_hex, signer);
    free(bytes);
    if (status == SIG_UNSIGNED) {
        printf("unsigned\n");
        return 0;
    }
    static const char* const WORDS[] = {"unsigned", "valid", "trusted", "invalid", "stripped", "unsupported"};
    printf("signed|%s|%s|%s\n", WORDS[status], key_hex, signer);
    return 0;
}

int import_trusted_key(const char* name, const char* key) {
    flush_stdout();
    if (strlen(key) != 64) {
        fprintf(stderr, "Key must be 64 hex chars (Ed25519 public key)\n");
        return 1;
    }
    char lower[65];
    for (u32 i = 0; i < 64; i++) {
        if (hex_digit(key[i]) < 0) {
            fprintf(stderr, "Key must be hexadecimal\n");
            return 1;
        }
        lower[i] = char(key[i] >= 'A' && key[i] <= 'F' ? key[i] - 'A' + 'a' : key[i]);
    }
    lower[64] = '\0';
    char path[TRUSTED_KEYS_PATH_BYTES];
    if (!trusted_keys_path(path)) {
        fprintf(stderr, "Could not resolve trusted_keys path (no HOME?)\n");
        return 1;
    }
    // The key file's folder, one level; a missing parent makes the append below fail.
    if (const char* slash = strrchr(path, '/'); slash && slash != path) {
        char folder[TRUSTED_KEYS_PATH_BYTES];
        snprintf(folder, sizeof folder, "%.*s", int(slash - path), path);
        mkdir(folder, 0700);
    }
    if (FILE* f = open_regular(path)) {
        char line[TRUSTED_KEYS_LINE_BYTES];
        bool present = false;
        while (!present && fgets(line, sizeof line, f)) {
            const char* p = line;
            while (is_blank(*p)) p++;
            present = strlen(p) >= 64 && strncasecmp(p, lower, 64) == 0;
        }
        fclose(f);
        if (present) {
            printf("Key already trusted in %s\n", path);
            return 0;
        }
    }
    FILE* f = fopen(path, "ab");
    if (!f) {
        flush_stdout();
        fprintf(stderr, "Cannot write %s\n", path);
        return 1;
    }
    fprintf(f, "%s  %s\n", lower, name);
    if (fclose(f) != 0) {
        fprintf(stderr, "Cannot write %s\n", path);
        return 1;
    }
    printf("Trusted key for '%s' added to %s\n", name, path);
    return 0;
}

void list_trusted_keys() {
    printf("Built-in keys:\n");
    printf("  %s  %s  (built-in)\n", BUILTIN_TRUSTED_KEY_HEX, BUILTIN_TRUSTED_KEY_NAME);
    char path[TRUSTED_KEYS_PATH_BYTES];
    if (!trusted_keys_path(path)) {
        flush_stdout();
        fprintf(stderr, "Could not resolve trusted_keys path (no HOME?)\n");
        return;
    }
    FILE* f = open_regular(path);
    if (!f) {
        printf("\nNo trusted-key file (looked in %s)\n", path);
        return;
    }
    printf("\nTrusted keys in %s:\n", path);
    char line[TRUSTED_KEYS_LINE_BYTES];
    while (fgets(line, sizeof line, f)) {
        const char* p = line;
        while (is_blank(*p)) p++;
        if (strlen(p) < 65 || p[64] != ' ') continue;
        size_t n = strlen(p);
        while (n > 65 && (p[n - 1] == '\n' || p[n - 1] == '\r')) n--;
        printf("  %.64s  %.*s\n", p, int(n - 65), p + 65);
    }
    fclose(f);
}

}  // namespace tarvik
