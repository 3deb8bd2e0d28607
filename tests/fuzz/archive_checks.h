// Properties of the ZIP reader over arbitrary bytes, shared by the fuzz target and the unit
// test that replays its saved inputs: opening, listing and reading never read or write out of
// bounds (the sanitizers watch); an archive that opens has entries in bytes of their own (the
// compressed sizes add up to no more than the archive), so no data is inflated twice; a read
// stays within its limit and hands over exactly the size the entry declares, of the entry of
// that very name; and extracting everything writes only below the target folder (a sibling
// folder stays empty), no more than the entries declare, and no file for an entry not written
// (nor a temporary file). Through the index a first reader
// makes, a list and every read give the same, and a read parses one directory record at most;
// an index handed back with the archive's bytes changed at one place, or with one of its words
// changed, is never trusted: nothing is read out of bounds, the limits hold, and a changed
// index lists as the archive does and reads an entry of the name asked for, but for the case
// of ASCII letters (or none).
#pragma once

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "lib/system/archive_engine.h"

namespace tarvik::fuzz {

constexpr uint64_t ARCHIVE_FUZZ_READ_LIMIT = 1u << 20;

inline void archive_check_failed(const char* what) {
    (void)what;
    __builtin_trap();
}

inline int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    remove(path);
    return 0;
}

inline std::string& archive_scratch_root() {
    static std::string root;
    return root;
}

inline void remove_archive_scratch() {
    if (!archive_scratch_root().empty()) nftw(archive_scratch_root().c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// A scratch root (made once per process, removed at exit) holding "out" (the target) and
// "side" (must stay empty).
inline const std::string& archive_scratch() {
    std::string& root = archive_scratch_root();
    if (root.empty()) {
        char tmpl[] = "/tmp/tarvik_archive_fuzz_XXXXXX";
        if (mkdtemp(tmpl) == nullptr) archive_check_failed("no scratch folder");
        root = tmpl;
        atexit(remove_archive_scratch);
    }
    return root;
}

inline size_t folder_entries(const std::string& path) {
    DIR* d = opendir(path.c_str());
    if (d == nullptr) return 0;
    size_t n = 0;
    while (dirent* e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") n++;
    closedir(d);
    return n;
}

inline uint64_t written_bytes = 0;
inline uint64_t written_files = 0;

inline int add_file_size(const char*, const struct stat* st, int kind, struct FTW*) {
    if (kind == FTW_F) written_bytes += uint64_t(st->st_size), written_files++;
    return 0;
}

inline uint64_t archive_input_hash(const uint8_t* data, size_t size) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < size; i++) h = (h ^ data[i]) * 0x100000001b3ull;
    return h;
}

struct ArchiveReadResult {
    ZipStatus status;
    std::string bytes;
    bool operator==(const ArchiveReadResult&) const = default;
};

inline ArchiveReadResult archive_read_with(const uint8_t* data, size_t size, const std::vector<uint64_t>& index, const std::string& name) {
    ZipReader r(data, size, index.data(), index.size());
    ArchiveReadResult out;
    out.status = r.read(name, ARCHIVE_FUZZ_READ_LIMIT, &out.bytes);
    if (out.bytes.size() > ARCHIVE_FUZZ_READ_LIMIT) archive_check_failed("read above the limit");
    if (out.status != ZipStatus::Ok && !out.bytes.empty()) archive_check_failed("a failed read handed bytes over");
    return out;
}

inline bool same_listing(const std::vector<ZipEntryInfo>& a, const std::vector<ZipEntryInfo>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (a[i].name != b[i].name || a[i].size != b[i].size || a[i].compressed_size != b[i].compressed_size || a[i].is_dir != b[i].is_dir)
            return false;
    return true;
}

// Extracting everything writes only below the target folder and no more than `declared`, and
// leaves no file for an entry it did not count (a refused entry makes none, and no temporary
// file stays behind): at most one file for each entry written.
inline void check_extract_all(int64_t n, size_t entries, uint64_t declared, const std::string& root) {
    const std::string out = root + "/out", side = root + "/side";
    if (n < 0 || uint64_t(n) > entries) archive_check_failed("count out of range");
    if (folder_entries(root) > 2 || folder_entries(side) != 0) archive_check_failed("wrote outside the target");
    written_bytes = 0;
    written_files = 0;
    nftw(out.c_str(), add_file_size, 16, FTW_PHYS);
    if (written_bytes > declared) archive_check_failed("extracted more than the entries declare");
    if (written_files > uint64_t(n)) archive_check_failed("a file left for an entry not written");
    nftw(out.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

inline void check_archive(const uint8_t* data, size_t size) {
    std::vector<ZipEntryInfo> entries;
    const bool opens = zip_bytes_open(data, size);
    if (zip_list_entries(data, size, &entries) != opens) archive_check_failed("open and list disagree");
    if (!opens) return;
    uint64_t compressed = 0, declared = 0;
    std::map<std::string, int> named;
    for (const ZipEntryInfo& e : entries) {
        compressed += e.compressed_size;
        if (!e.is_dir) declared += e.size;
        named[e.name]++;
    }
    if (compressed > size) archive_check_failed("entries share bytes");
    std::vector<ArchiveReadResult> reads;
    for (const ZipEntryInfo& e : entries) {
        std::string bytes;
        const ZipStatus st = zip_read_entry(data, size, e.name, ARCHIVE_FUZZ_READ_LIMIT, &bytes);
        reads.push_back({st, bytes});
        if (bytes.size() > ARCHIVE_FUZZ_READ_LIMIT) archive_check_failed("read above the limit");
        if (st != ZipStatus::Ok && !bytes.empty()) archive_check_failed("a failed read handed bytes over");
        if (st == ZipStatus::Ok && named[e.name] == 1 && bytes.size() != e.size) archive_check_failed("read another entry, or not its declared size");
        // A name that two entries share reads as the first of them, which may be the large one.
        if (st == ZipStatus::TooLarge && named[e.name] == 1 && e.size <= ARCHIVE_FUZZ_READ_LIMIT) archive_check_failed("too large below the limit");
    }

    // Through the index the first reader made.
    ZipReader first(data, size);
    if (!first.opens() || first.built_index() == nullptr) archive_check_failed("opened without an index");
    const std::vector<uint64_t> index = *first.built_index();
    {
        ZipReader kept(data, size, index.data(), index.size());
        std::vector<ZipEntryInfo> again;
        if (!kept.list(&again) || kept.built_index() != nullptr || !same_listing(again, entries))
            archive_check_failed("the index lists otherwise");
    }
    for (size_t i = 0; i < entries.size(); i++) {
        const uint64_t before = zip_directory_records_parsed();
        if (!(archive_read_with(data, size, index, entries[i].name) == reads[i])) archive_check_failed("the index reads otherwise");
        if (zip_directory_records_parsed() - before > 1) archive_check_failed("a read parsed more than its entry's record");
    }

    const uint64_t h = archive_input_hash(data, size);
    // The archive's bytes changed at one place, the index kept.
    {
        std::vector<uint8_t> changed(data, data + size);
        changed[h % size] ^= uint8_t(h >> 32) | 1;
        std::vector<ZipEntryInfo> listed;
        ZipReader kept(changed.data(), changed.size(), index.data(), index.size());
        if (kept.list(&listed)) {
            uint64_t shared = 0;
            for (const ZipEntryInfo& e : listed) shared += e.compressed_size;
            if (shared > size) archive_check_failed("entries share bytes after a change");
        }
        for (const ZipEntryInfo& e : entries) archive_read_with(changed.data(), changed.size(), index, e.name);
    }
    // One word of the index changed.
    std::vector<uint64_t> tampered = index;
    const size_t word = size_t((h >> 8) % tampered.size());
    const uint64_t values[] = {0, ~uint64_t(0), tampered[word] ^ (uint64_t(1) << (h >> 40) % 64), tampered[word] + (h >> 48)};
    tampered[word] = values[(h >> 56) % 4];
    {
        ZipReader r(data, size, tampered.data(), tampered.size());
        std::vector<ZipEntryInfo> listed;
        if (!r.list(&listed) || !same_listing(listed, entries)) archive_check_failed("a changed index lists otherwise");
    }
    auto folded_equal = [](const std::string& a, const std::string& b) {
        if (a.size() != b.size()) return false;
        for (size_t k = 0; k < a.size(); k++)
            if (tolower(static_cast<unsigned char>(a[k])) != tolower(static_cast<unsigned char>(b[k]))) return false;
        return true;
    };
    for (size_t i = 0; i < entries.size(); i++) {
        // A changed order of names may hide a name, or find another entry whose name is the
        // same but for the case of ASCII letters (an entry of that very name, when two share it).
        const ArchiveReadResult got = archive_read_with(data, size, tampered, entries[i].name);
        bool expected = got.status == ZipStatus::Failed;
        for (size_t j = 0; j < entries.size() && !expected; j++)
            if (folded_equal(entries[j].name, entries[i].name)) expected = named[entries[j].name] > 1 || got == reads[j];
        if (!expected) archive_check_failed("a changed index reads otherwise");
    }

    if (entries.size() > 64) return;
    const std::string& root = archive_scratch();
    const std::string out = root + "/out", side = root + "/side";
    mkdir(side.c_str(), 0777);
    check_extract_all(zip_extract_all(data, size, out), entries.size(), declared, root);
    if (entries.size() > 16) return;
    ZipReader r(data, size, tampered.data(), tampered.size());
    check_extract_all(r.extract_all(out), entries.size(), declared, root);
}

}  // namespace tarvik::fuzz
