// Helpers for death tests that check what a child process reports.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace tarvik {
namespace {

// Death tests check the child's standard error; the reports go to standard output, which the
// child sends there (after writing out what it had buffered before).
[[maybe_unused]] void stdout_to_stderr() {
    fflush(stdout);
    dup2(2, 1);
}

// The regular expression that matches exactly this text.
[[maybe_unused]] std::string exactly(const std::string& text) {
    std::string re = "^";
    for (char ch : text) {
        if (strchr("\\^$.|?*+()[]{}", ch)) re += '\\';
        re += ch;
    }
    return re + "$";
}

}  // namespace
}  // namespace tarvik
