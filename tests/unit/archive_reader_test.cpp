// Reading an archive through the index a first reader made of it: a read parses the directory
// record of its entry alone, a list parses none; an index handed back with bytes it does not
// describe (the bytes changed, or the words were changed) gives what a fresh reader of the
// bytes gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/system/archive_engine.h"

namespace tarvik {
namespace {

const uint8_t* u8p(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

std::string archive_of(const std::vector<ZipPendingEntry>& entries) {
    std::string zip;
    bool all = false;
    EXPECT_TRUE(zip_write_archive(entries, &zip, &all));
    EXPECT_TRUE(all);
    return zip;
}

// What a reader gives for every call this test makes, to compare two readers by: a line for
// each entry listed (or "not listed"), then the status and bytes of each name read.
using Answers = std::vector<std::string>;

std::string read_answer(ZipReader& r, const std::string& name) {
    std::string bytes;
    const ZipStatus st = r.read(name, 1 << 20, &bytes);
    return std::to_string(int(st)) + ":" + bytes;
}

std::vector<std::string> list_answer(ZipReader& r) {
    std::vector<ZipEntryInfo> entries;
    std::vector<std::string> out;
    if (!r.list(&entries)) return {"not listed"};
    for (const ZipEntryInfo& e : entries)
        out.push_back(e.name + "|" + std::to_string(e.size) + "|" + std::to_string(e.compressed_size) + "|" + (e.is_dir ? "dir" : "file"));
    return out;
}

// Each call through a reader of its own, as the Archive natives make one per call: with
// `kept`, the index handed to each is the one the calls before kept (a new one in place of
// the old, none once the bytes no longer open), as a reader object keeps it; the calls are
// List, then a Read of each name.
Answers answers(const std::string& zip, const std::vector<uint64_t>* kept, const std::vector<std::string>& names) {
    std::vector<uint64_t> held = kept != nullptr ? *kept : std::vector<uint64_t>{};
    const bool keeps = kept != nullptr;
    auto call = [&](auto&& body) {
        ZipReader reader(u8p(zip), zip.size(), keeps && !held.empty() ? held.data() : nullptr, keeps ? held.size() : 0);
        body(reader);
        if (!keeps) return;
        if (reader.built_index() != nullptr) held = *reader.built_index();
        else if (reader.kept_index_stale()) held.clear();
    };
    Answers a;
    call([&](ZipReader& r) { a = list_answer(r); });
    for (const std::string& name : names) call([&](ZipReader& r) { a.push_back(name + " " + read_answer(r, name)); });
    return a;
}

std::vector<uint64_t> index_of(const std::string& zip) {
    ZipReader r(u8p(zip), zip.size());
    EXPECT_TRUE(r.opens());
    return r.built_index() != nullptr ? *r.built_index() : std::vector<uint64_t>{};
}

TEST(ArchiveReader, AReadParsesTheRecordOfItsEntryAlone) {
    // Names in no particular order, some differing only in case, one folder.
    std::vector<std::string> names, contents;
    for (int i = 0; i < 2000; i++) {
        names.push_back("d" + std::to_string(i % 7) + "/" + std::to_string((i * 7919) % 2000) + ".txt");
        contents.push_back(std::string(size_t(i % 50), char('a' + i % 26)));
    }
    names[10] = "Same.txt", names[11] = "same.txt", names[12] = "folder/", contents[12] = "";
    std::vector<ZipPendingEntry> entries;
    for (size_t i = 0; i < names.size(); i++) entries.push_back({names[i], contents[i]});
    const std::string zip = archive_of(entries);

    uint64_t before = zip_directory_records_parsed();
    const std::vector<uint64_t> index = index_of(zip);
    EXPECT_EQ(zip_directory_records_parsed() - before, 2000u);  // opening reads the directory once

    before = zip_directory_records_parsed();
    ZipReader lister(u8p(zip), zip.size(), index.data(), index.size());
    std::vector<ZipEntryInfo> listed;
    ASSERT_TRUE(lister.list(&listed));
    ASSERT_EQ(listed.size(), names.size());
    for (size_t i = 0; i < names.size(); i++) {
        EXPECT_EQ(listed[i].name, names[i]);
        EXPECT_EQ(listed[i].size, contents[i].size());
        EXPECT_EQ(listed[i].is_dir, i == 12);
    }
    for (size_t i = 0; i < names.size(); i++) {
        ZipReader reader(u8p(zip), zip.size(), index.data(), index.size());
        std::string bytes;
        ASSERT_EQ(reader.read(names[i], 1 << 20, &bytes), ZipStatus::Ok) << names[i];
        EXPECT_EQ(bytes, contents[i]);
        EXPECT_EQ(reader.built_index(), nullptr);  // the kept index served
    }
    // One record for each entry read, none for the list: the directory is not walked again.
    EXPECT_EQ(zip_directory_records_parsed() - before, 2000u);

    // Names found without regard to case, and missing ones, cost no more than that.
    before = zip_directory_records_parsed();
    for (const char* name : {"SAME.TXT", "D3/17.TXT", "none.txt", "d3"}) {
        ZipReader reader(u8p(zip), zip.size(), index.data(), index.size());
        std::string bytes;
        reader.read(name, 1 << 20, &bytes);
    }
    EXPECT_LE(zip_directory_records_parsed() - before, 2u);
    EXPECT_EQ(answers(zip, &index, {"SAME.TXT", "Same.txt", "same.txt", "D3/17.TXT", "none.txt", "d3", "folder/"}),
              answers(zip, nullptr, {"SAME.TXT", "Same.txt", "same.txt", "D3/17.TXT", "none.txt", "d3", "folder/"}));
}

size_t find(const std::string& zip, const std::string& what, size_t from = 0) {
    const size_t at = zip.find(what, from);
    EXPECT_NE(at, std::string::npos) << what;
    return at;
}

TEST(ArchiveReader, AKeptIndexFollowsChangedBytes) {
    const std::string first = "the first entry's text, long enough to be deflated";
    const std::string zip = archive_of({{"a.txt", first}, {"b.txt", "bee bee bee bee"}, {"c/", ""}});
    const std::vector<uint64_t> index = index_of(zip);
    const std::vector<std::string> names = {"a.txt", "b.txt", "x.txt", "A.TXT", "X.TXT", "c/"};
    const size_t cd = find(zip, "PK\x01\x02");
    struct Case {
        const char* what;
        std::string bytes;
        bool rebuilds_on_list;
    };
    std::vector<Case> cases;
    cases.push_back({"unchanged", zip, false});
    {
        std::string z = zip;  // an entry's data: its CRC-32 no longer matches
        z[30 + uint8_t(z[26]) + uint8_t(z[28]) + 2] ^= 0x20;
        cases.push_back({"data byte", z, false});
    }
    {
        std::string z = zip;  // an entry renamed in the directory
        z[find(z, "a.txt", cd)] = 'x';
        cases.push_back({"renamed in the directory", z, true});
    }
    {
        std::string z = zip;  // the second entry's record points at the first entry: entries overlap
        const size_t second = find(z, "PK\x01\x02", cd + 4);
        z[second + 42] = z[second + 43] = z[second + 44] = z[second + 45] = 0;
        cases.push_back({"entries made to overlap", z, true});
    }
    {
        std::string z = zip;  // a local header's name length
        z[26] = 4;
        cases.push_back({"local header", z, true});
    }
    cases.push_back({"another archive", archive_of({{"x.txt", "other"}, {"a.txt", "a"}}), true});
    {
        std::string z = zip;  // the same archive with a comment: another size
        z[z.size() - 2] = 3;
        cases.push_back({"comment", z + "abc", true});
    }
    cases.push_back({"no archive", std::string(zip.size(), 'P'), true});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(answers(c.bytes, &index, names), answers(c.bytes, nullptr, names));
        ZipReader lister(u8p(c.bytes), c.bytes.size(), index.data(), index.size());
        std::vector<ZipEntryInfo> listed;
        const bool opens = lister.list(&listed);
        // A new index is made only when the kept one no longer describes the bytes, and only
        // for bytes that open.
        EXPECT_EQ(lister.kept_index_stale(), c.rebuilds_on_list);
        EXPECT_EQ(lister.built_index() != nullptr, c.rebuilds_on_list && opens);
    }
}

TEST(ArchiveReader, WordsThatAreNoIndexAreNotTrusted) {
    const std::string zip = archive_of({{"one.txt", "the first entry, deflated, deflated, deflated"},
                                        {"Two.txt", "2"},
                                        {"dir/", ""},
                                        {"dir/three.bin", std::string(3000, 'x')}});
    const std::vector<std::string> names = {"one.txt", "two.txt", "Two.txt", "dir/", "dir/three.bin", "none"};
    const Answers fresh = answers(zip, nullptr, names);
    ASSERT_EQ(fresh.size(), 4 + names.size());
    const std::vector<uint64_t> index = index_of(zip);
    // Layout: a header of 21 words, 8 words for each entry, the two orders of entry numbers,
    // then the names.
    const size_t orders_at = 21 + 8 * 4, names_at = orders_at + 4;
    ASSERT_GT(index.size(), names_at);
    for (const std::vector<uint64_t>& words :
         {std::vector<uint64_t>{}, std::vector<uint64_t>(index.begin(), index.end() - 1), std::vector<uint64_t>(index.size(), ~0ull)})
        EXPECT_EQ(answers(zip, &words, names), fresh);
    for (size_t w = 0; w < index.size(); w++) {
        for (const uint64_t value : {uint64_t(0), ~uint64_t(0), index[w] ^ 1, index[w] + 0x10000, index[w] ^ (uint64_t(1) << 40)}) {
            if (value == index[w]) continue;
            std::vector<uint64_t> words = index;
            words[w] = value;
            SCOPED_TRACE("word " + std::to_string(w));
            // Reads alone, before a List could replace the index.
            Answers a;
            for (const std::string& name : names) {
                ZipReader reader(u8p(zip), zip.size(), words.data(), words.size());
                a.push_back(name + " " + read_answer(reader, name));
            }
            for (size_t i = 0; i < names.size(); i++) {
                // An order out of order can hide a name, and find a name that differs from the
                // one asked for only in case: no two names here differ so.
                if (w >= orders_at && w < names_at && a[i] == names[i] + " 1:") continue;
                EXPECT_EQ(a[i], fresh[4 + i]);
            }
            EXPECT_EQ(answers(zip, &words, names), fresh);
        }
    }
}

}  // namespace
}  // namespace tarvik
