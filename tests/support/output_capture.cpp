/*
 * Points descriptors 1 and 2 at temporary files with dup2, so output that bypasses stdio is caught
 * too. Stdio buffers are flushed before each swap and each read, which keeps text on the side it
 * was printed for. The destructor restores the descriptors, replays the text after a failure and
 * deletes the files.
 */
#include "tests/support/output_capture.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace {

std::string tempFile(const char* stem) {
    // mkstemp replaces the X's in place, so afterwards this string is the name of the created
    // file.
    std::string pattern = std::string(P_tmpdir) + "/vocari-" + stem + "-XXXXXX";
    int fd = mkstemp(pattern.data());
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    close(fd);
    return pattern;
}

int redirect(int target, const std::string& path) {
    fflush(nullptr);
    // This duplicate keeps the original open once dup2 replaces target, so that restore can put it
    // back.
    int saved = dup(target);
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    dup2(fd, target);
    close(fd);
    return saved;
}

void restore(int target, int saved) {
    fflush(nullptr);
    dup2(saved, target);
    close(saved);
}

std::string readAll(const std::string& path) {
    fflush(nullptr);
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

OutputCapture::OutputCapture() : outPath(tempFile("out")), errPath(tempFile("err")) {
    savedOut = redirect(1, outPath);
    savedErr = redirect(2, errPath);
}

OutputCapture::~OutputCapture() {
    // gtest writes a failure's message to standard output as it happens: a
    // failed test shows what it held, that message among it.
    const bool failed = ::testing::Test::HasFailure();
    const std::string heldOut = failed ? out() : std::string();
    const std::string heldErr = failed ? err() : std::string();
    restore(1, savedOut);
    restore(2, savedErr);
    // Must follow the restore, or the text would go back into the capture files.
    if (failed) {
        std::fwrite(heldOut.data(), 1, heldOut.size(), stdout);
        std::fwrite(heldErr.data(), 1, heldErr.size(), stderr);
        std::fflush(nullptr);
    }
    unlink(outPath.c_str());
    unlink(errPath.c_str());
}

std::string OutputCapture::out() const { return readAll(outPath); }
std::string OutputCapture::err() const { return readAll(errPath); }

size_t countOf(const std::string& haystack, const std::string& text) {
    size_t n = 0;
    // The search resumes after each match, so overlaps are not counted: "aa" occurs once in "aaa".
    for (size_t at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + text.size())) ++n;
    return n;
}
