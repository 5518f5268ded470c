// The runtime tests' whole-file reads and writes, the same on every system;
// only the opener (open_test_file) is each system's own.
#include <cstdio>
#include <string>

#include "runtime_support.h"

namespace runtime_test {

bool read_text(const std::string& path, std::string& out) {
    FILE* f = open_test_file(path, "rb");
    if (!f) return false;
    out.clear();
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    fclose(f);
    return true;
}

std::string read_text(const std::string& path) {
    std::string s;
    read_text(path, s);
    return s;
}

bool write_text(const std::string& path, const std::string& text) {
    FILE* f = open_test_file(path, "wb");
    if (!f) return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

}  // namespace runtime_test
