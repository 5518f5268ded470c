// The simulated VM's screen and the guest's heartbeat: `controlvm
// screenshotpng` writes a valid PNG of the guest's last console lines
// (checked here chunk by chunk, CRC and Adler-32 included), refuses as the
// real tool does when the VM is not running, and the guest's heartbeat
// file is rewritten until the guest hangs.
#include "vboxsim_harness.h"

#include <cstdint>

using namespace vboxsim_test;

namespace {

uint32_t be32(const std::string& s, size_t p) {
  return (uint32_t)(unsigned char)s[p] << 24 | (uint32_t)(unsigned char)s[p + 1] << 16 |
         (uint32_t)(unsigned char)s[p + 2] << 8 | (uint32_t)(unsigned char)s[p + 3];
}

uint32_t crc32(const std::string& s) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : s) {
    c ^= b;
    for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  }
  return ~c;
}

// A decoded grayscale picture; `error` says what was wrong with the file.
struct Picture {
  uint32_t width = 0, height = 0;
  std::string pixels;  // one byte a pixel, row after row
  std::string error;
  // Lit pixels in the band of text row r (16 pixels high).
  int lit_in_row(int r) const {
    int n = 0;
    for (uint32_t y = (uint32_t)r * 16; y < (uint32_t)(r + 1) * 16 && y < height; y++)
      for (uint32_t x = 0; x < width; x++) n += pixels[y * width + x] != 0;
    return n;
  }
};

// Reads the PNG the simulator writes: 8-bit grayscale, stored deflate.
Picture decode(const std::string& png) {
  Picture p;
  if (png.compare(0, 8, std::string("\x89PNG\r\n\x1a\n", 8)) != 0) return p.error = "no PNG signature", p;
  std::string idat;
  size_t pos = 8;
  bool ended = false;
  while (pos + 12 <= png.size() && !ended) {
    uint32_t n = be32(png, pos);
    if (pos + 12 + n > png.size()) return p.error = "chunk past the end", p;
    std::string type = png.substr(pos + 4, 4), body = png.substr(pos + 8, n);
    if (crc32(type + body) != be32(png, pos + 8 + n)) return p.error = "bad CRC of " + type, p;
    if (type == "IHDR") {
      p.width = be32(body, 0);
      p.height = be32(body, 4);
      if (body.substr(8) != std::string("\x08\0\0\0\0", 5)) return p.error = "not 8-bit grayscale", p;
    } else if (type == "IDAT") {
      idat += body;
    } else if (type == "IEND") {
      ended = true;
    }
    pos += 12 + n;
  }
  if (!ended || pos != png.size()) return p.error = "no IEND at the end", p;
  if (idat.size() < 6 || (((unsigned char)idat[0] << 8) | (unsigned char)idat[1]) % 31 != 0)
    return p.error = "bad zlib header", p;
  std::string raw;
  size_t z = 2;
  for (bool last = false; !last;) {
    if (z + 5 > idat.size()) return p.error = "deflate block cut", p;
    last = idat[z] & 1;
    if ((idat[z] & 6) != 0) return p.error = "not a stored block", p;
    uint32_t len = (unsigned char)idat[z + 1] | (unsigned char)idat[z + 2] << 8;
    uint32_t nlen = (unsigned char)idat[z + 3] | (unsigned char)idat[z + 4] << 8;
    if ((len ^ 0xFFFF) != nlen) return p.error = "LEN and NLEN disagree", p;
    raw += idat.substr(z + 5, len);
    z += 5 + len;
  }
  uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  if (z + 4 != idat.size() || be32(idat, z) != (b << 16 | a)) return p.error = "bad Adler-32", p;
  if (raw.size() != (size_t)(p.width + 1) * p.height) return p.error = "wrong amount of image data", p;
  for (uint32_t y = 0; y < p.height; y++) {
    if (raw[y * (p.width + 1)] != 0) return p.error = "a row filter other than none", p;
    p.pixels += raw.substr(y * (p.width + 1) + 1, p.width);
  }
  return p;
}

class Screen : public SimTest {
 protected:
  bool log_has(const std::string& vm, const std::string& text) {
    return eventually([&] { return vmlog(vm).find(text) != std::string::npos; });
  }
  Result shot(const std::string& vm, const std::string& file) {
    return run({"-q", "controlvm", vm, "screenshotpng", file});
  }
};

TEST_F(Screen, APictureOfTheGuestsLastConsoleLines) {
  // Three lines from the guest; the long one wraps onto a second row.
  make_vm("vm", "log first words\nconsole " + std::string(100, 'x') + "\nlog last words\nsleep 100\n");
  ASSERT_EQ(run({"-q", "startvm", "vm", "--type", "headless"}).status, 0);
  ASSERT_TRUE(log_has("vm", "Guest Log: last words"));
  Result r = shot("vm", slot + "/screen.png");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.all(), "");
  Picture p = decode(slurp(slot + "/screen.png"));
  ASSERT_EQ(p.error, "");
  EXPECT_EQ(p.width, 640u);
  EXPECT_EQ(p.height, 400u);
  for (int row = 0; row < 4; row++) EXPECT_GT(p.lit_in_row(row), 40) << "row " << row;
  // The 20 characters wrapped onto row 2 light a fifth of a full row.
  EXPECT_LT(p.lit_in_row(2), p.lit_in_row(1) / 2);
  for (int row = 4; row < 25; row++) EXPECT_EQ(p.lit_in_row(row), 0) << "row " << row;

  // An empty screen is a valid picture too; a display other than 0 is refused.
  make_vm("quiet", "sleep 100\n");
  ASSERT_EQ(run({"-q", "startvm", "quiet", "--type", "headless"}).status, 0);
  ASSERT_EQ(shot("quiet", slot + "/quiet.png").status, 0);
  Picture q = decode(slurp(slot + "/quiet.png"));
  ASSERT_EQ(q.error, "");
  EXPECT_EQ(q.pixels, std::string(640 * 400, '\0'));
  Result d = run({"-q", "controlvm", "quiet", "screenshotpng", slot + "/d.png", "1"});
  EXPECT_EQ(d.status, 1);
  EXPECT_NE(d.err.find("Invalid screen ID: 1"), std::string::npos) << d.err;
  EXPECT_FALSE(exists(slot + "/d.png"));
}

TEST_F(Screen, RefusedAsTheRealToolDoesWhenTheVmIsNotRunning) {
  // VirtualBox 7.2.22's answer to a controlvm command for a VM that is not
  // running (the stdout of the capture is the start script's driver warning).
  std::string dir = std::string(LARKSPINDLE_SOURCE_DIR) + "/tests/data/real-outputs/";
  std::string genuine = slurp(dir + "controlvm_poweroff_not_running_7.2.22.err");
  ASSERT_NE(genuine.find("'cap1'"), std::string::npos);
  genuine.replace(genuine.find("cap1"), 4, "vm");
  ASSERT_EQ(run({"-q", "__sim", "version", "7.2.6"}).status, 0);
  make_vm("vm", "log words\n");
  for (const char* when : {"never started", "powered off"}) {
    Result r = shot("vm", slot + "/screen.png");
    EXPECT_EQ(r.status, atoi(slurp(dir + "controlvm_poweroff_not_running_7.2.22.rc").c_str())) << when;
    EXPECT_EQ(r.err, genuine) << when;
    EXPECT_EQ(r.out, "") << when;
    EXPECT_FALSE(exists(slot + "/screen.png")) << when;
    ASSERT_EQ(run({"-q", "startvm", "vm", "--type", "headless"}).status, 0);
    ASSERT_TRUE(log_has("vm", "Guest Log: words"));
    ASSERT_EQ(run({"-q", "controlvm", "vm", "poweroff"}).status, 0);
  }
}

TEST_F(Screen, TheHeartbeatIsANewFileEachTimeUntilTheGuestHangs) {
  make_vm("vm", "heartbeat hb 0.2\nsleep 1\nhang BUG: soft lockup - CPU#0 stuck for 22s!\n");
  ASSERT_EQ(run({"-q", "startvm", "vm", "--type", "headless"}).status, 0);
  std::string hb = slot + "/shared/hb";
  ASSERT_TRUE(eventually([&] { return exists(hb); }));
  struct stat first;
  ASSERT_EQ(stat(hb.c_str(), &first), 0);
  ASSERT_TRUE(eventually([&] {
    struct stat now;
    return stat(hb.c_str(), &now) == 0 && now.st_ino != first.st_ino;
  }));
  // Hung: the file stops changing, the VM stays running, the console shows the words.
  std::string last;
  ASSERT_TRUE(eventually([&] {
    std::string before = slurp(hb);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    last = slurp(hb);
    return before == last;
  }));
  EXPECT_GE(atoi(last.c_str()), 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(slurp(hb), last);
  EXPECT_EQ(state("vm"), "running");
  ASSERT_EQ(shot("vm", slot + "/hung.png").status, 0);
  Picture p = decode(slurp(slot + "/hung.png"));
  ASSERT_EQ(p.error, "");
  EXPECT_GT(p.lit_in_row(0), 40);
  EXPECT_EQ(p.lit_in_row(1), 0);
}

}  // namespace
