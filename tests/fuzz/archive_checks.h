// Properties of the ZIP reader over arbitrary bytes, shared by the fuzz target and the unit
// test that replays its saved inputs: opening, listing and reading never read or write out of
// bounds (the sanitizers watch); an archive that opens has entries in bytes of their own (the
// compressed sizes add up to no more than the archive), so no data is inflated twice; a read
// stays within its limit and hands over exactly the size the entry declares, of the entry of
// that very name; and extracting everything writes only below the target folder (a sibling
// folder stays empty) and no more than the entries declare.
#pragma once

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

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

inline int add_file_size(const char*, const struct stat* st, int kind, struct FTW*) {
    if (kind == FTW_F) written_bytes += uint64_t(st->st_size);
    return 0;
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
    for (const ZipEntryInfo& e : entries) {
        std::string bytes;
        const ZipStatus st = zip_read_entry(data, size, e.name, ARCHIVE_FUZZ_READ_LIMIT, &bytes);
        if (bytes.size() > ARCHIVE_FUZZ_READ_LIMIT) archive_check_failed("read above the limit");
        if (st != ZipStatus::Ok && !bytes.empty()) archive_check_failed("a failed read handed bytes over");
        if (st == ZipStatus::Ok && named[e.name] == 1 && bytes.size() != e.size) archive_check_failed("read another entry, or not its declared size");
        // A name that two entries share reads as the first of them, which may be the large one.
        if (st == ZipStatus::TooLarge && named[e.name] == 1 && e.size <= ARCHIVE_FUZZ_READ_LIMIT) archive_check_failed("too large below the limit");
    }
    if (entries.size() > 64) return;
    const std::string& root = archive_scratch();
    const std::string out = root + "/out", side = root + "/side";
    mkdir(side.c_str(), 0777);
    const int64_t n = zip_extract_all(data, size, out);
    if (n < 0 || uint64_t(n) > entries.size()) archive_check_failed("count out of range");
    if (folder_entries(root) > 2 || folder_entries(side) != 0) archive_check_failed("wrote outside the target");
    written_bytes = 0;
    nftw(out.c_str(), add_file_size, 16, FTW_PHYS);
    if (written_bytes > declared) archive_check_failed("extracted more than the entries declare");
    nftw(out.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace tarvik::fuzz
