// Helpers for the start-up data tests: parse records from memory text,
// capture what a writer produces, and a private temporary directory.
#ifndef LARKSPINDLE_TESTS_DATA_XML_H
#define LARKSPINDLE_TESTS_DATA_XML_H

#include <unistd.h>
#ifdef _WIN32
#include <process.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "miofile.h"
#include "xml_parser.h"

// A parser over a memory text it keeps alive.
struct DataParse {
    std::string text;
    MIOFILE mf;
    XML_PARSER xp;

    explicit DataParse(std::string t) : text(std::move(t)), xp(&mf) {
        mf.init_buf_read(text.c_str());
    }
    // Reads the first item, as a caller does before handing a record's body on.
    bool skip_start_tag() { return !xp.next_tag() && xp.current_is_tag; }
};

// Runs a writer against an MFILE and returns what it wrote.
template <class WRITE>
std::string data_written(WRITE write) {
    MFILE m;
    MIOFILE out;
    out.init_mfile(&m);
    write(out);
    std::string s(m.data ? m.data : "", m.data ? (size_t)m.data_len : 0);
    return s;
}

// A fresh directory that the test works in; removed with its files.
class DataTempDir {
public:
    DataTempDir() {
#ifdef _WIN32
        // No mkdtemp: a name of this process not taken yet.
        static unsigned counter = 0;
        std::error_code ec;
        std::filesystem::path base = std::filesystem::temp_directory_path(ec);
        for (int tries = 0; tries < 100 && path_.empty() && !ec; tries++) {
            std::filesystem::path d = base / ("larkspindle-data-" + std::to_string(_getpid()) + "-" +
                                              std::to_string(counter++) + "-" + std::to_string(rand()));
            if (std::filesystem::create_directory(d, ec)) path_ = d.generic_string();
            ec.clear();
        }
#else
        char tmpl[] = "/tmp/larkspindle-data-XXXXXX";
        char* d = mkdtemp(tmpl);
        if (d) path_ = d;
#endif
    }
    ~DataTempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    bool write_file(const std::string& name, const std::string& content) const {
        FILE* f = fopen(file(name).c_str(), "wb");  // the bytes given, on Windows too
        if (!f) return false;
        bool ok = fwrite(content.data(), 1, content.size(), f) == content.size();
        return fclose(f) == 0 && ok;
    }

private:
    std::string path_;
};

// Runs the test body from inside a directory, restoring the old one after.
class DataChdir {
public:
    explicit DataChdir(const std::string& dir) {
        if (getcwd(old_, sizeof(old_)) && chdir(dir.c_str()) == 0) ok_ = true;
    }
    ~DataChdir() {
        if (ok_ && chdir(old_)) {
        }
    }
    bool ok() const { return ok_; }

private:
    char old_[4096] = {};
    bool ok_ = false;
};

#endif
