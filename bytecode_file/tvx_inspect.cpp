// The --disasm listing of a .tvx file.
#include "bytecode_file/tvx_inspect.h"

#include <cstdlib>
#include <cstring>

#include "bytecode_file/tvx_reader.h"
#include "bytecode_file/tvx_signature.h"
#include "jit/ir.h"
#include "platform/platform.h"
#include "runtime/bytecode/chunk.h"
#include "runtime/bytecode/disasm.h"
#include "runtime/errors/diag.h"
#include "runtime/kinds/class.h"
#include "runtime/kinds/function.h"
#include "runtime/kinds/string.h"
#include "runtime/sched/tracked_files.h"
#include "runtime/sched/vm.h"
#include "runtime/text/sha256.h"
#include "runtime/values/memory.h"

namespace tarvik {

namespace {

const char* name_text(Value name) { return is_string(name) ? string_chars(name) : "?"; }

bool has_jit_ir(const Chunk* chunk) { return chunk && chunk->jit_ir && chunk->jit_ir_length > 0; }

void dump_function(Value fn, const char* indent) {
    const FunctionRecord* rec = function_record(fn);
    const u64 hash = is_nil(rec->name) || rec->name == 0 ? 0 : value_key(rec->name);
    printf("\n%s┌─ fn %s  (arity=%d  hash=%llx%s)\n", indent, name_text(rec->name), int(rec->arity),
           (unsigned long long)hash, has_jit_ir(rec->chunk) ? "  [JIT+HOT]" : "");
    disassemble_chunk(rec->chunk);
    // A chunk holds JIT IR only when the verifier accepted it at load.
    if (has_jit_ir(rec->chunk)) {
        char prefix[80];
        snprintf(prefix, sizeof prefix, "%s│  ", indent);
        dump_jit_ir(rec->chunk->jit_ir, rec->chunk->jit_ir_length, rec->chunk->jit_register_count, stdout, prefix);
    }
    printf("%s└─────────────────────────────────\n", indent);
}

bool function_with_chunk(Value v) { return is_function(v) && function_record(v)->chunk != nullptr; }

const char* sig_line_word(SignatureStatus status) {
    switch (status) {
    case SIG_VALID_UNTRUSTED: return "valid, untrusted signer";
    case SIG_VALID_TRUSTED: return "valid, trusted signer";
    case SIG_STRIPPED: return "STRIPPED";
    case SIG_UNSUPPORTED: return "UNSUPPORTED scheme";
    default: return "INVALID";
    }
}

void print_header_box(const char* path, const u8* bytes, u64 size, const TvxHeader& h) {
    Sha256Context ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, bytes, size);
    u8 digest[32];
    sha256_final(&ctx, digest);
    printf("╔══ TVX: %s\n", path);
    printf("║  Name        : %s\n", h.name);
    printf("║  Version     : %u.%u.%u.%u\n", version_part(h.version, 0), version_part(h.version, 1),
           version_part(h.version, 2), version_part(h.version, 3));
    printf("║  Compiler    : %u.%u.%u.%u\n", version_part(h.compiler, 0), version_part(h.compiler, 1),
           version_part(h.compiler, 2), version_part(h.compiler, 3));
    printf("║  Entry       : 0x%016llX\n", (unsigned long long)h.entry);
    printf("║  Flags       : 0x%llX%s\n", (unsigned long long)h.flags, (h.flags & TVX_FLAG_BUNDLE) ? "  [BUNDLE]" : "");
    printf("║  Fingerprint : %s\n", sha256_hex(digest));
    printf("║  Main section: %u..%u (%u bytes)\n", h.main_start, h.main_end, h.main_end - h.main_start);
    printf("║  String pool : %u..%u (%u bytes)\n", h.pool_start, h.pool_end, h.pool_end - h.pool_start);
    printf("║  Code        : %u..%u (%u bytes)\n", h.code_start, h.code_end, h.code_end - h.code_start);
    // An unsigned-looking header with key or signature bytes left in it was stripped: it is
    // shown as such, since every loader refuses it.
    char key_hex[65];
    char signer[64];
    const SignatureStatus status = verify_package_signature(bytes, size, h, key_hex, signer);
    if (status == SIG_UNSIGNED) {
        printf("║  Signature   : (unsigned)\n");
    } else {
        printf("║  Signature   : Ed25519 (%s)\n", sig_line_word(status));
        if (signer[0]) printf("║  Signer      : %s\n", signer);
        if (!key_hex[0]) bytes_to_hex(h.public_key, 32, key_hex);
        printf("║  Signed by   : %s\n", key_hex);
    }
    printf("╚══\n\n");
}

// The bundle table and each dependency's code. False when the listing must stop.
bool print_bundle(const u8* bytes, u64 size) {
    ByteReader r = byte_reader(bytes, size);
    if (size < 194) {
        print_error("Unexpected end of buffer while reading bytecode (%zu/%zu)\n", size_t(192), size_t(size));
        exit_vm(4);
    }
    r.pos = 192;
    const u16 count = reader_read_u16(&r);
    printf("┌─ Bundle TOC: %u dep(s)\n", unsigned(count));
    if (count > TVX_MAX_BUNDLE_DEPS) {
        printf("│  (TOC declares more than the %d-dep limit)\n└──\n\n", int(TVX_MAX_BUNDLE_DEPS));
        return false;
    }
    if (count == 0) {
        printf("└──\n\n== End of bundle dependencies ==\n\n");
        return true;
    }
    BundleTocEntry* entries = static_cast<BundleTocEntry*>(calloc(count, sizeof(BundleTocEntry)));
    if (!entries) exit_vm(4);
    for (u32 i = 0; i < count; i++) {
        BundleTocEntry& e = entries[i];
        reader_read_bytes(&r, e.name, TVX_BUNDLE_NAME_BYTES);
        e.name[TVX_BUNDLE_NAME_BYTES - 1] = '\0';
        e.version = reader_read_u32(&r);
        e.offset = reader_read_u64(&r);
        e.size = reader_read_u32(&r);
        reader_read_bytes(&r, e.digest, 32);
        e.signed_alg = reader_read_u8(&r);
        reader_read_bytes(&r, e.public_key, 32);
        reader_skip(&r, 7);
        if (r.failed) {
            free(entries);
            exit_vm(4);
        }
        char digest_hex[65], key_hex[65];
        bytes_to_hex(e.digest, 32, digest_hex);
        printf("│  [%d] %-24s  v%u.%u.%u.%u  offset=%-8llu  size=%u bytes\n", int(i), e.name,
               version_part(e.version, 0), version_part(e.version, 1), version_part(e.version, 2),
               version_part(e.version, 3), (unsigned long long)e.offset, e.size);
        printf("│       pin sha256=%s\n", digest_hex);
        if (e.signed_alg != 0) {
            char signer[64];
            const bool trusted = lookup_trusted_key(e.public_key, signer) != 0;
            bytes_to_hex(e.public_key, 32, key_hex);
            printf("│       signed by %s%s%s\n", key_hex, trusted ? " (trusted" : " (untrusted signer)",
                   trusted ? ")" : "");
            if (trusted && signer[0]) printf("│       signer   %s\n", signer);
        } else {
            printf("│       unsigned when bundled\n");
        }
    }
    printf("└──\n\n");
    for (u32 i = 0; i < count; i++) {
        const BundleTocEntry& e = entries[i];
        if (e.offset > size || e.size > size - e.offset) {
            printf("╔══ Dep [%d]: %s  (out of bounds)\n\n", int(i), e.name);
            continue;
        }
        ByteReader section = byte_reader(bytes + e.offset, e.size);
        Chunk* chunk = read_pool_and_chunk(&section);
        if (!chunk) exit_vm(4);
        printf("╔══ Dep [%d]: %s  v%u.%u.%u.%u  (%u bytes  consts=%d  fns=%d)\n", int(i), e.name,
               version_part(e.version, 0), version_part(e.version, 1), version_part(e.version, 2),
               version_part(e.version, 3), e.size, int(chunk->constant_count), count_chunk_functions(chunk));
        printf("╠══ top-level bytecode\n");
        disassemble_chunk(chunk);
        dump_chunk_functions(chunk);
        free_chunk(chunk);
        printf("\n");
    }
    free(entries);
    printf("== End of bundle dependencies ==\n\n");
    return true;
}

}  // namespace

i32 count_chunk_functions(const Chunk* chunk) {
    i32 n = 0;
    for (u32 i = 0; i < chunk->constant_count; i++) {
        Value c = chunk->constants[i];
        if (is_function(c)) n++;
        if (!is_class(c)) continue;
        const ClassRecord* rec = class_record(c);
        for (u32 m = 0; m < rec->member_count; m++)
            if (is_function(rec->members[m].value)) n++;
    }
    return n;
}

void dump_chunk_functions(const Chunk* chunk) {
    const char* indent = "  ";
    for (u32 i = 0; i < chunk->constant_count; i++) {
        Value c = chunk->constants[i];
        if (is_class(c)) {
            const ClassRecord* rec = class_record(c);
            if (rec->member_count == 0) continue;
            printf("\n%s┌─ class %s\n", indent, name_text(rec->name));
            char inner[64];
            snprintf(inner, sizeof inner, "%s│  ", indent);
            for (u32 m = 0; m < rec->member_count; m++)
                if (function_with_chunk(rec->members[m].value)) dump_function(rec->members[m].value, inner);
            printf("%s└─────────────────────────────────\n", indent);
        } else if (function_with_chunk(c)) {
            dump_function(c, indent);
        }
    }
}

void inspect_tvx(const char* path) {
    FILE* f = platform_open_regular_file(path, nullptr);
    if (!f) {
        flush_stdout();
        fprintf(stderr, "Failed to open bytecode file: %s\n", path);
        return;
    }
    const u64 size = file_size(f);
    u8* bytes = size >= 1 && size <= u64(MAX_COUNTED_ALLOC) ? static_cast<u8*>(malloc(size_t(size))) : nullptr;
    const bool read_whole = bytes && fread(bytes, 1, size_t(size), f) == size;
    fclose(f);
    if (!read_whole) {
        free(bytes);
        return;
    }
    TvxHeader h{};
    ByteReader r = byte_reader(bytes, size);
    if (size < TVX_HEADER_SIZE || !read_tvx_header(&r, &h)) {
        free(bytes);
        flush_stdout();
        fprintf(stderr, "Failed to read header\n");
        return;
    }
    if (memcmp(h.magic, TVX_MAGIC, 4) != 0) {
        free(bytes);
        flush_stdout();
        fprintf(stderr, "Invalid magic\n");
        return;
    }
    print_header_box(path, bytes, size, h);
    if ((h.flags & TVX_FLAG_BUNDLE) && !print_bundle(bytes, size)) {
        free(bytes);
        return;
    }
    if (h.main_end < h.main_start || h.main_end > size) {
        free(bytes);
        flush_stdout();
        fprintf(stderr, "Main section out of bounds\n");
        return;
    }
    ByteReader section = byte_reader(bytes + h.main_start, h.main_end - h.main_start);
    Chunk* chunk = read_pool_and_chunk(&section);
    free(bytes);
    if (!chunk) {
        flush_stdout();
        fprintf(stderr, "Failed to read main chunk\n");
        exit_vm(4);
    }
    bool any_ir = false;
    for (u32 i = 0; i < chunk->constant_count; i++)
        if (is_function(chunk->constants[i]) && has_jit_ir(function_record(chunk->constants[i])->chunk)) any_ir = true;
    const i32 functions = count_chunk_functions(chunk);
    printf("╔══ Main: %s  (consts=%d  fns=%d  bytecode=%d bytes%s)\n", h.name, int(chunk->constant_count), functions,
           int(chunk->code_length), any_ir ? "  [has JIT IR]" : "");
    printf("╠══ top-level bytecode\n");
    disassemble_chunk(chunk);
    if (functions >= 1) {
        printf("╠══ functions\n");
        dump_chunk_functions(chunk);
    }
    free_chunk(chunk);
}

}  // namespace tarvik
