// The Windows side of the platform layer (see platform_win.h). Built by the
// MinGW-w64 cross-build (scripts/build-windows.sh) and tested under Wine
// (scripts/test-windows.sh); the quoting below compiles everywhere.
#include "platform_win.h"

#include <cstring>

#include "status_text.h"

// ---- command lines ---------------------------------------------------------

std::string win_quote_argument(const std::string& arg) {
    // Bare when nothing in it splits or quotes: blanks (the splitters know
    // space and tab; line ends and vertical tabs are quoted too, as other
    // programs that read the line may split there), quotes, or nothing at all.
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
    std::string out = "\"";
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            backslashes++;
            continue;
        }
        if (c == '"') {
            // Backslashes before a quote are escapes: each of them doubled,
            // then one more for the quote itself.
            out.append(backslashes * 2 + 1, '\\');
        } else {
            // Backslashes before anything else are themselves.
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out += c;
    }
    // Before the closing quote they would escape it: doubled.
    out.append(backslashes * 2, '\\');
    out += '"';
    return out;
}

std::string win_command_line(const std::vector<std::string>& argv, std::string* why) {
    auto refuse = [why](const char* reason) {
        if (why) *why = reason;
        return std::string();
    };
    if (argv.empty() || argv[0].empty()) return refuse("no program name");
    for (const std::string& a : argv) {
        if (a.find('\0') != std::string::npos) return refuse("an argument holds a NUL byte");
    }
    // The program name is read up to the next blank, with quotes only
    // grouping: a quote inside it cannot be carried, and Windows allows none
    // in a file name anyway.
    const std::string& name = argv[0];
    if (name.find_first_of("\"\r\n") != std::string::npos) {
        return refuse("the program name holds a quote or a line end");
    }
    std::string line;
    if (name.find_first_of(" \t\v") != std::string::npos) {
        line = "\"" + name + "\"";
    } else {
        line = name;
    }
    for (size_t i = 1; i < argv.size(); i++) {
        line += ' ';
        line += win_quote_argument(argv[i]);
    }
    if (why) why->clear();
    return line;
}

#ifdef _WIN32

#include <windows.h>
#include <winternl.h>
#include <fcntl.h>
#include <io.h>
#include <ntsecapi.h>  // SystemFunction036 (RtlGenRandom)
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <cwchar>
#include <map>
#include <memory>
#include <mutex>

// ---- text and paths ---------------------------------------------------------

bool win_wide(const std::string& utf8, std::wstring& out) {
    out.clear();
    if (utf8.empty()) return true;
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), (int)utf8.size(), nullptr, 0);
    if (n <= 0) return false;
    out.resize((size_t)n);
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), (int)utf8.size(), &out[0], n);
    return true;
}

std::wstring win_wide(const std::string& utf8) {
    std::wstring w;
    win_wide(utf8, w);
    return w;
}

std::string win_utf8(const std::wstring& wide) {
    if (wide.empty()) return std::string();
    int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), (int)wide.size(), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::string();
    std::string out((size_t)n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), (int)wide.size(), &out[0], n, nullptr, nullptr);
    return out;
}

static bool is_device_name(const std::wstring& w) {
    static const wchar_t* devices[] = {L"NUL", L"CON", L"CONIN$", L"CONOUT$", L"AUX", L"PRN"};
    for (const wchar_t* d : devices) {
        if (_wcsicmp(w.c_str(), d) == 0) return true;
    }
    return false;
}

std::wstring win_long_path(const std::string& path) {
    std::wstring w;
    if (!win_wide(path, w) || w.empty()) return std::wstring();
    if (w.compare(0, 4, L"\\\\?\\") == 0 || w.compare(0, 4, L"\\\\.\\") == 0) return w;
    if (is_device_name(w)) return w;
    std::replace(w.begin(), w.end(), L'/', L'\\');
    // Made absolute first: the prefix turns off the system's own handling
    // of relative parts, "." and "..". GetFullPathNameW has no length limit.
    DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    if (n == 0) return std::wstring();
    std::wstring full(n, L'\0');
    n = GetFullPathNameW(w.c_str(), n, &full[0], nullptr);
    if (n == 0 || n >= full.size()) return std::wstring();
    full.resize(n);
    if (full.compare(0, 2, L"\\\\") == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

FILE* win_fopen(const std::string& path, const char* mode) {
    std::wstring p = win_long_path(path), m;
    if (p.empty() || !win_wide(mode, m)) return nullptr;
    return _wfopen(p.c_str(), m.c_str());
}

bool win_mkdir(const std::string& path) {
    std::wstring p = win_long_path(path);
    return !p.empty() && CreateDirectoryW(p.c_str(), nullptr);
}

bool win_remove(const std::string& path) {
    std::wstring p = win_long_path(path);
    if (p.empty()) return false;
    DWORD attr = GetFileAttributesW(p.c_str());
    if (attr == INVALID_FILE_ATTRIBUTES) return false;
    if (attr & FILE_ATTRIBUTE_DIRECTORY) return RemoveDirectoryW(p.c_str());
    return DeleteFileW(p.c_str());
}

bool win_rename(const std::string& from, const std::string& to) {
    std::wstring f = win_long_path(from), t = win_long_path(to);
    return !f.empty() && !t.empty() && MoveFileExW(f.c_str(), t.c_str(), MOVEFILE_REPLACE_EXISTING);
}

bool win_file_exists(const std::string& path) {
    std::wstring p = win_long_path(path);
    return !p.empty() && GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES;
}

long long win_file_size(const std::string& path) {
    std::wstring p = win_long_path(path);
    WIN32_FILE_ATTRIBUTE_DATA d;
    if (p.empty() || !GetFileAttributesExW(p.c_str(), GetFileExInfoStandard, &d)) return -1;
    return ((long long)d.nFileSizeHigh << 32) | d.nFileSizeLow;
}

// ---- files another party can plant or swap -------------------------------------

namespace {

// A handle closed at the end of its scope.
struct OWNED_HANDLE {
    HANDLE h = INVALID_HANDLE_VALUE;
    explicit OWNED_HANDLE(HANDLE handle) : h(handle) {}
    ~OWNED_HANDLE() {
        if (ok()) CloseHandle(h);
    }
    OWNED_HANDLE(const OWNED_HANDLE&) = delete;
    OWNED_HANDLE& operator=(const OWNED_HANDLE&) = delete;
    bool ok() const { return h != INVALID_HANDLE_VALUE && h != nullptr; }
    HANDLE release() {
        HANDLE r = h;
        h = INVALID_HANDLE_VALUE;
        return r;
    }
};

// What an open handle names: a disk file that is neither a directory nor a
// reparse point (the only thing the wrapper reads or writes as its file).
enum HANDLE_KIND { HK_FILE, HK_DIRECTORY, HK_REPARSE, HK_OTHER };

HANDLE_KIND handle_kind(HANDLE h, BY_HANDLE_FILE_INFORMATION* info_out = nullptr) {
    if (GetFileType(h) != FILE_TYPE_DISK) return HK_OTHER;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) return HK_OTHER;
    if (info_out) *info_out = info;
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return HK_REPARSE;
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return HK_DIRECTORY;
    return HK_FILE;
}

bool missing_error(DWORD e) {
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND || e == ERROR_INVALID_NAME;
}

// Removes whatever is not a plain file under p without following it: a
// reparse point goes itself (DeleteFileW, or RemoveDirectoryW for a
// directory link), never what it points to. False when it stays.
bool remove_planted(const std::wstring& p, DWORD attr) {
    if (attr & FILE_ATTRIBUTE_DIRECTORY) return RemoveDirectoryW(p.c_str()) != 0;
    if (attr & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(p.c_str(), attr & ~FILE_ATTRIBUTE_READONLY);
    return DeleteFileW(p.c_str()) != 0;
}

}  // namespace

int win_read_file_bounded(const std::string& path, std::string& out, size_t limit, bool follow_links,
                          unsigned long* error) {
    out.clear();
    if (error) *error = 0;
    std::wstring p = win_long_path(path);
    if (p.empty()) return ERR_NOT_FOUND;
    // A device name ("NUL", "CON", "\\.\pipe\x") is never opened: some act
    // on open, and a pipe can block the read.
    if (is_device_name(p) || p.compare(0, 4, L"\\\\.\\") == 0) return ERR_NOT_REGULAR_FILE;
    // A look before the open, as on POSIX: a link or a directory is refused
    // without being opened; the look at the handle holds against a swap.
    DWORD attr = GetFileAttributesW(p.c_str());
    if (attr == INVALID_FILE_ATTRIBUTES) {
        DWORD e = GetLastError();
        if (error) *error = e;
        return missing_error(e) ? ERR_NOT_FOUND : ERR_FOPEN;
    }
    if (!follow_links && (attr & FILE_ATTRIBUTE_REPARSE_POINT)) return ERR_NOT_REGULAR_FILE;
    if ((attr & FILE_ATTRIBUTE_DIRECTORY) && !(attr & FILE_ATTRIBUTE_REPARSE_POINT)) return ERR_NOT_REGULAR_FILE;
    DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    // Directories open only with backup semantics: without it a directory
    // is the access error it is on POSIX's read, here told apart below.
    OWNED_HANDLE h(CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, flags | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.ok()) {
        DWORD e = GetLastError();
        if (error) *error = e;
        return missing_error(e) ? ERR_NOT_FOUND : ERR_FOPEN;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (handle_kind(h.h, &info) != HK_FILE) return ERR_NOT_REGULAR_FILE;
    unsigned long long size = ((unsigned long long)info.nFileSizeHigh << 32) | info.nFileSizeLow;
    if (size > (unsigned long long)limit) return ERR_FILE_TOO_LARGE;
    out.resize((size_t)size);
    size_t got = 0;
    while (got < out.size()) {
        DWORD want = (DWORD)std::min<size_t>(out.size() - got, 1u << 30), n = 0;
        if (!ReadFile(h.h, &out[got], want, &n, nullptr)) {
            if (error) *error = GetLastError();
            out.clear();
            return ERR_FOPEN;
        }
        if (n == 0) break;  // it shrank meanwhile: what is there
        got += n;
    }
    out.resize(got);
    return 0;
}

FILE* win_fopen_own_file(const std::string& path, const char* mode) {
    bool append = mode && mode[0] == 'a';
    int fd = platform_open_own_file(path.c_str(), _O_WRONLY | _O_CREAT | (append ? _O_APPEND : _O_TRUNC), 0666);
    if (fd < 0) return nullptr;
    FILE* f = _fdopen(fd, append ? "ab" : "wb");
    if (!f) {
        int err = errno;
        _close(fd);
        errno = err;
    }
    return f;
}

int win_write_file_atomically(const std::string& path, const std::string& text) {
    std::wstring p = win_long_path(path), temp = win_long_path(path + ".new");
    if (p.empty() || temp.empty()) return ERR_FOPEN;
    // A stale temporary file, or whatever was planted under its name, goes
    // first; the exclusive create then fails rather than follow a link
    // planted in between.
    DWORD attr = GetFileAttributesW(temp.c_str());
    if (attr != INVALID_FILE_ATTRIBUTES && !remove_planted(temp, attr)) return ERR_FOPEN;
    OWNED_HANDLE h(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.ok()) return ERR_FOPEN;
    int rc = 0;
    for (size_t done = 0; done < text.size();) {
        DWORD want = (DWORD)std::min<size_t>(text.size() - done, 1u << 30), n = 0;
        if (!WriteFile(h.h, text.data() + done, want, &n, nullptr) || n == 0) {
            rc = ERR_FWRITE;
            break;
        }
        done += n;
    }
    if (!rc && !FlushFileBuffers(h.h)) rc = ERR_FSYNC;
    if (!CloseHandle(h.release()) && !rc) rc = ERR_FWRITE;
    // MoveFileExW replaces a link at path rather than write through it, and
    // WRITE_THROUGH returns only once the move is on the disk.
    if (!rc && !MoveFileExW(temp.c_str(), p.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        rc = ERR_RENAME;
    }
    if (rc) DeleteFileW(temp.c_str());
    return rc;
}

// ---- directories and file systems -----------------------------------------------

bool win_list_dir(const std::string& dir, std::vector<std::string>& names) {
    names.clear();
    std::wstring p = win_long_path(dir);
    if (p.empty()) return false;
    if (p.back() != L'\\') p += L'\\';
    WIN32_FIND_DATAW d;
    // FindExInfoBasic: the short 8.3 names are never wanted here.
    HANDLE h = FindFirstFileExW((p + L"*").c_str(), FindExInfoBasic, &d, FindExSearchNameMatch, nullptr, 0);
    if (h == INVALID_HANDLE_VALUE) return false;
    do {
        std::wstring name = d.cFileName;
        if (name == L"." || name == L"..") continue;
        names.push_back(win_utf8(name));
    } while (FindNextFileW(h, &d));
    bool ended = GetLastError() == ERROR_NO_MORE_FILES;
    FindClose(h);
    return ended;
}

std::string win_getcwd() {
    // A slot may lie deeper than MAX_PATH: asked for the size first, and
    // again when the directory changed in between.
    for (int tries = 0; tries < 4; tries++) {
        DWORD n = GetCurrentDirectoryW(0, nullptr);
        if (n == 0) return std::string();
        std::wstring w(n, L'\0');
        DWORD got = GetCurrentDirectoryW(n, &w[0]);
        if (got == 0) return std::string();
        if (got < n) {
            w.resize(got);
            return win_utf8(w);
        }
    }
    return std::string();
}

bool win_filesystem_space(const std::string& path, double& total, double& free_space) {
    std::wstring p = win_long_path(path);
    if (p.empty()) return false;
    // The call wants a directory: a file's own directory stands for it.
    DWORD attr = GetFileAttributesW(p.c_str());
    if (attr != INVALID_FILE_ATTRIBUTES && !(attr & FILE_ATTRIBUTE_DIRECTORY)) {
        size_t slash = p.find_last_of(L'\\');
        if (slash != std::wstring::npos) p.resize(slash);
    }
    if (p.back() != L'\\') p += L'\\';
    ULARGE_INTEGER avail, size, all_free;
    if (!GetDiskFreeSpaceExW(p.c_str(), &avail, &size, &all_free)) return false;
    total = (double)size.QuadPart;
    free_space = (double)avail.QuadPart;
    return true;
}

// ---- environment -------------------------------------------------------------

bool win_getenv(const char* name, std::string& value) {
    value.clear();
    std::wstring n = win_wide(name);
    DWORD len = GetEnvironmentVariableW(n.c_str(), nullptr, 0);
    // Another thread may change it in between: asked again with the size
    // it has then, until it fits.
    for (int tries = 0; len != 0 && tries < 8; tries++) {
        std::wstring v(len, L'\0');
        DWORD got = GetEnvironmentVariableW(n.c_str(), &v[0], len);
        if (got < len) {
            v.resize(got);
            value = win_utf8(v);
            return true;
        }
        len = got;
    }
    return false;  // unset (a set, empty one needs 1 for its NUL)
}

bool platform_user_home(std::string& home) { return win_getenv("USERPROFILE", home); }

std::string win_virtualbox_home() {
    std::string home;
    if (win_getenv("VBOX_USER_HOME", home) && !home.empty()) return home;
    if (win_getenv("USERPROFILE", home) && !home.empty()) {
        if (home.back() != '\\' && home.back() != '/') home += '\\';
        return home + ".VirtualBox";
    }
    return std::string();
}

static bool is_regular_file(const std::wstring& p) {
    DWORD attr = GetFileAttributesW(p.c_str());
    return attr != INVALID_FILE_ATTRIBUTES && !(attr & FILE_ATTRIBUTE_DIRECTORY);
}

static std::string join_dir(std::string dir, const std::string& file) {
    if (!dir.empty() && dir.back() != '\\' && dir.back() != '/') dir += '\\';
    return dir + file;
}

static bool program_in(const std::string& dir, const std::string& file, std::string& found) {
    if (dir.empty()) return false;
    std::string candidate = join_dir(dir, file);
    std::wstring p = win_long_path(candidate);
    if (p.empty() || !is_regular_file(p)) return false;
    found = candidate;
    return true;
}

std::string win_registry_vbox_install_dir() {
    // The 64-bit view: a 32-bit client on 64-bit Windows would otherwise be
    // shown the redirected, empty one.
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Oracle\\VirtualBox", 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY,
                      &key) != ERROR_SUCCESS) {
        return std::string();
    }
    wchar_t buf[4096];
    DWORD size = sizeof(buf);
    // REG_SZ, or REG_EXPAND_SZ expanded (asking for the latter by its own
    // flag would refuse to expand it); always NUL-terminated.
    LSTATUS rc = RegGetValueW(key, nullptr, L"InstallDir", RRF_RT_REG_SZ, nullptr, buf, &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return std::string();
    return win_utf8(std::wstring(buf));
}

static std::vector<std::string> path_directories() {
    std::vector<std::string> dirs;
    std::string path;
    if (!win_getenv("PATH", path)) return dirs;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(';', start);
        if (end == std::string::npos) end = path.size();
        std::string d = path.substr(start, end - start);
        // Entries may be quoted when they hold a ';'-free blank path.
        if (d.size() >= 2 && d.front() == '"' && d.back() == '"') d = d.substr(1, d.size() - 2);
        // An empty or relative entry would name the current directory, which
        // a program run from a slot must never search.
        bool absolute = (d.size() >= 3 && d[1] == ':' && (d[2] == '\\' || d[2] == '/')) ||
                        d.compare(0, 2, "\\\\") == 0;
        if (absolute) dirs.push_back(d);
        start = end + 1;
    }
    return dirs;
}

std::string win_find_vboxmanage(std::string* source) {
    const char* file = "VBoxManage.exe";
    std::string found, dir;
    auto hit = [&](const char* from) {
        if (source) *source = from;
        return found;
    };
    if (win_getenv("VBOX_MSI_INSTALL_PATH", dir) && program_in(dir, file, found)) return hit("VBOX_MSI_INSTALL_PATH");
    if (win_getenv("VBOX_INSTALL_PATH", dir) && program_in(dir, file, found)) return hit("VBOX_INSTALL_PATH");
    dir = win_registry_vbox_install_dir();
    if (program_in(dir, file, found)) return hit("registry");
    for (const std::string& d : path_directories()) {
        if (program_in(d, file, found)) return hit("PATH");
    }
    if (source) source->clear();
    return std::string();
}

static bool has_extension(const std::string& name) {
    size_t slash = name.find_last_of("\\/:");
    size_t dot = name.rfind('.');
    return dot != std::string::npos && (slash == std::string::npos || dot > slash);
}

std::string win_search_program(const std::string& name) {
    if (name.empty()) return std::string();
    if (name.find_first_of("\\/:") != std::string::npos) {
        if (is_regular_file(win_long_path(name))) return name;
        if (!has_extension(name) && is_regular_file(win_long_path(name + ".exe"))) return name + ".exe";
        return std::string();
    }
    std::string file = has_extension(name) ? name : name + ".exe";
    std::string found;
    for (const std::string& d : path_directories()) {
        if (program_in(d, file, found)) return found;
    }
    return std::string();
}

// ---- running a program -------------------------------------------------------

namespace {

struct HANDLE_GUARD {
    HANDLE h = nullptr;
    explicit HANDLE_GUARD(HANDLE handle = nullptr) : h(handle) {}
    ~HANDLE_GUARD() { reset(); }
    HANDLE_GUARD(const HANDLE_GUARD&) = delete;
    HANDLE_GUARD& operator=(const HANDLE_GUARD&) = delete;
    void reset(HANDLE n = nullptr) {
        if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
        h = n;
    }
    bool ok() const { return h && h != INVALID_HANDLE_VALUE; }
};

// The read end of a fresh pipe (overlapped, so that a wait can take the
// pipe and the process together) and its inheritable write end. Named
// pipes are the only ones that can be overlapped; the name carries this
// process's id, a counter and random bits, only one instance may exist,
// and our own open of the write end must be the one that connects.
bool make_output_pipe(HANDLE& read_end, HANDLE& write_end) {
    static std::atomic<unsigned> counter{0};
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    wchar_t name[128];
    swprintf(name, sizeof(name) / sizeof(name[0]), L"\\\\.\\pipe\\larkspindle-%lu-%u-%llx",
             (unsigned long)GetCurrentProcessId(), counter.fetch_add(1), (unsigned long long)t.QuadPart);
    read_end = CreateNamedPipeW(name, PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                65536, 65536, 0, nullptr);
    if (read_end == INVALID_HANDLE_VALUE) {
        read_end = nullptr;
        return false;
    }
    SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
    write_end = CreateFileW(name, GENERIC_WRITE, 0, &sa, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (write_end == INVALID_HANDLE_VALUE) {
        CloseHandle(read_end);
        read_end = write_end = nullptr;
        return false;
    }
    return true;
}

// The environment block CreateProcessW takes: "NAME=value\0" each, sorted
// as the system expects, then one more NUL.
bool environment_block(const std::vector<std::string>& env, std::vector<wchar_t>& block) {
    std::vector<std::wstring> vars;
    for (const std::string& e : env) {
        std::wstring w;
        if (!win_wide(e, w) || w.find(L'\0') != std::wstring::npos) return false;
        vars.push_back(w);
    }
    std::sort(vars.begin(), vars.end(), [](const std::wstring& a, const std::wstring& b) {
        return _wcsicmp(a.c_str(), b.c_str()) < 0;
    });
    block.clear();
    for (const std::wstring& v : vars) {
        block.insert(block.end(), v.begin(), v.end());
        block.push_back(L'\0');
    }
    if (block.empty()) block.push_back(L'\0');
    block.push_back(L'\0');
    return true;
}

double seconds_now() {
    static LARGE_INTEGER freq = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return (double)t.QuadPart / (double)freq.QuadPart;
}

}  // namespace

struct PLATFORM_CHILD::STATE {
    HANDLE_GUARD process, job, pipe, event;
    bool in_job = false;
    bool pending = false;  // a read is under way into buf
    OVERLAPPED ov;
    char buf[65536];
};

PLATFORM_CHILD::~PLATFORM_CHILD() {
    if (state_ && state_->pending) {
        CancelIoEx(state_->pipe.h, &state_->ov);
        DWORD got = 0;
        GetOverlappedResult(state_->pipe.h, &state_->ov, &got, TRUE);
    }
    // Helpers the program left running stay, as on POSIX: only kill() ends
    // them. Closing the job's handle does not (it has no kill-on-close).
    delete state_;
}

int PLATFORM_CHILD::start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          bool* pipe_failed) {
    *pipe_failed = false;
    std::string line = win_command_line(argv);
    if (line.empty()) return ERROR_INVALID_PARAMETER;
    // The hypervisor's tool by its bare name is looked for where its
    // installer puts it before PATH (win_find_vboxmanage).
    std::string program;
    if (_stricmp(argv[0].c_str(), "VBoxManage") == 0 || _stricmp(argv[0].c_str(), "VBoxManage.exe") == 0) {
        program = win_find_vboxmanage();
    } else {
        program = win_search_program(argv[0]);
    }
    if (program.empty()) return ERROR_FILE_NOT_FOUND;
    // The plain form: a program started by its "\\?\" name sees that name
    // as its own path, which not every program takes apart right.
    std::wstring wprogram = win_long_path(program), wline;
    if (wprogram.empty() || !win_wide(line, wline)) return ERROR_INVALID_PARAMETER;
    // CreateProcessW starts no program deeper than the old limit, whatever
    // the form of its name: refused as such, not as a missing file.
    if (wprogram.size() >= MAX_PATH + 4) return ERROR_FILENAME_EXCED_RANGE;
    if (wprogram.compare(0, 4, L"\\\\?\\") == 0 && wprogram.compare(0, 8, L"\\\\?\\UNC\\") != 0) {
        wprogram = wprogram.substr(4);
    }
    std::vector<wchar_t> envblock;
    if (!environment_block(env, envblock)) return ERROR_INVALID_PARAMETER;

    std::unique_ptr<STATE> st(new STATE);
    HANDLE pipe_read = nullptr, pipe_write = nullptr;
    if (!make_output_pipe(pipe_read, pipe_write)) {
        *pipe_failed = true;
        return (int)GetLastError();
    }
    st->pipe.reset(pipe_read);
    HANDLE_GUARD writer(pipe_write);
    st->event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!st->event.ok()) {
        *pipe_failed = true;
        return (int)GetLastError();
    }
    SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
    HANDLE_GUARD null_in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!null_in.ok()) return (int)GetLastError();

    // Only these two handles pass to the program: another thread starting a
    // program at the same time must not hand ours on (a pipe held open by a
    // stranger would never end).
    HANDLE inherit[2] = {null_in.h, writer.h};
    SIZE_T attr_size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
    std::vector<char> attr_buf(attr_size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
    bool have_attrs = InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size) &&
                      UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                                sizeof(inherit), nullptr, nullptr);

    STARTUPINFOEXW si;
    ZeroMemory(&si, sizeof(si));
    si.StartupInfo.cb = have_attrs ? sizeof(si) : sizeof(si.StartupInfo);
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = null_in.h;
    si.StartupInfo.hStdOutput = writer.h;
    si.StartupInfo.hStdError = writer.h;
    if (have_attrs) si.lpAttributeList = attrs;

    // One job for the program and all it starts, so that a kill takes them
    // all, as a process group's does on POSIX. Where the job cannot be had
    // (Windows 7 inside the client's own job) the kill takes the program.
    st->job.reset(CreateJobObjectW(nullptr, nullptr));

    PROCESS_INFORMATION pi;
    ZeroMemory(&pi, sizeof(pi));
    DWORD flags = CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT |
                  (have_attrs ? EXTENDED_STARTUPINFO_PRESENT : 0);
    BOOL started = CreateProcessW(wprogram.c_str(), &wline[0], nullptr, nullptr, TRUE, flags, envblock.data(),
                                  nullptr, &si.StartupInfo, &pi);
    DWORD start_error = GetLastError();
    if (have_attrs) DeleteProcThreadAttributeList(attrs);
    if (!started) return start_error ? (int)start_error : ERROR_INVALID_FUNCTION;
    st->process.reset(pi.hProcess);
    HANDLE_GUARD thread(pi.hThread);
    st->in_job = st->job.ok() && AssignProcessToJobObject(st->job.h, pi.hProcess);
    ResumeThread(pi.hThread);
    pid_ = pi.dwProcessId;
    open_ = true;
    state_ = st.release();
    return 0;
}

bool PLATFORM_CHILD::output_open() const { return open_; }

bool PLATFORM_CHILD::wakes_on_end() const { return state_ != nullptr; }

// Reads what the pipe gives, at most a round of 1 MiB, waiting up to wait_ms
// for the first piece. False at the end of the output (every writer closed).
static bool pump(PLATFORM_CHILD::SINK const& sink, HANDLE pipe, HANDLE event, OVERLAPPED& ov, char* buf,
                 size_t len, bool& pending, DWORD wait_ms) {
    size_t round = 0;
    for (;;) {
        if (!pending) {
            ZeroMemory(&ov, sizeof(ov));
            ov.hEvent = event;
            ResetEvent(event);
            DWORD got = 0;
            if (ReadFile(pipe, buf, (DWORD)len, &got, &ov)) {
                if (got) sink(buf, got);
                round += got;
                if (round >= 1024 * 1024) return true;
                continue;
            }
            if (GetLastError() != ERROR_IO_PENDING) return false;  // ERROR_BROKEN_PIPE
            pending = true;
        }
        if (WaitForSingleObject(event, wait_ms) != WAIT_OBJECT_0) return true;
        DWORD got = 0;
        pending = false;
        if (!GetOverlappedResult(pipe, &ov, &got, FALSE)) return false;
        if (got) sink(buf, got);
        round += got;
        if (round >= 1024 * 1024) return true;
        wait_ms = 0;
    }
}

void PLATFORM_CHILD::wait(double seconds, const SINK& sink) {
    if (!state_) return;
    STATE& st = *state_;
    DWORD ms = seconds <= 0 ? 0 : (DWORD)(seconds * 1000 + 0.999);
    if (!open_) {
        WaitForSingleObject(st.process.h, ms);
        return;
    }
    if (!st.pending) open_ = pump(sink, st.pipe.h, st.event.h, st.ov, st.buf, sizeof(st.buf), st.pending, 0);
    if (open_ && st.pending) {
        HANDLE both[2] = {st.event.h, st.process.h};
        if (WaitForMultipleObjects(2, both, FALSE, ms) == WAIT_OBJECT_0) {
            open_ = pump(sink, st.pipe.h, st.event.h, st.ov, st.buf, sizeof(st.buf), st.pending, 0);
        }
    }
}

void PLATFORM_CHILD::drain(const SINK& sink) {
    if (!state_ || !open_) return;
    STATE& st = *state_;
    open_ = pump(sink, st.pipe.h, st.event.h, st.ov, st.buf, sizeof(st.buf), st.pending, 0);
}

bool PLATFORM_CHILD::ended(bool* reaped, int* status) {
    if (!state_) {
        *reaped = false;
        return true;
    }
    if (WaitForSingleObject(state_->process.h, 0) != WAIT_OBJECT_0) return false;
    DWORD code = 0;
    *reaped = GetExitCodeProcess(state_->process.h, &code) != 0;
    if (*reaped) *status = (int)code;
    return true;
}

void PLATFORM_CHILD::kill() {
    if (!state_) return;
    if (state_->in_job) TerminateJobObject(state_->job.h, 1);
    TerminateProcess(state_->process.h, 1);
    WaitForSingleObject(state_->process.h, 5000);
}

int win_run(const std::vector<std::string>& argv, const WIN_RUN_OPTIONS& options,
            const std::function<void(const char*, size_t)>& sink, WIN_RUN_END& end) {
    end = WIN_RUN_END();
    std::vector<std::string> env;
    if (options.environment) {
        env = *options.environment;
    } else {
        // The process's own, as CreateProcessW would hand it on.
        wchar_t* block = GetEnvironmentStringsW();
        for (const wchar_t* e = block; e && *e; e += wcslen(e) + 1) env.push_back(win_utf8(e));
        if (block) FreeEnvironmentStringsW(block);
    }
    PLATFORM_CHILD child;
    bool pipe_failed = false;
    int rc = argv.empty() ? ERROR_INVALID_PARAMETER : child.start(argv, env, &pipe_failed);
    if (rc) {
        end.spawn_failed = true;
        end.spawn_error = (unsigned long)rc;
        return ERR_EXEC;
    }
    const double deadline = options.timeout > 0 ? seconds_now() + options.timeout : 0;
    for (;;) {
        double slice = options.slice > 0 ? options.slice : 0.05;
        if (deadline) slice = std::min(slice, std::max(0.0, deadline - seconds_now()));
        child.wait(slice, sink);
        bool reaped = false;
        int status = 0;
        if (child.ended(&reaped, &status)) {
            // Helpers the program left may hold the pipe: take what is there
            // and do not wait for them.
            child.drain(sink);
            end.exited = reaped;
            end.exit_code = (unsigned long)(unsigned int)status;
            break;
        }
        bool over = deadline && seconds_now() >= deadline;
        bool interrupt = !over && options.interrupt && options.interrupt();
        if (over || interrupt) {
            child.kill();
            child.drain(sink);
            end.timed_out = over;
            end.interrupted = interrupt;
            break;
        }
    }
    return 0;
}

// ---- processes -----------------------------------------------------------------

namespace {

struct SNAP_PROCESS {
    DWORD pid, ppid;
    std::string name;
};

std::vector<SNAP_PROCESS> snapshot_processes() {
    std::vector<SNAP_PROCESS> out;
    HANDLE_GUARD snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snap.ok()) return out;
    PROCESSENTRY32W e;
    e.dwSize = sizeof(e);
    for (BOOL more = Process32FirstW(snap.h, &e); more; more = Process32NextW(snap.h, &e)) {
        out.push_back({e.th32ProcessID, e.th32ParentProcessID, win_utf8(e.szExeFile)});
    }
    return out;
}

unsigned long long filetime_u64(const FILETIME& f) {
    return ((unsigned long long)f.dwHighDateTime << 32) | f.dwLowDateTime;
}

// Start and CPU times of one process; false when it cannot be looked at.
bool process_times(DWORD pid, unsigned long long& created, double& cpu) {
    HANDLE_GUARD h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!h.ok()) return false;
    FILETIME c, x, k, u;
    if (!GetProcessTimes(h.h, &c, &x, &k, &u)) return false;
    created = filetime_u64(c);
    cpu = (double)(filetime_u64(k) + filetime_u64(u)) / 1e7;
    return true;
}

}  // namespace

int platform_process_tree(int pid, std::vector<PLATFORM_PROCESS>& out) {
    out.clear();
    std::vector<SNAP_PROCESS> all = snapshot_processes();
    std::multimap<DWORD, const SNAP_PROCESS*> children;
    const SNAP_PROCESS* root = nullptr;
    for (const SNAP_PROCESS& p : all) {
        if (p.pid == (DWORD)pid) root = &p;
        if (p.pid != p.ppid) children.insert({p.ppid, &p});
    }
    if (!root) return 0;
    struct ITEM {
        const SNAP_PROCESS* p;
        unsigned long long created;
    };
    std::vector<ITEM> todo;
    unsigned long long created = 0;
    double cpu = 0;
    if (!process_times(root->pid, created, cpu)) cpu = 0;
    todo.push_back({root, created});
    while (!todo.empty()) {
        ITEM item = todo.back();
        todo.pop_back();
        unsigned long long c = 0;
        double seconds = 0;
        process_times(item.p->pid, c, seconds);
        PLATFORM_PROCESS rec;
        rec.pid = (int)item.p->pid;
        rec.ppid = (int)item.p->ppid;
        rec.cpu_seconds = seconds;
        rec.command = item.p->name.substr(0, 255);
        out.push_back(rec);
        auto range = children.equal_range(item.p->pid);
        for (auto it = range.first; it != range.second; ++it) {
            unsigned long long child_created = 0;
            double child_cpu = 0;
            if (!process_times(it->second->pid, child_created, child_cpu)) continue;
            // A child started before its "parent" has a parent id that was
            // reused: it is not of this tree.
            if (item.created && child_created < item.created) continue;
            todo.push_back({it->second, child_created});
        }
    }
    return 0;
}

int platform_process_list(std::vector<PLATFORM_PROCESS>& out) {
    out.clear();
    std::vector<SNAP_PROCESS> all = snapshot_processes();
    if (all.empty()) return ERR_FOPEN;
    for (const SNAP_PROCESS& p : all) {
        PLATFORM_PROCESS rec;
        rec.pid = (int)p.pid;
        rec.ppid = (int)p.ppid;
        unsigned long long created;
        process_times(p.pid, created, rec.cpu_seconds);
        rec.command = p.name.substr(0, 255);
        out.push_back(rec);
    }
    return 0;
}

bool platform_random_bytes(unsigned char* buf, size_t n) {
    // RtlGenRandom, exported by ADVAPI32 as SystemFunction036 (Windows XP
    // on), reads the system's random source without a provider to open.
    while (n > 0) {
        ULONG chunk = n > 0x10000 ? 0x10000 : (ULONG)n;
        if (!SystemFunction036(buf, chunk)) return false;
        buf += chunk;
        n -= chunk;
    }
    return true;
}

double platform_self_cpu_seconds() {
    FILETIME c, x, k, u;
    if (!GetProcessTimes(GetCurrentProcess(), &c, &x, &k, &u)) return 0;
    return (double)(filetime_u64(k) + filetime_u64(u)) / 1e7;
}

bool platform_process_gone(int pid) {
    // One process is asked about (the client's): its handle, opened at the
    // first question, is kept for the process's life.
    static std::mutex lock;
    static int watched_pid = 0;
    static WIN_PROCESS_WATCH watch;
    static bool opened = false;
    std::lock_guard<std::mutex> hold(lock);
    if (pid != watched_pid) {
        watched_pid = pid;
        opened = watch.open(pid);
        // An id that cannot be opened for lack of rights still names a
        // process; only one that names none is gone.
        if (!opened) return GetLastError() == ERROR_INVALID_PARAMETER;
    }
    if (!opened) {
        opened = watch.open(pid);
        if (!opened) return GetLastError() == ERROR_INVALID_PARAMETER;
    }
    return !watch.alive();
}

double win_process_tree_cpu_seconds(int pid) {
    std::vector<PLATFORM_PROCESS> tree;
    platform_process_tree(pid, tree);
    if (tree.empty()) return -1;
    double total = 0;
    for (const PLATFORM_PROCESS& p : tree) total += p.cpu_seconds;
    return total;
}

double platform_monotonic_seconds() { return seconds_now(); }

void platform_machine_description(char* buf, size_t len) {
    SYSTEM_INFO si;
    GetNativeSystemInfo(&si);
    const char* arch = "unknown";
    switch (si.wProcessorArchitecture) {
        case PROCESSOR_ARCHITECTURE_AMD64: arch = "x86_64"; break;
        case PROCESSOR_ARCHITECTURE_INTEL: arch = "i686"; break;
        case PROCESSOR_ARCHITECTURE_ARM64: arch = "arm64"; break;
        default: break;
    }
    snprintf(buf, len, "%s", arch);
}

const char* platform_executable_bits() { return sizeof(void*) == 8 ? "64-bit" : "32-bit"; }

bool platform_status_exited(int status, int* code) {
    // A Windows program always ends with an exit code (TerminateProcess
    // gives one too).
    *code = status;
    return true;
}

bool platform_status_signaled(int, int*) { return false; }

int platform_collect_if_ended(int pid) {
    HANDLE_GUARD h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, (DWORD)pid));
    DWORD code = 0;
    if (!h.ok() || !GetExitCodeProcess(h.h, &code) || code == STILL_ACTIVE) return 0;
    return (int)code;
}

bool platform_set_process_priority(int pid, int nice) {
    DWORD cls = NORMAL_PRIORITY_CLASS;
    if (nice >= 19) {
        cls = IDLE_PRIORITY_CLASS;
    } else if (nice > 0) {
        cls = BELOW_NORMAL_PRIORITY_CLASS;
    }
    HANDLE_GUARD h(OpenProcess(PROCESS_SET_INFORMATION, FALSE, (DWORD)pid));
    return h.ok() && SetPriorityClass(h.h, cls);
}

unsigned long win_process_priority_class(int pid) {
    HANDLE_GUARD h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, (DWORD)pid));
    return h.ok() ? GetPriorityClass(h.h) : 0;
}

WIN_PROCESS_WATCH::~WIN_PROCESS_WATCH() {
    if (handle_) CloseHandle((HANDLE)handle_);
}

bool WIN_PROCESS_WATCH::open(int pid) {
    if (handle_) CloseHandle((HANDLE)handle_);
    handle_ = nullptr;
    if (pid <= 0) return false;
    HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, (DWORD)pid);
    if (!h) return false;
    handle_ = h;
    return true;
}

bool WIN_PROCESS_WATCH::alive() const {
    return handle_ && WaitForSingleObject((HANDLE)handle_, 0) == WAIT_TIMEOUT;
}

bool WIN_PROCESS_WATCH::wait(double seconds) const {
    if (!handle_) return true;
    DWORD ms = seconds <= 0 ? 0 : (DWORD)(seconds * 1000 + 0.999);
    return WaitForSingleObject((HANDLE)handle_, ms) == WAIT_OBJECT_0;
}

// ---- the slot's lock ------------------------------------------------------------

WIN_FILE_LOCK::~WIN_FILE_LOCK() {
    if (handle_) CloseHandle((HANDLE)handle_);
}

int WIN_FILE_LOCK::lock(const std::string& path) {
    if (handle_) return 0;
    std::wstring p = win_long_path(path);
    if (p.empty()) return ERR_FOPEN;
    // Shared opening, so that a second process reaches the lock call and is
    // told the lock is held, not that the file is busy.
    HANDLE h = CreateFileW(p.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return ERR_FOPEN;
    OVERLAPPED ov;
    ZeroMemory(&ov, sizeof(ov));
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &ov)) {
        CloseHandle(h);
        return ERR_FCNTL;
    }
    handle_ = h;
    return 0;
}

int WIN_FILE_LOCK::unlock(const std::string& path) {
    if (handle_) {
        OVERLAPPED ov;
        ZeroMemory(&ov, sizeof(ov));
        UnlockFileEx((HANDLE)handle_, 0, MAXDWORD, MAXDWORD, &ov);
        CloseHandle((HANDLE)handle_);
        handle_ = nullptr;
    }
    win_remove(path);
    return 0;
}

// ---- files: the system side of lib/filesys.cpp ------------------------------

namespace {

// The C library's errno for a failed file call.
int file_errno_of(DWORD e) {
    switch (e) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD: return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return EBUSY;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS: return EEXIST;
    case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
    case ERROR_DIRECTORY: return ENOTDIR;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_WRITE_PROTECT: return EROFS;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    default: return EIO;
    }
}

int fail_with(DWORD e) {
    errno = file_errno_of(e);
    return -1;
}

// The long path of a name the file calls may open; empty (errno set) for
// invalid UTF-8 or a device name, which is never opened as a file.
std::wstring file_path(const char* path) {
    std::wstring p = win_long_path(path ? path : "");
    if (p.empty()) {
        errno = ENOENT;
        return p;
    }
    if (is_device_name(p) || p.compare(0, 4, L"\\\\.\\") == 0) {
        errno = EINVAL;
        return std::wstring();
    }
    return p;
}

long long seconds_since_epoch(const FILETIME& f) {
    unsigned long long t = ((unsigned long long)f.dwHighDateTime << 32) | f.dwLowDateTime;
    // 100 ns units from 1601 to those from 1970.
    return (long long)(t / 10000000ULL) - 11644473600LL;
}

// What struct stat tells on Windows, from the handle's record: a regular
// file, writable unless read-only, its size, times, volume and index.
void fill_stat(const BY_HANDLE_FILE_INFORMATION& info, struct stat& st) {
    memset(&st, 0, sizeof(st));
    bool dir = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    st.st_mode = (unsigned short)((dir ? _S_IFDIR : _S_IFREG) | _S_IREAD |
                                  ((info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0 : _S_IWRITE));
    st.st_nlink = (short)info.nNumberOfLinks;
    st.st_size = (long long)(((unsigned long long)info.nFileSizeHigh << 32) | info.nFileSizeLow);
    st.st_mtime = seconds_since_epoch(info.ftLastWriteTime);
    st.st_atime = seconds_since_epoch(info.ftLastAccessTime);
    st.st_ctime = seconds_since_epoch(info.ftCreationTime);
    st.st_dev = info.dwVolumeSerialNumber;
    // The C library's inode field is 16 bits wide: the low part of the
    // file's index, which tells apart two files of one volume in most cases.
    st.st_ino = (unsigned short)(info.nFileIndexLow ^ info.nFileIndexHigh);
}

// A handle as a C library descriptor (binary, as on POSIX); the handle
// is closed when it cannot become one.
int handle_to_fd(HANDLE h, int flags) {
    int fd = _open_osfhandle((intptr_t)h, flags | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        errno = EMFILE;
    }
    return fd;
}

const DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

PLATFORM_ENTRY platform_entry(const char* path, bool follow_links, long long* size) {
    std::wstring p = win_long_path(path ? path : "");
    if (p.empty()) return PLATFORM_NO_ENTRY;
    if (is_device_name(p) || p.compare(0, 4, L"\\\\.\\") == 0) return PLATFORM_ENTRY_OTHER;
    WIN32_FILE_ATTRIBUTE_DATA d;
    if (!GetFileAttributesExW(p.c_str(), GetFileExInfoStandard, &d)) return PLATFORM_NO_ENTRY;
    DWORD attr = d.dwFileAttributes;
    long long bytes = ((long long)d.nFileSizeHigh << 32) | d.nFileSizeLow;
    if (attr & FILE_ATTRIBUTE_REPARSE_POINT) {
        if (!follow_links) {
            if (size) *size = bytes;
            return PLATFORM_ENTRY_LINK;
        }
        // Through the link: what the system opens at its end (nothing, for
        // a dangling one).
        OWNED_HANDLE h(CreateFileW(p.c_str(), 0, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                   nullptr));
        if (!h.ok()) return PLATFORM_NO_ENTRY;
        if (GetFileType(h.h) != FILE_TYPE_DISK) return PLATFORM_ENTRY_OTHER;
        BY_HANDLE_FILE_INFORMATION info;
        if (!GetFileInformationByHandle(h.h, &info)) return PLATFORM_NO_ENTRY;
        attr = info.dwFileAttributes;
        bytes = ((long long)info.nFileSizeHigh << 32) | info.nFileSizeLow;
    }
    if (size) *size = bytes;
    if (attr & FILE_ATTRIBUTE_DIRECTORY) return PLATFORM_ENTRY_DIR;
    if (attr & FILE_ATTRIBUTE_DEVICE) return PLATFORM_ENTRY_OTHER;
    return PLATFORM_ENTRY_FILE;
}

FILE* platform_fopen(const char* path, const char* mode) {
    std::wstring p = win_long_path(path ? path : "");
    if (p.empty()) {
        errno = ENOENT;
        return nullptr;
    }
    // Binary, so that the bytes are those written on every system (text
    // mode would turn line ends into CR LF and stop reading at a ^Z), and
    // never inherited by a program started later ('N').
    std::string m = mode;
    if (m.find('b') == std::string::npos) m += 'b';
    if (m.find('N') == std::string::npos) m += 'N';
    std::wstring wm = win_wide(m);
    return _wfopen(p.c_str(), wm.c_str());
}

int platform_open_regular_file(const char* path, struct stat& st, bool follow_links) {
    std::wstring p = file_path(path);
    if (p.empty()) return -1;
    // A look before the open, as on POSIX: a link or a directory is refused
    // without being opened; the look at the handle holds against a swap.
    DWORD attr = GetFileAttributesW(p.c_str());
    if (attr == INVALID_FILE_ATTRIBUTES) return fail_with(GetLastError());
    if (!follow_links && (attr & FILE_ATTRIBUTE_REPARSE_POINT)) {
        errno = ELOOP;
        return -1;
    }
    if ((attr & FILE_ATTRIBUTE_DIRECTORY) && !(attr & FILE_ATTRIBUTE_REPARSE_POINT)) {
        errno = EINVAL;
        return -1;
    }
    DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    OWNED_HANDLE h(CreateFileW(p.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING, flags, nullptr));
    if (!h.ok()) return fail_with(GetLastError());
    BY_HANDLE_FILE_INFORMATION info;
    HANDLE_KIND kind = handle_kind(h.h, &info);
    if (kind != HK_FILE) {
        errno = kind == HK_REPARSE ? ELOOP : EINVAL;
        return -1;
    }
    fill_stat(info, st);
    return handle_to_fd(h.release(), _O_RDONLY);
}

int platform_open_own_file(const char* path, int flags, unsigned) {
    std::wstring p = file_path(path);
    if (p.empty()) return -1;
    bool create = (flags & _O_CREAT) != 0;
    DWORD access = (flags & _O_RDWR) ? GENERIC_READ | GENERIC_WRITE : GENERIC_WRITE;
    // Each pass removes one planted entry; one planted again at once, in a
    // race, fails the open rather than loop.
    for (int pass = 0; pass < 3; pass++) {
        OWNED_HANDLE h(CreateFileW(p.c_str(), access, SHARE_ALL, nullptr, create ? OPEN_ALWAYS : OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                   nullptr));
        if (!h.ok()) {
            DWORD e = GetLastError();
            // Windows may refuse a directory opened for writing outright.
            DWORD attr = GetFileAttributesW(p.c_str());
            if (attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY) &&
                !(attr & FILE_ATTRIBUTE_REPARSE_POINT)) {
                errno = EISDIR;
                return -1;
            }
            return fail_with(e);
        }
        BY_HANDLE_FILE_INFORMATION info;
        HANDLE_KIND kind = handle_kind(h.h, &info);
        if (kind == HK_DIRECTORY) {
            errno = EISDIR;
            return -1;
        }
        if (kind == HK_REPARSE) {
            if (!create) {
                errno = ELOOP;
                return -1;
            }
            CloseHandle(h.release());
            if (!remove_planted(p, info.dwFileAttributes)) {
                errno = EACCES;
                return -1;
            }
            continue;
        }
        if (kind != HK_FILE) break;
        if (flags & _O_TRUNC) {
            LARGE_INTEGER zero;
            zero.QuadPart = 0;
            if (!SetFilePointerEx(h.h, zero, nullptr, FILE_BEGIN) || !SetEndOfFile(h.h)) return fail_with(GetLastError());
        }
        return handle_to_fd(h.release(), (flags & _O_APPEND) | ((flags & _O_RDWR) ? _O_RDWR : _O_WRONLY));
    }
    errno = EINVAL;
    return -1;
}

int platform_write_file_atomically(const char* path, const std::string& text) {
    int rc = win_write_file_atomically(path ? path : "", text);
    if (rc) errno = rc == ERR_FSYNC || rc == ERR_FWRITE ? EIO : file_errno_of(GetLastError());
    return rc;
}

int platform_unlink(const char* path) {
    std::wstring p = win_long_path(path ? path : "");
    if (p.empty()) {
        errno = ENOENT;
        return -1;
    }
    DWORD attr = GetFileAttributesW(p.c_str());
    if (attr == INVALID_FILE_ATTRIBUTES) return fail_with(GetLastError());
    if (attr & FILE_ATTRIBUTE_DIRECTORY) {
        // A directory link is removed itself (never what it names); a
        // directory is rmdir's, as on POSIX.
        if (!(attr & FILE_ATTRIBUTE_REPARSE_POINT)) {
            errno = EISDIR;
            return -1;
        }
        return RemoveDirectoryW(p.c_str()) ? 0 : fail_with(GetLastError());
    }
    if (DeleteFileW(p.c_str())) return 0;
    DWORD e = GetLastError();
    // A read-only file goes too, as unlink ignores the file's own mode.
    if (e == ERROR_ACCESS_DENIED && (attr & FILE_ATTRIBUTE_READONLY) &&
        SetFileAttributesW(p.c_str(), attr & ~FILE_ATTRIBUTE_READONLY)) {
        if (DeleteFileW(p.c_str())) return 0;
        e = GetLastError();
        SetFileAttributesW(p.c_str(), attr);
    }
    return fail_with(e);
}

int platform_rmdir(const char* path) {
    std::wstring p = file_path(path);
    if (p.empty()) return -1;
    return RemoveDirectoryW(p.c_str()) ? 0 : fail_with(GetLastError());
}

int platform_rename(const char* old_path, const char* new_path) {
    std::wstring from = file_path(old_path), to = file_path(new_path);
    if (from.empty() || to.empty()) return ERR_RENAME;
    // Never into a directory, as rename() refuses; COPY_ALLOWED moves
    // across volumes, as mv does.
    if (platform_entry(new_path, true) == PLATFORM_ENTRY_DIR) return ERR_RENAME;
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED)) {
        fail_with(GetLastError());
        return ERR_RENAME;
    }
    return 0;
}

int platform_mkdir(const char* path) {
    std::wstring p = file_path(path);
    if (p.empty()) return -1;
    return CreateDirectoryW(p.c_str(), nullptr) ? 0 : fail_with(GetLastError());
}

int platform_truncate(const char* path, long long size) {
    std::wstring p = file_path(path);
    if (p.empty() || size < 0) return -1;
    OWNED_HANDLE h(CreateFileW(p.c_str(), GENERIC_WRITE, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                               nullptr));
    if (!h.ok()) return fail_with(GetLastError());
    if (GetFileType(h.h) != FILE_TYPE_DISK) {
        errno = EINVAL;
        return -1;
    }
    LARGE_INTEGER at;
    at.QuadPart = size;
    if (!SetFilePointerEx(h.h, at, nullptr, FILE_BEGIN) || !SetEndOfFile(h.h)) return fail_with(GetLastError());
    return 0;
}

int platform_chown_group(const char* path, unsigned) {
    if (platform_entry(path, true) == PLATFORM_NO_ENTRY) {
        errno = ENOENT;
        return -1;
    }
    return 0;
}

void platform_copy_owner_and_mode(int fd, const struct stat& st) {
    // Windows keeps one mode bit of POSIX's: a source without write
    // permission makes a read-only copy. The owner is the copier's.
    if (st.st_mode & _S_IWRITE) return;
    HANDLE h = (HANDLE)_get_osfhandle(fd);
    FILE_BASIC_INFO basic;
    if (h == INVALID_HANDLE_VALUE || !GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof(basic))) return;
    basic.FileAttributes |= FILE_ATTRIBUTE_READONLY;
    SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof(basic));
}

int platform_fsync(int fd) {
    HANDLE h = (HANDLE)_get_osfhandle(fd);
    if (h == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    return FlushFileBuffers(h) ? 0 : fail_with(GetLastError());
}

struct PLATFORM_DIR {
    std::vector<std::string> names;
    size_t next = 0;
};

PLATFORM_DIR* platform_dir_open(const char* dir) {
    std::unique_ptr<PLATFORM_DIR> d(new PLATFORM_DIR);
    if (!win_list_dir(dir ? dir : "", d->names)) return nullptr;
    return d.release();
}

bool platform_dir_next(PLATFORM_DIR* d, std::string& name) {
    if (!d || d->next >= d->names.size()) return false;
    name = d->names[d->next++];
    return true;
}

void platform_dir_close(PLATFORM_DIR* d) { delete d; }

std::string platform_getcwd() { return win_getcwd(); }

bool platform_filesystem_space(const char* path, double& total, double& free_space) {
    return win_filesystem_space(path ? path : "", total, free_space);
}

bool platform_lock_fd(int fd) {
    HANDLE h = (HANDLE)_get_osfhandle(fd);
    if (h == INVALID_HANDLE_VALUE) return false;
    OVERLAPPED ov;
    ZeroMemory(&ov, sizeof(ov));
    return LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &ov) != 0;
}

// ---- programs: the system side of lib/util.cpp ------------------------------

namespace {

// The programs platform_start_program started, by id, with the handle
// that keeps each one's exit code readable until it is waited for.
std::mutex g_started_lock;
std::map<int, HANDLE> g_started;

HANDLE started_handle(int pid) {
    std::lock_guard<std::mutex> hold(g_started_lock);
    auto it = g_started.find(pid);
    return it == g_started.end() ? nullptr : it->second;
}

}  // namespace

int platform_start_program(const char* dir, const char* file, char* const argv[], int& pid) {
    std::vector<std::string> args;
    args.push_back(file ? file : "");
    for (int i = 1; argv && argv[0] && argv[i]; i++) args.push_back(argv[i]);
    std::string why;
    std::wstring line;
    if (!win_wide(win_command_line(args, &why), line) || line.empty()) return ERR_EXEC;
    std::wstring program = win_long_path(file ? file : ""), wdir;
    if (program.empty()) return ERR_EXEC;
    if (dir && *dir) {
        wdir = win_long_path(dir);
        if (wdir.empty()) return ERR_EXEC;
    }
    STARTUPINFOW si;
    ZeroMemory(&si, sizeof(si));
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi;
    ZeroMemory(&pi, sizeof(pi));
    std::vector<wchar_t> buf(line.begin(), line.end());
    buf.push_back(0);
    // Nothing inherited: the program gets its own standard handles.
    if (!CreateProcessW(program.c_str(), buf.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT, nullptr,
                        wdir.empty() ? nullptr : wdir.c_str(), &si, &pi)) {
        DWORD e = GetLastError();
        return (e == ERROR_NOT_ENOUGH_MEMORY || e == ERROR_OUTOFMEMORY) ? ERR_FORK : ERR_EXEC;
    }
    CloseHandle(pi.hThread);
    pid = (int)pi.dwProcessId;
    std::lock_guard<std::mutex> hold(g_started_lock);
    auto it = g_started.find(pid);
    if (it != g_started.end()) CloseHandle(it->second);
    g_started[pid] = pi.hProcess;
    return 0;
}

bool platform_program_ended(int pid) {
    HANDLE h = started_handle(pid);
    return h && WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
}

int platform_kill_program(int pid) {
    HANDLE h = started_handle(pid);
    if (h) return TerminateProcess(h, 1) ? 0 : fail_with(GetLastError());
    HANDLE_GUARD other(OpenProcess(PROCESS_TERMINATE, FALSE, (DWORD)pid));
    if (!other.ok()) return fail_with(GetLastError());
    return TerminateProcess(other.h, 1) ? 0 : fail_with(GetLastError());
}

int platform_wait_program(int pid) {
    // Only a program started here, as waitpid() waits for children only.
    HANDLE h = started_handle(pid);
    if (!h) return -1;
    DWORD code = 0;
    if (WaitForSingleObject(h, INFINITE) != WAIT_OBJECT_0 || !GetExitCodeProcess(h, &code)) return -1;
    // Waited for: the id is free for the system to give again.
    std::lock_guard<std::mutex> hold(g_started_lock);
    auto it = g_started.find(pid);
    if (it != g_started.end() && it->second == h) {
        CloseHandle(h);
        g_started.erase(it);
    }
    return (int)code;
}

const char* platform_proc_dir() { return nullptr; }

bool platform_process_exists(int pid) {
    HANDLE h = started_handle(pid);
    if (h) return WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    HANDLE_GUARD other(OpenProcess(SYNCHRONIZE, FALSE, (DWORD)pid));
    // Not to be opened for lack of rights: a process all the same.
    if (!other.ok()) return GetLastError() == ERROR_ACCESS_DENIED;
    return WaitForSingleObject(other.h, 0) == WAIT_TIMEOUT;
}

// ---- the trace's time stamp: the system side of lib/diagnostics.cpp -------

std::string platform_asctime(const struct tm& tm) {
    char buf[64];
    if (asctime_s(buf, sizeof(buf), &tm) != 0) return std::string();
    return buf;
}

// ---- shared memory -----------------------------------------------------------------

int platform_map_shared_file(const char* path, size_t size, bool create, size_t min_size, void** pp,
                             size_t* mapped) {
    *pp = nullptr;
    if (mapped) *mapped = 0;
    if (create && size == 0) return ERR_SHMGET;
    std::wstring p = win_long_path(path ? path : "");
    if (p.empty()) return ERR_SHMGET;
    // Shared with the other side, which may also delete the file while both
    // have it mapped (as on POSIX).
    HANDLE_GUARD file(CreateFileW(p.c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  create ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.ok()) return ERR_SHMGET;
    LARGE_INTEGER len;
    if (!GetFileSizeEx(file.h, &len)) return ERR_SHMGET;
    unsigned long long bytes = (unsigned long long)len.QuadPart;
    if (create) {
        if (bytes < size) {
            // Grown to its size; the new part reads as zeros.
            LARGE_INTEGER want;
            want.QuadPart = (LONGLONG)size;
            if (!SetFilePointerEx(file.h, want, nullptr, FILE_BEGIN) || !SetEndOfFile(file.h)) return ERR_SHMGET;
            bytes = size;
        }
    } else {
        if (bytes == 0 || bytes < min_size) return ERR_SHMGET;
        size = (size_t)bytes;
    }
    HANDLE_GUARD mapping(CreateFileMappingW(file.h, nullptr, PAGE_READWRITE, (DWORD)(bytes >> 32),
                                            (DWORD)(bytes & 0xffffffffu), nullptr));
    if (!mapping.ok()) return ERR_SHMGET;
    // The view keeps the mapping and the file alive after both handles close.
    void* v = MapViewOfFile(mapping.h, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, (SIZE_T)size);
    if (!v) return ERR_SHMGET;
    *pp = v;
    if (mapped) *mapped = size;
    return 0;
}

int platform_unmap_shared_file(void* p, size_t) { return p && UnmapViewOfFile(p) ? 0 : -1; }


// ---- the client runtime: its alarm, the worker's hold, end requests ---------

namespace {

// The worker, as the alarm found it: the thread that started it.
HANDLE g_worker = nullptr;
DWORD g_worker_id = 0;
void (*g_alarm_handler)() = nullptr;
HANDLE g_alarm_timer = nullptr;

DWORD WINAPI alarm_thread(void*) {
    // A periodic waitable timer keeps the cadence whatever a run takes; a
    // run longer than the period (a hold) is followed by one alarm, not a
    // burst.
    for (;;) {
        if (WaitForSingleObject(g_alarm_timer, INFINITE) != WAIT_OBJECT_0) return 1;
        g_alarm_handler();
    }
}

void (*g_end_handler)(int) = nullptr;

BOOL WINAPI console_event(DWORD type) {
    int sig = win_console_event_signal(type);
    void (*handler)(int) = g_end_handler;
    if (!sig || !handler) return FALSE;
    handler(sig);
    if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) return TRUE;
    // Returning would end the process at once (the system does so after
    // these three): the ending goes on in the other threads until it ends
    // the process itself or the system's grace time runs out.
    for (;;) Sleep(1000);
}

}  // namespace

int win_console_event_signal(unsigned long type) {
    switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        return SIGINT;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        return SIGTERM;
    default:
        return 0;
    }
}

int platform_start_worker_alarm(double period, void (*handler)()) {
    if (!g_worker &&
        !DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &g_worker,
                         THREAD_SUSPEND_RESUME | THREAD_QUERY_INFORMATION | SYNCHRONIZE, FALSE, 0)) {
        fprintf(stderr, "korva start_timer_thread() DuplicateHandle: error %lu\n", GetLastError());
        g_worker = nullptr;
        return -1;
    }
    g_worker_id = GetCurrentThreadId();
    g_alarm_handler = handler;
    g_alarm_timer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
    LONG ms = (LONG)(period * 1000 + 0.5);
    if (ms < 1) ms = 1;
    LARGE_INTEGER due;
    due.QuadPart = -(LONGLONG)ms * 10000;  // relative, in 100-ns units
    if (!g_alarm_timer || !SetWaitableTimer(g_alarm_timer, &due, ms, nullptr, nullptr, FALSE)) {
        fprintf(stderr, "korva start_timer_thread() SetWaitableTimer: error %lu\n", GetLastError());
        return -1;
    }
    HANDLE t = CreateThread(nullptr, 0, alarm_thread, nullptr, 0, nullptr);
    if (!t) {
        fprintf(stderr, "korva start_timer_thread() CreateThread: error %lu\n", GetLastError());
        return -1;
    }
    CloseHandle(t);
    return 0;
}

int platform_start_thread_without_alarm(pthread_t* thread, size_t stack_size, void* (*fn)(void*), void* arg) {
    // The size is the stack first committed; the reservation stays the
    // executable's, so a small size only saves memory.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack_size);
    int retval = pthread_create(thread, &attr, fn, arg);
    pthread_attr_destroy(&attr);
    return retval;
}

void platform_block_worker_alarm() {}

void platform_hold_worker(bool (*held)(), void (*sleep)(double)) {
    if (!held()) return;
    // From the alarm's thread the worker is suspended; a handler run on
    // the worker itself (or with no alarm started) just waits, as on POSIX.
    bool suspended = g_worker && GetCurrentThreadId() != g_worker_id && SuspendThread(g_worker) != (DWORD)-1;
    while (held()) sleep(1);
    if (suspended) ResumeThread(g_worker);
}

void platform_on_end_requests(void (*handler)(int)) {
    g_end_handler = handler;
    SetConsoleCtrlHandler(console_event, TRUE);
}

void platform_continue_killed(int) {}

void platform_watch_process(int pid) {
    if (pid > 0) platform_process_gone(pid);
}


// ---- the forking mode's child ---------------------------------------------------

namespace {

// The mark in the environment of the program started again as the child.
const wchar_t FORKED_CHILD_MARK[] = L"KORVA_FORKED_CHILD";
// What a child ended by the supervisor exits with: a code of the exception
// range, read back as "ended from outside" (-1), as a kill is on POSIX.
const UINT KILLED_EXIT_CODE = 0xC000013A;

std::mutex g_jobs_lock;
std::map<long long, HANDLE> g_jobs;

HANDLE job_handle(long long child) {
    std::lock_guard<std::mutex> hold(g_jobs_lock);
    auto it = g_jobs.find(child);
    return it == g_jobs.end() ? nullptr : it->second;
}

void forget_job(long long child) {
    std::lock_guard<std::mutex> hold(g_jobs_lock);
    auto it = g_jobs.find(child);
    if (it == g_jobs.end()) return;
    CloseHandle(it->second);
    g_jobs.erase(it);
}

std::wstring own_program() {
    std::wstring buf(1024, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, &buf[0], (DWORD)buf.size());
        if (n == 0) return std::wstring();
        if (n < buf.size()) return buf.substr(0, n);
        if (buf.size() >= 32768) return std::wstring();
        buf.resize(buf.size() * 2);
    }
}

// This process's environment with the mark added, as "NAME=value" each.
std::vector<std::string> environment_with_mark() {
    std::vector<std::string> env;
    wchar_t* block = GetEnvironmentStringsW();
    if (block) {
        for (const wchar_t* p = block; *p; p += wcslen(p) + 1) env.push_back(win_utf8(p));
        FreeEnvironmentStringsW(block);
    }
    env.push_back(win_utf8(FORKED_CHILD_MARK) + "=1");
    return env;
}

typedef LONG(NTAPI* NT_PROCESS_CALL)(HANDLE);

NT_PROCESS_CALL ntdll_call(const char* name) {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll ? reinterpret_cast<NT_PROCESS_CALL>(reinterpret_cast<void*>(GetProcAddress(ntdll, name))) : nullptr;
}

}  // namespace

int platform_fork_job(long long* child) {
    *child = 0;
    if (GetEnvironmentVariableW(FORKED_CHILD_MARK, nullptr, 0) > 0) {
        // The child: what it starts in turn is no child of this kind.
        SetEnvironmentVariableW(FORKED_CHILD_MARK, nullptr);
        return 0;
    }
    std::wstring program = own_program();
    std::vector<wchar_t> envblock;
    if (program.empty() || !environment_block(environment_with_mark(), envblock)) {
        errno = ENOENT;
        return -1;
    }
    std::wstring line = GetCommandLineW();

    // The standard handles pass on, as a forked child shares them, and
    // nothing else this process holds.
    static const DWORD std_ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    HANDLE copies[3] = {nullptr, nullptr, nullptr};
    std::vector<HANDLE> inherit;
    for (int i = 0; i < 3; i++) {
        HANDLE h = GetStdHandle(std_ids[i]);
        if (!h || h == INVALID_HANDLE_VALUE) continue;
        if (DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copies[i], 0, TRUE,
                            DUPLICATE_SAME_ACCESS)) {
            inherit.push_back(copies[i]);
        } else {
            copies[i] = nullptr;
        }
    }
    SIZE_T attr_size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
    std::vector<char> attr_buf(attr_size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
    bool have_attrs = !inherit.empty() && InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size) &&
                      UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                                inherit.size() * sizeof(HANDLE), nullptr, nullptr);
    STARTUPINFOEXW si;
    ZeroMemory(&si, sizeof(si));
    si.StartupInfo.cb = sizeof(si.StartupInfo);
    if (have_attrs) {
        si.StartupInfo.cb = sizeof(si);
        si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        si.StartupInfo.hStdInput = copies[0];
        si.StartupInfo.hStdOutput = copies[1];
        si.StartupInfo.hStdError = copies[2];
        si.lpAttributeList = attrs;
    }
    PROCESS_INFORMATION pi;
    ZeroMemory(&pi, sizeof(pi));
    DWORD flags = CREATE_UNICODE_ENVIRONMENT | (have_attrs ? EXTENDED_STARTUPINFO_PRESENT : 0);
    BOOL started = CreateProcessW(program.c_str(), &line[0], nullptr, nullptr, have_attrs ? TRUE : FALSE, flags,
                                  envblock.data(), nullptr, &si.StartupInfo, &pi);
    if (!started && have_attrs) {
        // Handles that cannot be listed (the console's on Windows 7): the
        // child then gets the console's own.
        ZeroMemory(&si, sizeof(si));
        si.StartupInfo.cb = sizeof(si.StartupInfo);
        started = CreateProcessW(program.c_str(), &line[0], nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                                 envblock.data(), nullptr, &si.StartupInfo, &pi);
    }
    if (have_attrs) DeleteProcThreadAttributeList(attrs);
    for (HANDLE h : copies) {
        if (h) CloseHandle(h);
    }
    if (!started) {
        errno = EAGAIN;
        return -1;
    }
    CloseHandle(pi.hThread);
    {
        std::lock_guard<std::mutex> hold(g_jobs_lock);
        g_jobs[pi.dwProcessId] = pi.hProcess;
    }
    *child = pi.dwProcessId;
    return 1;
}

void platform_signal_job(long long child, PLATFORM_JOB_ACTION action) {
    if (child <= 0) return;
    HANDLE h = job_handle(child);
    if (!h) return;
    if (action == PLATFORM_JOB_KILL) {
        TerminateProcess(h, KILLED_EXIT_CODE);
        return;
    }
    // Every thread of the child at once, as SIGSTOP and SIGCONT do.
    static NT_PROCESS_CALL suspend = ntdll_call("NtSuspendProcess");
    static NT_PROCESS_CALL resume = ntdll_call("NtResumeProcess");
    NT_PROCESS_CALL call = action == PLATFORM_JOB_STOP ? suspend : resume;
    if (call) call(h);
}

int platform_job_ended(long long child, int* code) {
    HANDLE h = job_handle(child);
    if (!h) return -1;
    if (WaitForSingleObject(h, 0) != WAIT_OBJECT_0) return 0;
    DWORD exit_code = 0;
    if (!GetExitCodeProcess(h, &exit_code)) exit_code = KILLED_EXIT_CODE;
    forget_job(child);
    *code = exit_code >= 0xC0000000 ? -1 : (int)exit_code;
    return 1;
}

void platform_wait_job(long long child) {
    HANDLE h = job_handle(child);
    if (!h) return;
    WaitForSingleObject(h, INFINITE);
    forget_job(child);
}

// ---- the wrapper's ------------------------------------------------------------

std::vector<std::string> platform_environment() {
    std::vector<std::string> env;
    wchar_t* block = GetEnvironmentStringsW();
    if (!block) return env;
    for (const wchar_t* e = block; *e; e += wcslen(e) + 1) env.push_back(win_utf8(e));
    FreeEnvironmentStringsW(block);
    return env;
}

bool platform_getenv(const char* name, std::string& value) { return win_getenv(name, value); }

bool platform_setenv(const char* name, const std::string& value) {
    std::wstring n, v;
    if (!win_wide(name, n) || n.empty() || n.find(L'=') != std::wstring::npos || !win_wide(value, v) ||
        v.find(L'\0') != std::wstring::npos) {
        return false;
    }
    // The C runtime's copy (getenv), then the system's block (what a
    // started program inherits and GetEnvironmentVariableW reads): the
    // runtime takes an empty value for a removal, of its copy and of the
    // block, so that the block is set after it.
    std::wstring assignment = n + L"=" + v;
    if (_wputenv(assignment.c_str()) != 0) return false;
    return SetEnvironmentVariableW(n.c_str(), v.c_str()) != 0;
}

bool platform_local_time(time_t t, struct tm& out) { return localtime_s(&out, &t) == 0; }

std::string platform_real_path(const std::string& path) {
    std::wstring p = win_long_path(path);
    if (p.empty()) return "";
    OWNED_HANDLE h(CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.ok()) return "";
    DWORD n = GetFinalPathNameByHandleW(h.h, nullptr, 0, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    std::wstring full(n, L'\0');
    if (n) n = GetFinalPathNameByHandleW(h.h, &full[0], n, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n && n < full.size()) {
        full.resize(n);
    } else {
        // The system cannot name it (Wine's answer on a path over 260
        // characters): the full path of what was opened, links on the way
        // left as they are.
        full = p;
    }
    // The prefix is the system's own spelling; callers show and compare
    // the path in its usual form.
    if (full.compare(0, 8, L"\\\\?\\UNC\\") == 0) {
        full = L"\\\\" + full.substr(8);
    } else if (full.compare(0, 4, L"\\\\?\\") == 0) {
        full = full.substr(4);
    }
    return win_utf8(full);
}

const char* platform_null_device() { return "NUL"; }

bool platform_chdir(const std::string& dir) {
    std::wstring w;
    if (!win_wide(dir, w) || w.empty()) {
        errno = ENOENT;
        return false;
    }
    if (_wchdir(w.c_str()) == 0) return true;
    return false;  // errno set by the C runtime
}

int platform_hold_current_dir() {
    // No FILE_SHARE_DELETE: while held, the directory cannot be removed
    // or renamed under us.
    HANDLE h = CreateFileW(L".", FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return -1;
    int fd = _open_osfhandle((intptr_t)h, _O_RDONLY);
    if (fd < 0) CloseHandle(h);
    return fd;
}

bool platform_return_to_held_dir(int held) {
    HANDLE h = (HANDLE)_get_osfhandle(held);
    bool ok = false;
    if (h != INVALID_HANDLE_VALUE) {
        DWORD n = GetFinalPathNameByHandleW(h, nullptr, 0, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        std::wstring full(n, L'\0');
        if (n) n = GetFinalPathNameByHandleW(h, &full[0], n, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n && n < full.size()) {
            full.resize(n);
            ok = SetCurrentDirectoryW(full.c_str()) != 0;
        }
    }
    _close(held);
    return ok;
}

bool platform_path_is_absolute(const std::string& path) {
    if (path.empty()) return false;
    if (path[0] == '\\' || path[0] == '/') return true;
    return path.size() >= 3 && isalpha((unsigned char)path[0]) && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
}

const char* platform_signal_name(int sig) {
    switch (sig) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    default: return "a signal";
    }
}

// The arguments reach the tool as UTF-16 through CreateProcessW: no
// locale carries them, and the tool's language comes from the user's
// settings, not from locale variables.
const std::string& platform_utf8_locale() {
    static const std::string none;
    return none;
}

bool platform_locale_is_utf8(const char*) { return false; }

namespace {

// The system's 100 ns ticks since 1601 as nanoseconds since 1970, as POSIX
// counts (a stamp the wrapper keeps in the slot holds its seconds).
long long ticks_ns(unsigned long long ticks) { return ((long long)ticks - 116444736000000000LL) * 100LL; }

void info_of(HANDLE h, const BY_HANDLE_FILE_INFORMATION& i, HANDLE_KIND kind, PLATFORM_FILE_INFO& info) {
    info.regular = kind == HK_FILE;
    info.directory = kind == HK_DIRECTORY;
    info.dev = i.dwVolumeSerialNumber;
    info.ino = ((unsigned long long)i.nFileIndexHigh << 32) | i.nFileIndexLow;
    info.size = (long long)(((unsigned long long)i.nFileSizeHigh << 32) | i.nFileSizeLow);
    info.mtime_ns = ticks_ns(((unsigned long long)i.ftLastWriteTime.dwHighDateTime << 32) |
                             i.ftLastWriteTime.dwLowDateTime);
    // The change time (a rename, a change of attributes) where the system
    // keeps one; else the modification time.
    FILE_BASIC_INFO basic;
    info.ctime_ns = GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof(basic))
                        ? ticks_ns((unsigned long long)basic.ChangeTime.QuadPart)
                        : info.mtime_ns;
}

}  // namespace

int platform_open_nofollow(const char* path, PLATFORM_OPEN_MODE how, int mode) {
    std::wstring p = win_long_path(path ? path : "");
    if (p.empty()) {
        errno = ENOENT;
        return -1;
    }
    // A device acts on its open, a pipe blocks a read: neither is opened.
    if (is_device_name(p) || p.compare(0, 4, L"\\\\.\\") == 0) {
        errno = EINVAL;
        return -1;
    }
    DWORD access = GENERIC_READ, disposition = OPEN_EXISTING;
    DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
    int crt_flags = _O_RDONLY | _O_BINARY;
    if (how == PLATFORM_OPEN_READ) {
        flags |= FILE_FLAG_BACKUP_SEMANTICS;  // a directory opens, as on POSIX, and is told by its kind
    } else if (how == PLATFORM_OPEN_APPEND) {
        access = FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
        crt_flags = _O_WRONLY | _O_APPEND | _O_BINARY;
    } else {
        access = GENERIC_WRITE;
        disposition = CREATE_NEW;  // fails on any name that exists, a link included
        crt_flags = _O_WRONLY | _O_BINARY;
        if (!(mode & 0200)) flags = (flags & ~FILE_ATTRIBUTE_NORMAL) | FILE_ATTRIBUTE_READONLY;
    }
    OWNED_HANDLE h(CreateFileW(p.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               disposition, flags, nullptr));
    if (!h.ok()) {
        errno = file_errno_of(GetLastError());
        return -1;
    }
    HANDLE_KIND kind = handle_kind(h.h);
    if (kind == HK_REPARSE) {
        errno = ELOOP;
        return -1;
    }
    if (kind == HK_OTHER) {
        errno = EINVAL;
        return -1;
    }
    int fd = _open_osfhandle((intptr_t)h.h, crt_flags);
    if (fd < 0) {
        errno = EMFILE;
        return -1;
    }
    h.release();  // the descriptor owns it now: close() closes it
    return fd;
}

bool platform_fd_info(int fd, PLATFORM_FILE_INFO& info) {
    HANDLE h = (HANDLE)_get_osfhandle(fd);
    if (h == INVALID_HANDLE_VALUE) return false;
    info = PLATFORM_FILE_INFO();
    BY_HANDLE_FILE_INFORMATION i;
    HANDLE_KIND kind = handle_kind(h, &i);
    if (kind != HK_OTHER || GetFileType(h) == FILE_TYPE_DISK) info_of(h, i, kind, info);
    return true;  // a pipe or a console: there, but no file
}

static bool entry_info_of(const char* path, bool follow_links, PLATFORM_FILE_INFO& info) {
    info = PLATFORM_FILE_INFO();
    std::wstring p = win_long_path(path ? path : "");
    if (p.empty()) return false;
    if (is_device_name(p) || p.compare(0, 4, L"\\\\.\\") == 0) return GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES;
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    OWNED_HANDLE h(CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, flags, nullptr));
    if (!h.ok()) return false;
    BY_HANDLE_FILE_INFORMATION i;
    HANDLE_KIND kind = handle_kind(h.h, &i);
    if (kind != HK_OTHER) info_of(h.h, i, kind, info);
    return true;
}

bool platform_path_info(const char* path, PLATFORM_FILE_INFO& info) { return entry_info_of(path, false, info); }

bool platform_file_info(const char* path, PLATFORM_FILE_INFO& info) { return entry_info_of(path, true, info); }

// unlink(): a name removed itself, a directory link as such, never a
// directory. 0, or -1 with errno.
static int unlink_entry(const char* path) {
    std::wstring p = win_long_path(path ? path : "");
    if (p.empty()) {
        errno = ENOENT;
        return -1;
    }
    // A directory link is removed itself as a directory entry, as unlink
    // removes a link to a directory; a real directory stays (EISDIR).
    DWORD attr = GetFileAttributesW(p.c_str());
    if (attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY)) {
        if (!(attr & FILE_ATTRIBUTE_REPARSE_POINT)) {
            errno = EISDIR;
            return -1;
        }
        if (RemoveDirectoryW(p.c_str())) return 0;
    } else if (DeleteFileW(p.c_str())) {
        return 0;
    }
    errno = file_errno_of(GetLastError());
    return -1;
}

PLATFORM_HELD_DIR::~PLATFORM_HELD_DIR() {
    if (fd_ >= 0) _close(fd_);
    for (void* h : handles_) CloseHandle((HANDLE)h);
}

// Opens one directory on the way: itself, never a link it may be, and so
// that nobody can rename or remove it while held.
static HANDLE hold_directory(const std::string& path) {
    std::wstring p = win_long_path(path);
    if (p.empty()) return INVALID_HANDLE_VALUE;
    HANDLE h = CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return h;
    if (handle_kind(h) != HK_DIRECTORY) {
        CloseHandle(h);
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

bool PLATFORM_HELD_DIR::open_parent(const std::string& path, std::string& last) {
    if (fd_ >= 0) _close(fd_);
    fd_ = -1;
    for (void* h : handles_) CloseHandle((HANDLE)h);
    handles_.clear();
    path_.clear();
    std::string root;
    std::string rest = path;
    if (rest.size() >= 2 && isalpha((unsigned char)rest[0]) && rest[1] == ':') {
        root = rest.substr(0, 2) + "\\";
        rest = rest.substr(2);
    } else if (!rest.empty() && (rest[0] == '/' || rest[0] == '\\')) {
        root = "\\";
    }
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= rest.size()) {
        size_t sep = rest.find_first_of("/\\", start);
        if (sep == std::string::npos) sep = rest.size();
        std::string part = rest.substr(start, sep - start);
        if (!part.empty() && part != ".") parts.push_back(part);
        start = sep + 1;
    }
    if (parts.empty()) return false;
    std::string dir = root.empty() ? win_getcwd() : root;
    if (dir.empty()) return false;
    HANDLE h = hold_directory(dir);
    if (h == INVALID_HANDLE_VALUE) return false;
    handles_.push_back(h);
    for (size_t i = 0; i + 1 < parts.size(); i++) {
        if (dir.back() != '\\') dir += '\\';
        dir += parts[i];
        h = hold_directory(dir);
        if (h == INVALID_HANDLE_VALUE) return false;
        handles_.push_back(h);
    }
    // The held directory as a descriptor, for the file layer.
    HANDLE dup = INVALID_HANDLE_VALUE;
    if (!DuplicateHandle(GetCurrentProcess(), (HANDLE)handles_.back(), GetCurrentProcess(), &dup, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        return false;
    }
    fd_ = _open_osfhandle((intptr_t)dup, _O_RDONLY);
    if (fd_ < 0) {
        CloseHandle(dup);
        return false;
    }
    path_ = dir;
    last = parts.back();
    return true;
}

static std::string entry_path(const std::string& dir, const std::string& name) {
    return dir.back() == '\\' ? dir + name : dir + "\\" + name;
}

bool PLATFORM_HELD_DIR::entry_info(const std::string& name, PLATFORM_FILE_INFO& info) const {
    if (path_.empty() || name.find_first_of("/\\") != std::string::npos) return false;
    return platform_path_info(entry_path(path_, name).c_str(), info);
}

int PLATFORM_HELD_DIR::open_entry(const std::string& name) const {
    if (path_.empty() || name.find_first_of("/\\") != std::string::npos) {
        errno = EINVAL;
        return -1;
    }
    return platform_open_nofollow(entry_path(path_, name).c_str(), PLATFORM_OPEN_READ);
}

int PLATFORM_HELD_DIR::remove_entry(const std::string& name) const {
    if (path_.empty() || name.find_first_of("/\\") != std::string::npos) {
        errno = EINVAL;
        return -1;
    }
    return unlink_entry(entry_path(path_, name).c_str());
}

int platform_create_at(int dirfd, const char* name, int mode) {
    HANDLE dir = dirfd >= 0 ? (HANDLE)_get_osfhandle(dirfd) : INVALID_HANDLE_VALUE;
    if (dir == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    std::wstring n;
    if (!name || !win_wide(name, n) || n.empty() || n == L"." || n == L".." ||
        n.find_first_of(L"/\\:") != std::wstring::npos) {
        errno = EINVAL;
        return -1;
    }
    typedef NTSTATUS(NTAPI * CREATE_FILE)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, PLARGE_INTEGER,
                                          ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
    typedef ULONG(NTAPI * STATUS_TO_ERROR)(NTSTATUS);
    static HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    static CREATE_FILE create =
        ntdll ? reinterpret_cast<CREATE_FILE>(reinterpret_cast<void*>(GetProcAddress(ntdll, "NtCreateFile"))) : nullptr;
    static STATUS_TO_ERROR to_error =
        ntdll ? reinterpret_cast<STATUS_TO_ERROR>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlNtStatusToDosError")))
              : nullptr;
    if (!create || !to_error) {
        errno = ENOSYS;
        return -1;
    }
    UNICODE_STRING us;
    us.Buffer = &n[0];
    us.Length = (USHORT)(n.size() * sizeof(wchar_t));
    us.MaximumLength = us.Length;
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE, dir, nullptr);
    IO_STATUS_BLOCK io;
    HANDLE h = nullptr;
    // Relative to the held handle, as openat: no path is looked up again,
    // so no directory swapped in on the way can take the file elsewhere.
    const ULONG FILE_CREATE_ = 0x2, NON_DIRECTORY = 0x40, SYNCHRONOUS = 0x20, OPEN_REPARSE = 0x00200000;
    NTSTATUS st = create(&h, GENERIC_WRITE | SYNCHRONIZE | FILE_READ_ATTRIBUTES, &oa, &io, nullptr,
                         (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_CREATE_,
                         NON_DIRECTORY | SYNCHRONOUS | OPEN_REPARSE, nullptr, 0);
    if (st < 0) {
        errno = file_errno_of(to_error(st));
        return -1;
    }
    int fd = _open_osfhandle((intptr_t)h, _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        errno = EMFILE;
        return -1;
    }
    return fd;
}

int platform_replace(const char* from, const char* to) {
    std::wstring f = win_long_path(from ? from : ""), t = win_long_path(to ? to : "");
    if (f.empty() || t.empty()) {
        errno = ENOENT;
        return -1;
    }
    if (MoveFileExW(f.c_str(), t.c_str(), MOVEFILE_REPLACE_EXISTING)) return 0;
    errno = file_errno_of(GetLastError());
    return -1;
}

// korva_copy_at (filesys.h): dirfd is a held directory's descriptor
// (PLATFORM_HELD_DIR::fd), the copy created in it by platform_create_at.
int korva_copy_at(const char* src, int dirfd, const char* name) {
    struct stat sb;
    int in = platform_open_regular_file(src, sb, true);
    if (in < 0) return ERR_FOPEN;
    int out = platform_create_at(dirfd, name, 0600);
    if (out < 0) {
        _close(in);
        return ERR_FOPEN;
    }
    int retval = 0;
    std::vector<char> buf(65536);
    for (;;) {
        int n = _read(in, buf.data(), (unsigned)buf.size());
        if (n < 0) retval = ERR_FWRITE;
        if (n <= 0) break;
        for (int done = 0; done < n && !retval;) {
            int w = _write(out, buf.data() + done, (unsigned)(n - done));
            if (w <= 0) {
                retval = ERR_FWRITE;
            } else {
                done += w;
            }
        }
        if (retval) break;
    }
    _close(in);
    platform_copy_owner_and_mode(out, sb);
    if (_close(out) != 0 && !retval) retval = ERR_FWRITE;
    return retval;
}

long long platform_pread(int fd, void* buf, size_t n, long long offset) {
    HANDLE h = (HANDLE)_get_osfhandle(fd);
    if (h == INVALID_HANDLE_VALUE || offset < 0) {
        errno = EBADF;
        return -1;
    }
    // A read at an offset moves a synchronous handle's position: put back,
    // so that the descriptor reads on where it stood.
    LARGE_INTEGER zero, at;
    zero.QuadPart = 0;
    bool kept = SetFilePointerEx(h, zero, &at, FILE_CURRENT) != 0;
    OVERLAPPED ov;
    memset(&ov, 0, sizeof(ov));
    ov.Offset = (DWORD)((unsigned long long)offset & 0xffffffffu);
    ov.OffsetHigh = (DWORD)((unsigned long long)offset >> 32);
    DWORD got = 0;
    BOOL ok = ReadFile(h, buf, (DWORD)std::min<size_t>(n, 1u << 30), &got, &ov);
    DWORD e = ok ? 0 : GetLastError();
    if (kept) SetFilePointerEx(h, at, nullptr, FILE_BEGIN);
    if (!ok && e != ERROR_HANDLE_EOF) {
        errno = file_errno_of(e);
        return -1;
    }
    return ok ? (long long)got : 0;
}

#endif  // _WIN32
