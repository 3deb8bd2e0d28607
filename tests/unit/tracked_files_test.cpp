#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

#include "runtime/sched/tracked_files.h"
#include "runtime/sched/vm.h"
#include "runtime/errors/error.h"
#include "runtime/text/sha256.h"

using namespace tarvik;

namespace {

std::string temp_file_with(const std::string& content) {
    char path[] = "/tmp/tarvik-tracked-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, content.data(), content.size()), ssize_t(content.size()));
    close(fd);
    return path;
}

std::string sha_of_file(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    u8 digest[32];
    EXPECT_TRUE(sha256_file_region(f, 0, file_size(f), digest));
    fclose(f);
    return sha256_hex(digest);
}

}  // namespace

TEST(TrackedFiles, ThousandOpenThenRefusedThenSlotReused) {
    std::string path = temp_file_with("x");
    std::vector<FILE*> files;
    for (u32 i = 0; i < TRACKED_FILE_SLOTS; i++) {
        FILE* f = tracked_fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr) << i;
        files.push_back(f);
    }
    {
        ScopedErrorTrap trap;
        EXPECT_EQ(tracked_fopen(path.c_str(), "rb"), nullptr);
        EXPECT_EQ(trap.code(), u32(ERR_IO));
    }
    tracked_fclose(files[500]);
    FILE* again = tracked_fopen(path.c_str(), "rb");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(tracked_files.slots[500].file, again);
    files[500] = again;
    for (FILE* f : files) tracked_fclose(f);
    EXPECT_EQ(tracked_files.count, 0);
    unlink(path.c_str());
}

TEST(TrackedFiles, LeakSweepClosesAndWarns) {
    std::string path = temp_file_with("abc");
    ASSERT_NE(tracked_fopen(path.c_str(), "rb"), nullptr);
    testing::internal::CaptureStderr();
    CloseLeakedFiles();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Warning: Force-closed 1 leaked file(s)\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("Warning: Warning:"), std::string::npos) << err;
    EXPECT_EQ(tracked_files.count, 0);
    EXPECT_EQ(tracked_files.hint, 0u);
    unlink(path.c_str());
}

TEST(TrackedFiles, UntrackedCloseIsReported) {
    std::string path = temp_file_with("");
    FILE* f = fopen(path.c_str(), "rb");
    testing::internal::CaptureStderr();
    tracked_fclose(f);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Closing untracked file pointer\n"),
              std::string::npos);
    unlink(path.c_str());
}

TEST(TrackedFiles, FingerprintsOfFiles) {
    struct Case {
        std::string content;
        const char* hex;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // Larger than the 64 KiB read piece, so the region is hashed in several reads.
        {std::string(200000, 'a'), nullptr},
    };
    for (const Case& c : cases) {
        std::string path = temp_file_with(c.content);
        if (c.hex) {
            EXPECT_EQ(sha_of_file(path), c.hex);
        } else {
            Sha256Context ctx;
            sha256_init(&ctx);
            sha256_update(&ctx, c.content.data(), c.content.size());
            u8 digest[32];
            sha256_final(&ctx, digest);
            EXPECT_EQ(sha_of_file(path), sha256_hex(digest));
        }
        unlink(path.c_str());
    }
}

// A failed seek or a short read is reported and returned to the caller, which chooses the
// exit status (the command line ends with 4); the file stays open and usable.
TEST(TrackedFiles, ShortReadIsReportedToTheCaller) {
    std::string path = temp_file_with("abc");
    FILE* f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    u8 digest[32];
    testing::internal::CaptureStderr();
    EXPECT_FALSE(sha256_file_region(f, 0, 10, digest));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Unexpected EOF while reading for SHA256 calculation\n");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(sha256_file_region(f, u64(1) << 63, 1, digest));  // a negative offset
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Failed to seek to code region for SHA256 calculation\n");
    EXPECT_TRUE(sha256_file_region(f, 0, 3, digest));
    EXPECT_EQ(std::string(sha256_hex(digest)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    fclose(f);
    unlink(path.c_str());
}
