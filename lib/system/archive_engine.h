// ZIP archives over libzip for the Archive natives, without Values: listing, reading entries
// into memory, extracting to files (with the unsafe-name and link rules of extract-all) and
// writing archives from (name, bytes) pairs.
//
// Nothing read from an archive is trusted: entry data is read in pieces and counted, and a
// read stops at its limit and at the size the entry declares. The archive is read at the end
// record whose comment reaches exactly the end of the bytes (then at those nearest the end, a
// few at most), and the ZIP library is shown that record alone: however many end records the
// comment holds, opening reads one directory. An archive whose entries share
// bytes (one entry's data overlapping another's, or its local header) is damaged and does not
// open, so no data is inflated twice; while an entry is read, only its own bytes are handed
// to the ZIP library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik {

struct ZipEntryInfo {
    std::string name;
    uint64_t size = 0;
    uint64_t compressed_size = 0;
    bool is_dir = false;
};

enum class ZipStatus {
    Ok,
    Failed,    // no archive, no such entry, a corrupt entry, a failed write
    TooLarge,  // an entry above the read limit
};

// Whether the bytes open as an archive (false for a damaged one, overlapping entries
// included).
bool zip_bytes_open(const uint8_t* data, size_t size);

// The entries in central-directory order; false when the bytes do not open. Entries whose
// details cannot be read are left out.
bool zip_list_entries(const uint8_t* data, size_t size, std::vector<ZipEntryInfo>* out);

// The bytes of the entry of this name: an entry of exactly this name, else one whose name
// differs only in the case of ASCII letters. TooLarge when the entry declares more than
// `limit` bytes (nothing is inflated then); Failed when it holds more than it declares, or
// its CRC-32 differs.
ZipStatus zip_read_entry(const uint8_t* data, size_t size, std::string_view name, uint64_t limit, std::string* out);

// Writes the entry of this name (found as zip_read_entry finds it) to the file at `dest`
// (created or truncated), making its parent folders first; no more than the entry declares is
// written. True on success.
bool zip_extract_entry(const uint8_t* data, size_t size, std::string_view name, std::string_view dest);

// Whether extract-all refuses an entry name: empty, absolute ("/", "\\"), a drive ("C:"), or
// with a ".." component.
bool zip_unsafe_name(std::string_view name);

// Writes every safe file entry under `dir` (directories, unsafe names and links skipped;
// nothing is created through a link found inside `dir`). The number of files written.
int64_t zip_extract_all(const uint8_t* data, size_t size, std::string_view dir);

struct ZipPendingEntry {
    std::string_view name;
    std::string_view data;
};

// An archive of the entries in order. *all_added is false when any entry was refused (a name
// starting with "/", a folder name with data, a duplicate name); the others are still
// written. False when the archive could not be written at all.
bool zip_write_archive(const std::vector<ZipPendingEntry>& entries, std::string* out, bool* all_added);

}  // namespace tarvik
