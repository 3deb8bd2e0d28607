// Bundles: a .tvx file that carries, besides its own program, the main sections of the
// compiled modules it depends on, so that it runs without those files. Packing verifies and
// pins every dependency; at program start the dependencies run as modules and register in the
// module table before the program's own top level, where imports find them.
//
// A dependency that is itself a bundle brings its own dependencies along: they are packed as
// entries of their own in front of it, so that they register before its top level runs.
#include <sys/stat.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bytecode_file/tvx_reader.h"
#include "bytecode_file/tvx_signature.h"
#include "bytecode_file/tvx_writer.h"
#include "modules/module_loader.h"
#include "runtime/bytecode/chunk.h"
#include "runtime/errors/diag.h"
#include "runtime/exec/exception.h"
#include "runtime/bytecode/validate.h"
#include "runtime/kinds/fiber.h"
#include "runtime/kinds/function.h"
#include "runtime/kinds/class.h"
#include "runtime/text/hash.h"
#include "runtime/errors/exit_status.h"
#include "runtime/sched/tracked_files.h"
#include "runtime/sched/vm.h"
#include "runtime/text/sha256.h"
#include "runtime/values/memory.h"
#include "runtime/values/settings.h"

namespace tarvik {

namespace {

// One table entry while writing, with the bytes of its section.
struct PackEntry {
    BundleTocEntry toc;
    std::vector<u8> section;
};

// A packing failure: the message, the output (when open) closed and the temporary file
// removed; the write fails.
TvxWrite bundle_failed(FILE* out, const char* tmp, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

TvxWrite bundle_failed(FILE* out, const char* tmp, const char* fmt, ...) {
    char message[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(message, sizeof message, fmt, ap);
    va_end(ap);
    print_error("[Static] %s\n", message);
    if (out) discard_tvx_output(out, tmp);
    return TvxWrite::FAILED;
}

// Reads, checks and pins one dependency file into entries (its own packed dependencies
// first, then itself). FAILED after the message when it cannot, else PUBLISHED.
TvxWrite collect_dependency(const char* path, std::vector<PackEntry>* entries) {
    FILE* f = tracked_fopen(path, "rb");
    struct stat st;
    if (f && (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode))) {
        tracked_fclose(f);
        f = nullptr;
    }
    if (!f) return bundle_failed(nullptr, nullptr, "Cannot open dep: %s", path);
    const u64 size = file_size(f);
    if (size < TVX_HEADER_SIZE) {
        tracked_fclose(f);
        return bundle_failed(nullptr, nullptr, "Dep is too small to be a .tvx: %s", path);
    }
    std::vector<u8> bytes;
    try {
        bytes.resize(size_t(size));
    } catch (...) {
        tracked_fclose(f);
        return bundle_failed(nullptr, nullptr, "Out of memory reading dep: %s", path);
    }
    const bool read_whole = fread(bytes.data(), 1, size_t(size), f) == size;
    tracked_fclose(f);
    if (!read_whole) return bundle_failed(nullptr, nullptr, "Failed to read dep file: %s", path);
    TvxHeader header;
    decode_tvx_header(bytes.data(), &header);
    if (memcmp(header.magic, TVX_MAGIC, 4) != 0) return bundle_failed(nullptr, nullptr, "Invalid .tvx file: %s", path);

    PackEntry entry{};
    std::string name = [&] {
        const char* slash = strrchr(path, '/');
        std::string n(slash ? slash + 1 : path);
        if (n.size() >= 4 && n.compare(n.size() - 4, 4, ".tvx") == 0) n.resize(n.size() - 4);
        if (n.size() > TVX_BUNDLE_NAME_BYTES - 1) n.resize(TVX_BUNDLE_NAME_BYTES - 1);
        return n;
    }();
    memcpy(entry.toc.name, name.c_str(), name.size() + 1);
    entry.toc.version = header.version;
    Sha256Context ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, bytes.data(), size);
    sha256_final(&ctx, entry.toc.digest);

    char key_hex[65] = "";
    const SignatureStatus status = verify_package_signature(bytes.data(), size, header, key_hex, nullptr);
    if (status >= SIG_INVALID)
        return bundle_failed(nullptr, nullptr, "Refusing to bundle dep with a broken signature: %s", path);
    entry.toc.signed_alg = header.sig_alg;
    memcpy(entry.toc.public_key, header.public_key, 32);
    if (status == SIG_UNSIGNED) {
        print_info("[Static] Dep '%s' is unsigned\n", name.c_str());
    } else {
        char hex[65];
        bytes_to_hex(header.public_key, 32, hex);
        print_info("[Static] Dep '%s' signed by %s%s\n", name.c_str(), hex,
                   status == SIG_VALID_TRUSTED ? " (trusted)" : " (untrusted signer)");
    }

    // A bundle's own dependencies come along, each as it was packed into it.
    if (header.flags & TVX_FLAG_BUNDLE) {
        if (size < TVX_BUNDLE_TOC_OFFSET) return bundle_failed(nullptr, nullptr, "Invalid .tvx file: %s", path);
        const u32 count = load_u16_le(bytes.data() + TVX_BUNDLE_COUNT_OFFSET);
        if (count > TVX_MAX_BUNDLE_DEPS || TVX_BUNDLE_TOC_OFFSET + u64(count) * TVX_BUNDLE_ENTRY_SIZE > size)
            return bundle_failed(nullptr, nullptr, "Invalid .tvx file: %s", path);
        for (u32 i = 0; i < count; i++) {
            PackEntry inner{};
            decode_bundle_entry(bytes.data() + TVX_BUNDLE_TOC_OFFSET + u64(i) * TVX_BUNDLE_ENTRY_SIZE, &inner.toc);
            // Where the section lies in the dependency; the entry's place in this bundle is set
            // when the section is written.
            const u64 offset = inner.toc.offset;
            const u32 length = inner.toc.size;
            inner.toc.offset = 0;
            inner.toc.size = 0;
            if (length == 0 || offset > size || length > size - offset)
                return bundle_failed(nullptr, nullptr, "Dep main section out of bounds: %s", path);
            inner.section.assign(bytes.begin() + i64(offset), bytes.begin() + i64(offset + length));
            print_info("[Static] Dep '%s' brings '%s'\n", name.c_str(), inner.toc.name);
            entries->push_back(std::move(inner));
        }
    }
    if (!(header.main_start < header.main_end && header.main_end <= size))
        return bundle_failed(nullptr, nullptr, "Dep main section out of bounds: %s", path);
    entry.section.assign(bytes.begin() + header.main_start, bytes.begin() + header.main_end);
    entries->push_back(std::move(entry));
    return TvxWrite::PUBLISHED;
}

}  // namespace

TvxWrite pack_static_bundle(Chunk* chunk, char* const* dependency_paths, i32 count, const char* output, u8* digest,
                            const u8* secret_key) {
    char name[TVX_NAME_BYTES];
    if (!tvx_package_name(output, name)) {
        print_error("Output filename too long (max 31 chars)\n");
        return TvxWrite::REFUSED;
    }
    if (count > i32(TVX_MAX_BUNDLE_DEPS)) {
        print_error("Too many bundled deps: %d (limit %d)\n", count, int(TVX_MAX_BUNDLE_DEPS));
        return TvxWrite::REFUSED;
    }
    char tmp[TVX_TEMP_PATH_BYTES];
    if (!tvx_temp_path(output, tmp)) return TvxWrite::REFUSED;
    // Every dependency is read and checked before the output is opened, so that the table's
    // size (a bundle dependency adds its own entries) is known before the main section.
    std::vector<PackEntry> entries;
    for (i32 i = 0; i < count; i++)
        if (collect_dependency(dependency_paths[i], &entries) != TvxWrite::PUBLISHED) return TvxWrite::FAILED;
    if (entries.size() > TVX_MAX_BUNDLE_DEPS) {
        print_error("Too many bundled deps: %d (limit %d)\n", int(entries.size()), int(TVX_MAX_BUNDLE_DEPS));
        return TvxWrite::REFUSED;
    }
    const u32 n = u32(entries.size());
    FILE* f = open_tvx_output(tmp);
    if (!f) return TvxWrite::REFUSED;
    // From here on a short write leaves the temporary file as it is, for inspection.
    TvxHeader h{};
    if (fseeko(f, TVX_BUNDLE_TOC_OFFSET + u64(n) * TVX_BUNDLE_ENTRY_SIZE, SEEK_SET) != 0)
        return bundle_failed(f, tmp, "Failed to seek in %s", tmp);
    const TvxWrite section = write_main_section(f, chunk, &h);
    if (section == TvxWrite::REFUSED) discard_tvx_output(f, tmp);
    if (section != TvxWrite::PUBLISHED) return section;
    std::vector<BundleTocEntry> table;
    for (PackEntry& e : entries) {
        e.toc.offset = u64(ftello(f));
        if (!write_tvx_bytes(f, e.section.data(), e.section.size(), "bundled dep section")) return TvxWrite::FAILED;
        e.toc.size = u32(e.section.size());
        char v[16];
        print_info("[Static] Packed file '%s' v%s (%u bytes) into bundle\n", e.toc.name, version_text(e.toc.version, v),
                   e.toc.size);
        table.push_back(e.toc);
    }
    if (fseeko(f, TVX_BUNDLE_COUNT_OFFSET, SEEK_SET) != 0) return bundle_failed(f, tmp, "Failed to seek in %s", tmp);
    if (!write_bundle_table(f, table.data(), n)) return TvxWrite::FAILED;
    fill_tvx_header(&h, name, TVX_FLAG_BUNDLE, chunk, secret_key);
    u8 sum[32];
    switch (seal_tvx_output(f, tmp, h, secret_key, sum)) {
    case TvxSeal::SEALED: break;
    case TvxSeal::SEEK_FAILED: return bundle_failed(f, tmp, "Failed to seek in %s", tmp);
    case TvxSeal::FLUSH_FAILED: return bundle_failed(f, tmp, "Failed to flush %s", tmp);
    case TvxSeal::FAILED: return TvxWrite::FAILED;
    }
    if (digest) memcpy(digest, sum, 32);
    if (!settings.diagnostics_json) printf("Fingerprint(SHA256): [%s]\n", sha256_hex(sum));
    return publish_tvx_output(f, tmp, output);
}

void register_bundle_dependency(const char* name, u32 version, ModuleRecord* rec) {
    insert_module(name, version, new_module_value(rec));
    char v[16];
    print_trace_info("[Bundle] Registered dep '%s' v%s\n", name, version_text(version, v));
}

void run_bundled_dependencies(PendingDependencyList* list_in) {
    // The list is taken over first: a dependency's own loading must not see or replace it.
    PendingDependencyList list = *list_in;
    *list_in = {nullptr, 0};
    if (list.count == 0) return;
    print_trace_info("[Bundle] Loading %d bundled dep(s)\n", list.count);
    for (i32 i = 0; i < list.count; i++) {
        PendingDependency& d = list.items[i];
        if (d.bytes == nullptr) continue;
        if (settings.require_signed) {
            char hex[65];
            bytes_to_hex(d.public_key, 32, hex);
            char signer[64] = "";
            if (d.signed_alg == 0) {
                print_error("[Bundle] Dep '%s' was unsigned when bundled but --require-signed is set\n", d.name);
                note_load_end(EXIT_STATUS_LOAD_FAILED);
                break;
            }
            if (!lookup_trusted_key(d.public_key, signer)) {
                print_error("[Bundle] Dep '%s' signed by untrusted key %s (not in trusted_keys)\n", d.name, hex);
                note_load_end(EXIT_STATUS_LOAD_FAILED);
                break;
            }
            print_trace_info("[Bundle] Dep '%s' signer trusted: %s\n", d.name, signer[0] ? signer : "unnamed");
        }
        ByteReader r = byte_reader(d.bytes, d.size);
        Chunk* chunk = read_pool_and_chunk(&r);
        if (chunk == nullptr || !validate_chunk(chunk, 0)) {
            if (chunk) free_chunk(chunk);
            print_error("[Bundle] Invalid chunk for dep '%s'\n", d.name);
            continue;
        }
        chunk_set_file_name(chunk, d.name);
        FiberRecord* fiber = current_fiber;
        if (fiber != nullptr && fiber->frame_count >= i32(settings.max_frames)) {
            print_error("[Bundle] Max call frames exceeded loading '%s'\n", d.name);
            free_chunk(chunk);
            continue;
        }
        ModuleRecord* rec = instantiate_module_chunk(chunk, d.name);
        if (rec == nullptr) {
            // The top level raised: the error goes to whoever loads the bundle.
            for (i32 k = i; k < list.count; k++) counted_free(list.items[k].bytes), list.items[k].bytes = nullptr;
            break;
        }
        rec->version = d.version;
        memcpy(rec->sha256_hex, sha256_hex(d.digest), 65);
        register_bundle_dependency(d.name, d.version, rec);
        char v[16];
        print_trace_info("[Bundle] Loaded dep '%s' v%s\n", d.name, version_text(d.version, v));
    }
    for (i32 i = 0; i < list.count; i++) counted_free(list.items[i].bytes);
    counted_free(list.items);
}

u32 load_bundled_deps() {
    if (pending_dependencies.count == 0) return 0;
    run_bundled_dependencies(&pending_dependencies);
    if (load_must_end()) return take_load_end();
    FiberRecord* fiber = current_fiber;
    // A dependency whose top level raised ends the program as the program's own would.
    if (fiber != nullptr && (fiber->flags & FIBER_RAISED)) report_unhandled_exception();
    return 0;
}

}  // namespace tarvik
