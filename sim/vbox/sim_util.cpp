// Small helpers of the simulator: text, time, files, locks.
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>

#include "sim.h"

namespace vboxsim {

// Gathers the helpers the simulator's other code leans on: text splitting and number parsing,
// printf-style formatting, scaled time, file access, UUIDs, field encoding, locks and the path
// table. Parsers and file helpers report failure through a bool instead of throwing. One piece of
// order matters: init_paths fills the shared path table that paths() exposes, so it has to run
// before anything that builds on those paths, such as sim_time_scale, which reads its file once
// and keeps the result.
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::vector<std::string> split_words(const std::string& s) {
  std::vector<std::string> r;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) i++;
    size_t b = i;
    while (i < s.size() && !(s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) i++;
    // Trailing blanks leave i equal to b, so they add no empty word.
    if (i > b) r.push_back(s.substr(b, i - b));
  }
  return r;
}

// Keeps empty fields, unlike split_words: "a,,b" on ',' gives "a", "", "b", and an empty string
// gives one empty field.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> r;
  size_t b = 0;
  for (;;) {
    size_t e = s.find(sep, b);
    if (e == std::string::npos) {
      r.push_back(s.substr(b));
      return r;
    }
    r.push_back(s.substr(b, e - b));
    b = e + 1;
  }
}

std::vector<std::string> split_path(const std::string& s) {
  // Starting with one element keeps r.back() valid, so "/a" yields "" and "a".
  std::vector<std::string> r(1);
  for (char c : s) {
    if (is_separator(c)) r.emplace_back();
    else r.back() += c;
  }
  return r;
}

bool starts_with(const std::string& s, const std::string& p) {
  return s.size() >= p.size() && s.compare(0, p.size(), p) == 0;
}
bool ends_with(const std::string& s, const std::string& p) {
  return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}
std::string lower(std::string s) {
  for (auto& c : s) c = (char)tolower((unsigned char)c);
  return s;
}

// Leaves out untouched on failure. strtoll skips leading blanks, so " 5" passes while "5 " fails
// on the leftover blank.
bool parse_int(const std::string& s, long long& out) {
  // Needed because strtoll on "" stops at the terminator, which would pass the *end test as 0.
  if (s.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long long v = strtoll(s.c_str(), &end, 10);
  if (errno || *end) return false;
  out = v;
  return true;
}

bool parse_double(const std::string& s, double& out) {
  if (s.empty()) return false;
  errno = 0;
  char* end = nullptr;
  double v = strtod(s.c_str(), &end);
  // strtod accepts "inf" and "nan" without an error, hence the separate finiteness test.
  if (errno || *end || !std::isfinite(v)) return false;
  out = v;
  return true;
}

std::string fmt(const char* f, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, f);
  int n = vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  if (n < 0) return "";
  // n excludes the terminator, so 1023 characters still fit the stack buffer and 1024 take the
  // second pass.
  if ((size_t)n < sizeof buf) return std::string(buf, (size_t)n);
  std::string big((size_t)n + 1, '\0');
  // The first vsnprintf consumed ap, so the arguments must be started again.
  va_start(ap, f);
  vsnprintf(&big[0], big.size(), f, ap);
  va_end(ap);
  big.resize((size_t)n);
  return big;
}

double now_wall() { return wall_clock(); }
double now_mono() { return mono_clock(); }
double process_cpu_seconds() { return cpu_clock(); }
void sleep_seconds(double s) { pause_for(s); }

// Guest seconds per host second, fixed at the first call; later edits of the file have no effect
// on a running process. A missing, malformed or non-positive value gives 1, which keeps the
// division in guest_pause valid.
double sim_time_scale() {
  static double scale = [] {
    std::string text;
    double v = 1;
    if (!read_file(paths().state + "/time_scale", text) || !parse_double(trim(text), v) || !(v > 0) ||
        !std::isfinite(v))
      v = 1;
    return v;
  }();
  return scale;
}
double guest_now() { return now_mono() * sim_time_scale(); }
// Inverse of guest_now: at scale 10, a pause of 5 guest seconds asks for 0.5 host seconds.
void guest_pause(double seconds) { sleep_seconds(seconds / sim_time_scale()); }

// zulu only adds the "Z"; the time itself is not converted differently.
std::string iso_time(double t, bool zulu) {
  time_t secs = (time_t)t;
  struct tm tm = utc_time(secs);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long nanos = (long)((t - (double)secs) * 1e9);
  // The cast to time_t truncates toward zero, so a negative t can leave a negative fraction, which
  // is clamped to 0.
  if (nanos < 0) nanos = 0;
  if (nanos > 999999999) nanos = 999999999;
  return fmt("%s.%09ld%s", buf, nanos, zulu ? "Z" : "");
}

// Truncates to microseconds and lets hours grow past two digits: 3661.5 becomes "01:01:01.500000".
std::string elapsed_stamp(double seconds) {
  if (seconds < 0) seconds = 0;
  long long us = (long long)(seconds * 1e6);
  long long h = us / 3600000000LL;
  long long m = (us / 60000000LL) % 60;
  long long s = (us / 1000000LL) % 60;
  long long f = us % 1000000LL;
  return fmt("%02lld:%02lld:%02lld.%06lld", h, m, s, f);
}

bool read_file(const std::string& path, std::string& out) {
  FILE* f = open_file(path, "rb");
  if (!f) return false;
  out.clear();
  char buf[8192];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // fread returns 0 both at the end and on an error; ferror tells them apart and must be asked
  // before fclose.
  bool ok = !ferror(f);
  fclose(f);
  return ok;
}

bool write_file_atomic(const std::string& path, const std::string& data) {
  // The temporary file sits beside the target, and the process id keeps two processes from writing
  // the same one.
  std::string tmp = fmt("%s.tmp%d", path.c_str(), self_pid());
  FILE* f = open_file(tmp, "wb");
  if (!f) return false;
  bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
  // Buffered data may reach the disk only here, so a failed close must also stop the rename.
  if (fclose(f) != 0) ok = false;
  if (!ok || !rename_replacing(tmp, path)) {
    remove_file(tmp);
    return false;
  }
  return true;
}

bool file_exists(const std::string& path) {
  FileInfo info;
  return file_info(path, info);
}
bool is_directory(const std::string& path) {
  FileInfo info;
  return file_info(path, info) && info.directory;
}
bool mkdir_p(const std::string& path) {
  if (path.empty()) return false;
  if (is_directory(path)) return true;
  std::string parent = dir_name(path);
  if (parent != path && !parent.empty() && !is_directory(parent)) mkdir_p(parent);
  // The second test accepts a directory that already exists by now, for instance one another
  // process has just made.
  return make_dir(path) || is_directory(path);
}
static size_t last_separator(const std::string& path) {
  for (size_t i = path.size(); i-- > 0;)
    if (is_separator(path[i])) return i;
  return std::string::npos;
}
std::string dir_name(const std::string& path) {
  size_t p = last_separator(path);
  if (p == std::string::npos) return ".";
  std::string root = path_root(path);
  // For "/usr" the last separator belongs to the root, so the root is returned rather than an
  // empty string.
  if (p < root.size()) return root;
  return path.substr(0, p);
}
std::string base_name(const std::string& path) {
  size_t p = last_separator(path);
  return p == std::string::npos ? path : path.substr(p + 1);
}

std::string absolute_path(const std::string& path) {
  std::string p = path;
  if (!path_is_absolute(p)) {
    std::string cwd = current_dir();
    if (path_is_absolute(cwd)) p = cwd + "/" + p;
  }
  // Normalise "." and ".." and repeated separators textually, below the
  // root ("/"; on Windows "C:\" or "\\server\share\"), in the
  // system's form.
  std::string root = path_root(p);
  const char sep = '/';
  std::vector<std::string> parts;
  std::string cur;
  // Runs one step past the end so that the last component is flushed too: "/a/./b/../c" becomes
  // "/a/c".
  for (size_t i = root.size(); i <= p.size(); i++) {
    if (i < p.size() && !is_separator(p[i])) {
      cur += p[i];
      continue;
    }
    if (cur == "..") {
      // A ".." at the root is dropped, so the path cannot climb above it.
      if (!parts.empty()) parts.pop_back();
    } else if (!cur.empty() && cur != ".") {
      parts.push_back(cur);
    }
    cur.clear();
  }
  std::string r = root.empty() ? std::string(1, sep) : root;
  for (size_t i = 0; i < parts.size(); i++) r += (i ? std::string(1, sep) : std::string()) + parts[i];
  return native_path(r);
}

std::string new_uuid() {
  static std::mt19937_64 rng(std::random_device{}() ^ ((uint64_t)self_pid() << 32) ^
                             (uint64_t)(now_mono() * 1e9));
  uint64_t a = rng(), b = rng();
  // The low 16 bits of a print as the third group, so its first digit becomes 4.
  a = (a & ~0xF000ULL) | 0x4000ULL;                            // version 4
  b = (b & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;    // variant
  return fmt("%08x-%04x-%04x-%04x-%012llx", (unsigned)(a >> 32), (unsigned)((a >> 16) & 0xFFFF),
             (unsigned)(a & 0xFFFF), (unsigned)(b >> 48),
             (unsigned long long)(b & 0xFFFFFFFFFFFFULL));
}

// The same seed always gives the same UUID, so changing the arithmetic changes every identifier
// derived from it.
std::string stable_uuid(const std::string& seed) {
  uint64_t a = 1469598103934665603ULL, b = 1099511628211ULL * 31;
  for (unsigned char c : seed) {
    a = (a ^ c) * 1099511628211ULL;
    b = (b ^ c) * 1469598103934665603ULL + 7;
  }
  a = (a & ~0xF000ULL) | 0x4000ULL;
  b = (b & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;
  return fmt("%08x-%04x-%04x-%04x-%012llx", (unsigned)(a >> 32), (unsigned)((a >> 16) & 0xFFFF),
             (unsigned)(a & 0xFFFF), (unsigned)(b >> 48), (unsigned long long)(b & 0xFFFFFFFFFFFFULL));
}

std::string strip_braces(const std::string& s) {
  if (s.size() >= 2 && s.front() == '{' && s.back() == '}') return s.substr(1, s.size() - 2);
  return s;
}

bool looks_like_uuid(const std::string& s0) {
  std::string s = strip_braces(s0);
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); i++) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!isxdigit((unsigned char)s[i])) {
      return false;
    }
  }
  return true;
}

// Escapes tabs and line breaks, among others, so a value can stand as one field of a line:
// "a<tab>b" becomes "a%09b". Bytes from 0x80 up pass unchanged.
std::string enc(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string r;
  r.reserve(s.size());
  for (unsigned char c : s) {
    if (c == '%' || c == '\t' || c == '\n' || c == '\r' || c == '<' || c == '>' || c == '&' ||
        c < 0x20 || c == 0x7f) {
      r += '%';
      r += hex[c >> 4];
      r += hex[c & 15];
    } else {
      r += (char)c;
    }
  }
  // No clash is possible, since a real percent sign is written as "%25".
  if (r.empty()) r = "%";  // distinguishes an empty field
  return r;
}

std::string dec(const std::string& s) {
  if (s == "%") return "";
  std::string r;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%' && i + 2 < s.size() && isxdigit((unsigned char)s[i + 1]) &&
        isxdigit((unsigned char)s[i + 2])) {
      r += (char)strtol(s.substr(i + 1, 2).c_str(), nullptr, 16);
      // Skips the digits so decoded text is not decoded again: "%2541" gives "%41".
      i += 2;
    } else {
      r += s[i];
    }
  }
  return r;
}

FileLock::FileLock(const std::string& path, bool exclusive) : lock_(lock_file(path, exclusive)) {}
FileLock::~FileLock() { release(); }
void FileLock::release() {
  if (lock_ >= 0) {
    unlock_file(lock_);
    // Marks the lock as given up, so the destructor does nothing after an explicit release.
    lock_ = -1;
  }
}

// ---------------------------------------------------------------- paths

static Paths g_paths;
const Paths& paths() { return g_paths; }
void init_paths() {
  std::string vh = env_var("VBOX_USER_HOME");
  if (!vh.empty()) {
    g_paths.home = vh;
  } else {
    std::string h = home_dir();
    g_paths.home = (h.empty() ? std::string("/tmp") : h) + "/.VirtualBox";
  }
  // Done before the other paths are derived, so they don't depend on a later change of working
  // directory.
  g_paths.home = absolute_path(g_paths.home);
  g_paths.state = g_paths.home + "/vboxsim";
  g_paths.registry = g_paths.state + "/registry";
  g_paths.lock = g_paths.state + "/lock";
  std::string ff = env_var("VBOXSIM_FAULT_FILE");
  g_paths.faults = !ff.empty() ? ff : g_paths.state + "/faults";
  g_paths.invocations = g_paths.state + "/invocations.log";
  g_paths.run = g_paths.state + "/run";
  g_paths.svclog = g_paths.home + "/VBoxSVC.log";
  // Also creates the home and state directories, which are parents of run.
  mkdir_p(g_paths.run);
}

}  // namespace vboxsim
