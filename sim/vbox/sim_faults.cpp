// Fault injection: the directives of the fault file (see README.md).
#include <cstdlib>

#include "sim.h"

namespace vboxsim {

// Shared state for the process: load_faults fills it in place and faults() hands out a reference
// to the same object. load_faults does not reset it first, so settings from an earlier call stay
// unless a directive overwrites them.
static Faults g_faults;
Faults& faults() { return g_faults; }

// The command pattern starts at word index at, with an optional subcommand after it. A missing
// subcommand or "*" matches every sub, but a missing command matches nothing. With at = 3, "fail 2
// CODE startvm" applies to startvm whatever its sub is.
static bool matches(const std::vector<std::string>& w, size_t at, const std::string& cmd,
                    const std::string& sub) {
  if (w.size() <= at) return false;
  if (w[at] != "*" && w[at] != cmd) return false;
  if (w.size() > at + 1 && w[at + 1] != "*" && w[at + 1] != sub) return false;
  return true;
}

// Consumes one use of a counted directive; returns false when it is used up.
static bool take(std::vector<std::string>& w, bool& changed, bool& drop) {
  // A count of "*" never runs out, so the line stays as it is and causes no rewrite.
  if (w[1] == "*") return true;
  long long n = 0;
  // An unreadable or non-positive count has no effect, but the line is still marked for removal.
  if (!parse_int(w[1], n) || n <= 0) {
    drop = true;
    changed = true;
    return false;
  }
  n--;
  changed = true;
  // The last use still returns true: a count of 3 becomes 2 and the line stays, while a count of 1
  // takes effect and drops the line.
  if (n == 0)
    drop = true;
  else
    w[1] = fmt("%lld", n);
  return true;
}

// Walks the file once, copying settings into the shared Faults and collecting in kept the lines
// that survive. With settings_only, counted and one-time directives are passed over, so no use is
// spent and the file is not rewritten.
void load_faults(const std::string& cmd, const std::string& sub, bool settings_only) {
  Faults& f = g_faults;
  std::string text;
  if (!read_file(paths().faults, text)) return;
  std::vector<std::string> kept;
  bool changed = false;
  bool fail_matched = false, hang_matched = false, flood_matched = false;
  for (auto& raw : split(text, '\n')) {
    std::string l = trim(raw);
    auto w = split_words(l);
    if (l.empty() || l[0] == '#' || w.empty()) {
      kept.push_back(raw);
      continue;
    }
    const std::string& d = w[0];
    bool drop = false;
    if (settings_only && (d == "fail" || d == "service_ending" || d == "hang" || d == "flood" ||
                          d == "service_restarted" || d == "stale_medium" || d == "running_vm")) {
      // Directives of one command, counted or done once: not a setting.
    } else if (d == "fail" && w.size() >= 4) {
      // The first usable match wins. Later matching lines keep their counts for later commands,
      // and service_ending shares this flag because both set fail_code.
      if (!fail_matched && matches(w, 3, cmd, sub)) {
        bool ok = false;
        uint32_t code = code_value(w[2], ok);
        // take comes last because it spends a use; a line whose code cannot be read keeps its
        // count and leaves fail_matched unset, so a later line may still apply.
        if (ok && take(w, changed, drop)) {
          f.fail = true;
          f.fail_code = code;
          fail_matched = true;
        }
      }
    } else if (d == "service_ending" && w.size() >= 3) {
      if (!fail_matched && matches(w, 2, cmd, sub) && take(w, changed, drop)) {
        f.fail = true;
        f.service_ending = true;
        f.fail_code = 0x80004005;
        fail_matched = true;
      }
    } else if (d == "hang" && w.size() >= 4) {
      if (!hang_matched && matches(w, 3, cmd, sub)) {
        double secs = 0;
        if (parse_double(w[2], secs) && take(w, changed, drop)) {
          f.hang = secs;
          hang_matched = true;
        }
      }
    } else if (d == "flood" && w.size() >= 4) {
      if (!flood_matched && matches(w, 3, cmd, sub)) {
        double mb = 0;
        if (parse_double(w[2], mb) && take(w, changed, drop)) {
          f.flood_mb = mb;
          flood_matched = true;
        }
      }
    } else if (d == "version" && w.size() >= 2) {
      f.version_text = w[1];
    } else if (d == "hostinfo" && w.size() >= 2) {
      if (w[1] == "empty") f.hostinfo_empty = true;
      if (w[1] == "noprocessors") f.hostinfo_noprocessors = true;
    } else if (d == "kernel_module_warning") {
      f.kernel_module_warning = true;
    } else if (d == "driver_missing") {
      f.driver_missing = true;
    } else if (d == "driver_broken") {
      f.driver_broken = true;
    } else if (d == "extpack" && w.size() >= 2) {
      f.no_extpack = (w[1] == "none");
      f.vnc_extpack = (w[1] == "vnc");
    } else if (d == "vrde" && w.size() >= 2) {
      f.vrde_unavailable = (w[1] == "unavailable");
    } else if (d == "start_terminates") {
      long long code = 1;
      if (w.size() >= 2) parse_int(w[1], code);
      // Only 1 to 255 is accepted as an exit code; 0 or 300 becomes 1, as does a directive without
      // a value.
      f.start_terminates = code > 0 && code < 256 ? (int)code : 1;
    } else if (d == "start_stuck") {
      f.start_stuck = w.size() >= 2 ? w[1] : "restoring";
    } else if (d == "start_failure" && w.size() >= 2) {
      f.start_failure = w[1];
    } else if (d == "service_restarted") {
      // Used up by the first command that reads the registry (load_registry),
      // not by one that never looks at it (--version).
      f.service_restarted = true;
    } else if (d == "closed_still_listed" && w.size() >= 2) {
      // Used up by the close it applies to (consume_fault), not by any
      // closemedium.
      f.closed_still_listed = cmd == "closemedium" && sub == "disk";
    } else if (d == "uuid_mismatch" && w.size() >= 2) {
      f.uuid_mismatch.push_back(absolute_path(w[1]));
    } else if ((d == "stale_medium" && w.size() >= 2) || (d == "running_vm" && w.size() >= 3)) {
      // The whole word list is handed on and the line leaves the file, so the setup is done by one
      // command only.
      f.setups.push_back(w);
      drop = true;
      changed = true;
    } else if (d == "vm_lifetime" && w.size() >= 2) {
      parse_double(w[1], f.vm_lifetime);
    } else if (d == "vm_idle" && w.size() >= 2) {
      parse_double(w[1], f.vm_idle);
    } else if (d == "save_dies") {
      f.save_dies = true;
    } else if (d == "save_duration" && w.size() >= 2) {
      parse_double(w[1], f.save_duration);
    } else if (d == "reap_delay" && w.size() >= 2) {
      parse_double(w[1], f.reap_delay);
    } else if (d == "log_states" && w.size() >= 2) {
      f.log_states_unknown = (w[1] == "unknown");
    }
    if (drop) continue;
    std::string joined;
    for (size_t i = 0; i < w.size(); i++) joined += (i ? " " : "") + w[i];
    // changed covers the whole file, so after the first change later directives are also written
    // back with single spaces between words; comments and blank lines were kept raw above.
    kept.push_back(changed ? joined : raw);
  }
  if (changed && !settings_only) {
    std::string r;
    for (size_t i = 0; i < kept.size(); i++) {
      // Every kept line gets its own newline, so writing a final empty element too would add a
      // blank line on each rewrite.
      if (i + 1 == kept.size() && kept[i].empty()) break;
      r += kept[i] + "\n";
    }
    write_file_atomic(paths().faults, r);
  }
}

// Spends one use of the first usable line for the directive and reports whether there was one. A
// bare directive is removed whole, one with a second word goes through take as a count, and the
// file is written only if a use was spent.
bool consume_fault(const std::string& directive) {
  std::string text;
  if (!read_file(paths().faults, text)) return false;
  std::string r;
  bool used = false;
  for (auto& raw : split(text, '\n')) {
    auto w = split_words(trim(raw));
    if (!used && w.size() == 1 && w[0] == directive) {  // a one-shot directive
      used = true;
      continue;
    }
    if (!used && w.size() >= 2 && w[0] == directive) {
      bool changed = false, drop = false;
      // A spent count leaves used false, so the search goes on to a later line of the same
      // directive.
      used = take(w, changed, drop);
      if (drop) continue;
      std::string joined;
      for (size_t i = 0; i < w.size(); i++) joined += (i ? " " : "") + w[i];
      r += joined + "\n";
      continue;
    }
    if (!raw.empty()) r += raw + "\n";
  }
  if (used) write_file_atomic(paths().faults, r);
  return used;
}

}  // namespace vboxsim
