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
// open, so no data is inflated twice.
//
// Opening an archive checks it whole once and writes an index of it: where each entry's
// directory record, local header and data lie, its name, sizes and kind, and its names in
// sorted order. A caller that keeps the index and hands it back with the bytes is spared that
// work: a lookup is a binary search, and an entry is read by showing the ZIP library an
// archive of that entry alone (its own bytes and its own directory record), so reading one
// entry costs what that entry costs, however many the archive holds.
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

// An archive's bytes read through an index. `kept` is an index an earlier ZipReader built for
// these bytes (see built_index), or null. It is never trusted: before use, its layout is
// checked, and so are the archive's size and end records and, for each entry a call uses, its
// directory record and local header against what the index saw; when any differs (the bytes
// changed, or the words are no index), the archive is checked and indexed afresh, as on a
// first open. Each call gives what a fresh open of the bytes would give, except that a name
// is looked up among the names the index holds.
class ZipReader {
public:
    ZipReader(const uint8_t* data, size_t size, const uint64_t* kept = nullptr, size_t kept_words = 0);
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;

    // Whether the bytes open as an archive (false for a damaged one, overlapping entries
    // included).
    bool opens();

    // The entries in central-directory order; false when the bytes do not open.
    bool list(std::vector<ZipEntryInfo>* out);

    // The bytes of the entry of this name: an entry of exactly this name (the first, should
    // two share it), else the first whose name differs only in the case of ASCII letters.
    // TooLarge when the entry declares more than `limit` bytes (nothing is inflated then);
    // Failed when its directory record and local header give different names, it holds more
    // or less than it declares, or its CRC-32 differs.
    ZipStatus read(std::string_view name, uint64_t limit, std::string* out);

    // Writes the entry of this name (found as read finds it) to the regular file at `dest`
    // (made when missing; a link at `dest` has the file it leads to written), making its
    // parent folders first. The entry goes to a new file in the same folder, which replaces
    // the file at `dest` by a rename only once the entry is whole and checked: an entry
    // refused for its names, size or CRC-32, or a failed write, leaves the file as it was and
    // no new file behind. A replaced file keeps its permission bits (and its owner and group
    // where the process may give them); a new one is made 0666 less the umask. A folder,
    // FIFO, socket or device at `dest` (or a link to one), or a file the process may not
    // write, is refused without being opened or waited for. True on success.
    bool extract(std::string_view name, std::string_view dest);

    // Writes every safe file entry under `dir` (directories, unsafe names and links skipped;
    // nothing is created through a link found inside `dir`, and a link, folder, FIFO or device
    // standing at an entry's place is left alone without waiting), each as extract writes it:
    // a refused entry leaves the file at its place as it was. The number of files written.
    int64_t extract_all(std::string_view dir);

    // The index to keep for these bytes: set when this reader built one because none was kept
    // or the kept one no longer described the bytes; null when the kept one served (or the
    // bytes do not open).
    const std::vector<uint64_t>* built_index() const { return state_ == State::Built ? &built_ : nullptr; }

    // Whether the kept index was found not to describe the bytes: the caller keeps
    // built_index() in its place, or none when that is null (the bytes no longer open).
    bool kept_index_stale() const { return kept_stale_; }

private:
    enum class State { Unchecked, Kept, Built, Damaged };
    bool ready(bool every_entry);
    bool rebuild();
    int64_t find(std::string_view name) const;
    int64_t locate(std::string_view name);
    const uint64_t* words() const;
    size_t word_count() const;

    const uint8_t* data_;
    size_t size_;
    const uint64_t* kept_;
    size_t kept_words_;
    std::vector<uint64_t> built_;
    State state_ = State::Unchecked;
    bool kept_stale_ = false;
};

// The same for one call, with no index kept: each checks and indexes the archive first.
bool zip_bytes_open(const uint8_t* data, size_t size);
bool zip_list_entries(const uint8_t* data, size_t size, std::vector<ZipEntryInfo>* out);
ZipStatus zip_read_entry(const uint8_t* data, size_t size, std::string_view name, uint64_t limit, std::string* out);
bool zip_extract_entry(const uint8_t* data, size_t size, std::string_view name, std::string_view dest);
int64_t zip_extract_all(const uint8_t* data, size_t size, std::string_view dir);

// Whether extract-all refuses an entry name: empty, absolute ("/", "\\"), a drive ("C:"), or
// with a ".." component.
bool zip_unsafe_name(std::string_view name);

// How many central-directory records the ZIP library has been shown to parse in this process:
// every entry once when an archive is indexed, and one for each entry read. What reading an
// archive costs is counted by it.
uint64_t zip_directory_records_parsed();

struct ZipPendingEntry {
    std::string_view name;
    std::string_view data;
};

// An archive of the entries in order. *all_added is false when any entry was refused (a name
// starting with "/", a folder name with data, a duplicate name); the others are still
// written. False when the archive could not be written at all.
bool zip_write_archive(const std::vector<ZipPendingEntry>& entries, std::string* out, bool* all_added);

}  // namespace tarvik
