// tarvikvm: the command line. For now it offers the file fingerprint mode; the compiler and
// the run modes join as they are built.
#include <cstdio>
#include <cstring>

#include "driver/tracked_files.h"
#include "platform/platform.h"
#include "runtime/diag.h"
#include "runtime/sha256.h"

using namespace tarvik;

namespace {

int sha256_command(const char* path) {
    FILE* file = fopen(path, "rb");
    if (!file) return 1;
    u8 digest[32];
    sha256_file_region(file, 0, file_size(file), digest);
    printf("%s\n", sha256_hex(digest));
    fclose(file);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    platform_detect_terminal();
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--sha256") == 0 && i + 1 < argc) return sha256_command(argv[i + 1]);
    }
    print_error("Running programs is not available yet; this build offers --sha256 <file>.\n");
    return 1;
}
