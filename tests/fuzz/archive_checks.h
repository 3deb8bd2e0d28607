// Properties of the ZIP reader over arbitrary bytes, shared by the fuzz target and the unit
// test that replays its saved inputs: opening, listing and reading never read or write out of
// bounds (the sanitizers watch), a read stays within its limit, and extracting everything
// writes only below the target folder (a sibling folder stays empty).
#pragma once

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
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

// A scratch root (made once per process) holding "out" (the target) and "side" (must stay
// empty).
inline const std::string& archive_scratch() {
    static std::string root;
    if (root.empty()) {
        char tmpl[] = "/tmp/tarvik_archive_fuzz_XXXXXX";
        if (mkdtemp(tmpl) == nullptr) archive_check_failed("no scratch folder");
        root = tmpl;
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

inline void check_archive(const uint8_t* data, size_t size) {
    std::vector<ZipEntryInfo> entries;
    const bool opens = zip_bytes_open(data, size);
    if (zip_list_entries(data, size, &entries) != opens) archive_check_failed("open and list disagree");
    if (!opens) return;
    for (const ZipEntryInfo& e : entries) {
        std::string bytes;
        const ZipStatus st = zip_read_entry(data, size, e.name, ARCHIVE_FUZZ_READ_LIMIT, &bytes);
        if (bytes.size() > ARCHIVE_FUZZ_READ_LIMIT) archive_check_failed("read above the limit");
        if (st != ZipStatus::Ok && !bytes.empty()) archive_check_failed("a failed read handed bytes over");
    }
    if (entries.size() > 64) return;
    const std::string& root = archive_scratch();
    const std::string out = root + "/out", side = root + "/side";
    mkdir(side.c_str(), 0777);
    const int64_t n = zip_extract_all(data, size, out);
    if (n < 0 || uint64_t(n) > entries.size()) archive_check_failed("count out of range");
    if (folder_entries(root) > 2 || folder_entries(side) != 0) archive_check_failed("wrote outside the target");
    nftw(out.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace tarvik::fuzz
