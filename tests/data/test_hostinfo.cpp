// Host description: the reader's rules, the written form, the round trip
// with coprocessors and OpenCL CPU platforms, and the benchmark text form.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "data_xml.h"
#include "hostinfo.h"
#include "status_text.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Feeds small XML documents to HOST_INFO and compares what it writes with exact text. parse_host
// wraps a body in a host_info element and steps past the start tag, because hi.parse expects to
// begin with the children; a missing start tag gives -1, which no test takes for success. Output
// is gathered by data_written, which hands a MIOFILE to a lambda and returns the text. The round
// trip joins both halves: populate fills a record, write turns it into text, and a second record
// reads that text. The benchmark tests at the end go through a real file instead, since those two
// methods work on a FILE*.
int parse_host(const std::string& body, HOST_INFO& hi, bool benchmarks_only = false) {
    DataParse p("<host_info>\n" + body + "</host_info>\n");
    if (!p.skip_start_tag()) return -1;
    return hi.parse(p.xp, benchmarks_only);
}

TEST(HostInfo, ReaderRules) {
    HOST_INFO hi;
    // The body mixes the cases where the stored value differs from the text with those where it
    // must not: signs, letter case, entities and an empty element used as a flag.
    ASSERT_EQ(parse_host("<p_fpops>-3.5e9</p_fpops>\n"
                         "<p_iops>-2</p_iops>\n"
                         "<p_membw>-1.5</p_membw>\n"
                         "<p_features>FPU VME SSE2 VMX</p_features>\n"
                         "<p_vendor>Intel &amp; Co</p_vendor>\n"
                         "<timezone>-3600</timezone>\n"
                         "<p_vm_extensions_disabled/>\n",
                         hi),
              0);
    // The three speed figures lose their sign and keep their size: -3.5e9 is stored as 3.5e9,
    // neither clamped to 0 nor refused.
    EXPECT_DOUBLE_EQ(hi.p_fpops, 3.5e9);
    EXPECT_DOUBLE_EQ(hi.p_iops, 2);
    EXPECT_DOUBLE_EQ(hi.p_membw, 1.5);
    // Features are folded to lower case, while the vendor below keeps its capitals and has its
    // entity decoded.
    EXPECT_STREQ(hi.p_features, "fpu vme sse2 vmx");
    EXPECT_STREQ(hi.p_vendor, "Intel & Co");
    // The sign carries meaning here, so the rule for the speed figures must not spread to this
    // field.
    EXPECT_EQ(hi.timezone, -3600);
    EXPECT_TRUE(hi.p_vm_extensions_disabled);
}

TEST(HostInfo, BenchmarksOnlyTakesOnlyBenchmarks) {
    HOST_INFO hi;
    // The starting values differ from both the cleared state and the document, so 7 afterwards can
    // only mean that 3600 was passed over.
    hi.timezone = 7;
    strcpy(hi.os_name, "before");
    ASSERT_EQ(parse_host("<timezone>3600</timezone>\n"
                         "<os_name>Darwin</os_name>\n"
                         "<p_fpops>5e9</p_fpops>\n"
                         "<host_cpid>abc123</host_cpid>\n"
                         "<p_calculated>1700000000</p_calculated>\n",
                         hi, true),
              0);
    EXPECT_EQ(hi.timezone, 7);
    EXPECT_STREQ(hi.os_name, "before");
    EXPECT_DOUBLE_EQ(hi.p_fpops, 5e9);
    // The identifier and the time of measurement belong to the set that is read in this mode too,
    // along with the speeds.
    EXPECT_STREQ(hi.host_cpid, "abc123");
    EXPECT_DOUBLE_EQ(hi.p_calculated, 1700000000);
}

TEST(HostInfo, UnknownElementsAndTextPassWithoutHarm) {
    HOST_INFO hi;
    // The plain element comes after the nested one on purpose: a later value replaces an earlier
    // one, so 8 is what remains after 99.
    ASSERT_EQ(parse_host("stray\n<mystery><p_ncpus>99</p_ncpus></mystery>\n"
                         "<p_ncpus>8</p_ncpus>\n",
                         hi),
              0);
    // Unknown elements are not skipped whole: their inner tags still count.
    EXPECT_EQ(hi.p_ncpus, 8);
}

TEST(HostInfo, TruncatedElementFailsAndKeepsWhatWasRead) {
    HOST_INFO hi;
    // Built by hand because parse_host would append a closing tag. The text stops in the middle of
    // os_name, after one complete element.
    DataParse p("<host_info><p_ncpus>4</p_ncpus><os_name>Lin");
    ASSERT_TRUE(p.skip_start_tag());
    EXPECT_EQ(hi.parse(p.xp, false), ERR_XML_PARSE);
    // Values go straight into the record while reading, and an error does not roll them back. A
    // caller that needs all or nothing has to parse into a spare record.
    EXPECT_EQ(hi.p_ncpus, 4);
}

std::string opencl_cpu_prop_xml(const std::string& vendor) {
    // The vendor is pasted in without escaping, so pass plain text. An empty vendor gives an entry
    // that the reader rejects, which FailedOpenclCpuPlatformDoesNotCount relies on.
    return "<opencl_cpu_prop>\n"
           "   <platform_vendor>" + vendor + "</platform_vendor>\n"
           "   <opencl_cpu_info>\n"
           "      <name>cpu device</name>\n"
           "      <opencl_device_version>OpenCL 1.2 </opencl_device_version>\n"
           "   </opencl_cpu_info>\n"
           "</opencl_cpu_prop>\n";
}

TEST(HostInfo, AtMostFourOpenclCpuPlatforms) {
    std::string body;
    // Five entries, vendor0 to vendor4, are one more than the record keeps.
    for (int i = 0; i < 5; i++) body += opencl_cpu_prop_xml("vendor" + std::to_string(i));
    body += "<p_ncpus>12</p_ncpus>\n";
    HOST_INFO hi;
    ASSERT_EQ(parse_host(body, hi), 0);
    // The surplus entry is no error: parse still returns 0, the count stops at 4, and vendor0 to
    // vendor3 keep their places in document order, so vendor4 does not push out an earlier one.
    EXPECT_EQ(hi.opencl_cpu_prop_count, 4);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(std::string(hi.opencl_cpu_prop[i].platform_vendor),
                  "vendor" + std::to_string(i));
    }
    EXPECT_EQ(hi.p_ncpus, 12);  // reading went on after the fifth
}

TEST(HostInfo, FailedOpenclCpuPlatformDoesNotCount) {
    HOST_INFO hi;
    // The count moves on only after an entry has been accepted. The rejected first entry therefore
    // leaves slot 0 free, and "good" lands there instead of in slot 1.
    ASSERT_EQ(parse_host(opencl_cpu_prop_xml("") + opencl_cpu_prop_xml("good"), hi), 0);
    EXPECT_EQ(hi.opencl_cpu_prop_count, 1);
    EXPECT_STREQ(hi.opencl_cpu_prop[0].platform_vendor, "good");
}

TEST(HostInfo, WriteOfClearedRecord) {
    HOST_INFO hi;
    // No clearing call comes first, so the zeros and empty strings below depend on the
    // constructor.
    std::string out = data_written([&](MIOFILE& m) { EXPECT_EQ(hi.write(m, false, false), 0); });
    // Some empty strings still get a line, such as host_cpid and os_version. Others, such as
    // product_name, mac_address and virtualbox_version, are left out when empty; the next test
    // fills them.
    EXPECT_EQ(out,
              "<host_info>\n"
              "    <timezone>0</timezone>\n"
              "    <host_cpid></host_cpid>\n"
              "    <p_ncpus>0</p_ncpus>\n"
              "    <p_vendor></p_vendor>\n"
              "    <p_model></p_model>\n"
              "    <p_features></p_features>\n"
              "    <p_fpops>0.000000</p_fpops>\n"
              "    <p_iops>0.000000</p_iops>\n"
              "    <p_membw>0.000000</p_membw>\n"
              "    <p_calculated>0.000000</p_calculated>\n"
              "    <p_vm_extensions_disabled>0</p_vm_extensions_disabled>\n"
              "    <m_nbytes>0.000000</m_nbytes>\n"
              "    <m_cache>0.000000</m_cache>\n"
              "    <m_swap>0.000000</m_swap>\n"
              "    <d_total>0.000000</d_total>\n"
              "    <d_free>0.000000</d_free>\n"
              "    <os_name></os_name>\n"
              "    <os_version></os_version>\n"
              "</host_info>\n");
}

TEST(HostInfo, WriteOptionalLinesAndEscaping) {
    HOST_INFO hi;
    strcpy(hi.domain_name, "host.lan");
    strcpy(hi.ip_addr, "10.0.0.2");
    strcpy(hi.product_name, "Mac<Pro>");
    strcpy(hi.mac_address, "00:11:22:33:44:55");
    strcpy(hi.virtualbox_version, "7.0.10");
    strcpy(hi.os_name, "A&B");
    // The first flag adds the network identity, the second the coprocessors. The round trip below
    // needs both.
    std::string with_net = data_written([&](MIOFILE& m) { hi.write(m, true, false); });
    // The fragment runs without a gap from the opening tag to host_cpid, so it also fixes where
    // the two network lines go.
    EXPECT_THAT(with_net, HasSubstr("<host_info>\n    <timezone>0</timezone>\n"
                                    "    <domain_name>host.lan</domain_name>\n"
                                    "    <ip_addr>10.0.0.2</ip_addr>\n    <host_cpid>"));
    EXPECT_THAT(with_net, HasSubstr("    <os_name>A&amp;B</os_name>\n"));
    // Of the two angle brackets just the opening one is escaped: "Mac<Pro>" becomes "Mac&lt;Pro>".
    // The fragment ends with the closing tag, so nothing may follow the optional lines.
    EXPECT_THAT(with_net, HasSubstr("    <os_version></os_version>\n"
                                    "    <product_name>Mac&lt;Pro></product_name>\n"
                                    "    <mac_address>00:11:22:33:44:55</mac_address>\n"
                                    "    <virtualbox_version>7.0.10</virtualbox_version>\n"
                                    "</host_info>\n"));
    // The domain name is still set in the record; the flag alone keeps it out.
    std::string without = data_written([&](MIOFILE& m) { hi.write(m, false, false); });
    EXPECT_THAT(without, Not(HasSubstr("domain_name")));
    EXPECT_THAT(without, Not(HasSubstr("<coprocs>")));
}

void populate(HOST_INFO& hi) {
    // Values are picked to survive the trip. Fractions such as .25 and .5 fit in six decimals, the
    // features are already in lower case because the reader would fold them, and the vendor and
    // model contain characters that need escaping.
    hi.timezone = 7200;
    strcpy(hi.domain_name, "volunteer.example");
    strcpy(hi.ip_addr, "192.168.1.20");
    strcpy(hi.host_cpid, "0123456789abcdef");
    hi.p_ncpus = 16;
    strcpy(hi.p_vendor, "GenuineIntel & friends");
    strcpy(hi.p_model, "Intel(R) Xeon(R) <model>");
    strcpy(hi.p_features, "fpu vme de pse tsc msr vmx sse2");
    hi.p_fpops = 4.123456789e9;
    hi.p_iops = 1.5e10;
    hi.p_membw = 2.25e9;
    hi.p_calculated = 1700000000.25;
    hi.p_vm_extensions_disabled = true;
    hi.m_nbytes = 17179869184.0;
    hi.m_cache = 8388608;
    hi.m_swap = 2147483648.0;
    hi.d_total = 500107862016.0;
    hi.d_free = 123456789012.5;
    strcpy(hi.os_name, "Darwin");
    strcpy(hi.os_version, "22.6.0");
    strcpy(hi.virtualbox_version, "7.0.12r159484");
    // The count has to agree with the slots filled below, 0 and 1; the round trip expects exactly
    // two platforms back.
    hi.opencl_cpu_prop_count = 2;
    strcpy(hi.opencl_cpu_prop[0].platform_vendor, "Apple");
    strcpy(hi.opencl_cpu_prop[0].opencl_device.name, "cpu zero");
    strcpy(hi.opencl_cpu_prop[1].platform_vendor, "Intel(R) Corporation");
    strcpy(hi.opencl_cpu_prop[1].opencl_device.name, "cpu one");
    COPROC_NVIDIA& nv = hi.coprocs.nvidia;
    nv.count = 1;
    strcpy(nv.name, "GeForce GTX 1080");
    nv.totalGlobalMem = 8589934592.0;
    nv.available_ram = 8000000000.0;
    nv.peak_flops = 8.8e12;
    nv.clockRate = 1733000;
    nv.major = 6;
    nv.minor = 1;
    nv.multiProcessorCount = 20;
    nv.have_cuda = true;
    nv.cudaVersion = 11040;
}

TEST(HostInfo, WriteThenReadGivesEveryMemberBack) {
    HOST_INFO hi;
    populate(hi);
    // With either flag off, the domain name or the graphics card would be missing from the text
    // and the comparisons below would fail.
    std::string out = data_written([&](MIOFILE& m) { hi.write(m, true, true); });
    HOST_INFO back;
    DataParse p(out);
    ASSERT_TRUE(p.skip_start_tag());
    ASSERT_EQ(back.parse(p.xp, false), 0) << out;
    EXPECT_EQ(back.timezone, hi.timezone);
    EXPECT_STREQ(back.domain_name, hi.domain_name);
    EXPECT_STREQ(back.ip_addr, hi.ip_addr);
    EXPECT_STREQ(back.host_cpid, hi.host_cpid);
    EXPECT_EQ(back.p_ncpus, hi.p_ncpus);
    EXPECT_STREQ(back.p_vendor, hi.p_vendor);
    EXPECT_STREQ(back.p_model, hi.p_model);
    EXPECT_STREQ(back.p_features, hi.p_features);
    // Doubles come back to the six decimals "%f" writes.
    EXPECT_NEAR(back.p_fpops, hi.p_fpops, 1e-6);
    EXPECT_NEAR(back.p_iops, hi.p_iops, 1e-6);
    EXPECT_NEAR(back.p_membw, hi.p_membw, 1e-6);
    EXPECT_NEAR(back.p_calculated, hi.p_calculated, 1e-6);
    EXPECT_EQ(back.p_vm_extensions_disabled, hi.p_vm_extensions_disabled);
    EXPECT_NEAR(back.m_nbytes, hi.m_nbytes, 1e-6);
    EXPECT_NEAR(back.m_cache, hi.m_cache, 1e-6);
    EXPECT_NEAR(back.m_swap, hi.m_swap, 1e-6);
    EXPECT_NEAR(back.d_total, hi.d_total, 1e-6);
    EXPECT_NEAR(back.d_free, hi.d_free, 1e-6);
    EXPECT_STREQ(back.os_name, hi.os_name);
    EXPECT_STREQ(back.os_version, hi.os_version);
    EXPECT_STREQ(back.virtualbox_version, hi.virtualbox_version);
    ASSERT_EQ(back.opencl_cpu_prop_count, 2);
    EXPECT_STREQ(back.opencl_cpu_prop[0].platform_vendor, "Apple");
    EXPECT_STREQ(back.opencl_cpu_prop[0].opencl_device.name, "cpu zero");
    EXPECT_STREQ(back.opencl_cpu_prop[1].platform_vendor, "Intel(R) Corporation");
    EXPECT_STREQ(back.opencl_cpu_prop[1].opencl_device.name, "cpu one");
    // Nothing in populate sets this member; reading fills it in. It is 2 although one card was
    // described, so it is not the number of cards.
    EXPECT_EQ(back.coprocs.entry_count, 2);
    EXPECT_EQ(back.coprocs.nvidia.count, 1);
    EXPECT_STREQ(back.coprocs.nvidia.name, "GeForce GTX 1080");
    EXPECT_NEAR(back.coprocs.nvidia.totalGlobalMem, hi.coprocs.nvidia.totalGlobalMem, 1e-6);
    // Near 8.8e12 neighbouring doubles are about 0.002 apart, so a tolerance of 1e-6 amounts to
    // asking for the same value.
    EXPECT_NEAR(back.coprocs.nvidia.peak_flops, hi.coprocs.nvidia.peak_flops, 1e-6);
    EXPECT_EQ(back.coprocs.nvidia.major, 6);
    EXPECT_EQ(back.coprocs.nvidia.cudaVersion, 11040);
}

// ---- benchmark text form ----

class CpuBenchmarks : public ::testing::Test {
protected:
    DataTempDir dir;
    std::string path() { return dir.file("cpu_benchmarks"); }
    // Reads the content over a record seeded with 1 to 5, so a field that still holds its seed was
    // not touched. EXPECT is used throughout because googletest's ASSERT macros cannot be used in
    // a function that returns a value.
    HOST_INFO read(const std::string& content) {
        EXPECT_TRUE(dir.write_file("cpu_benchmarks", content));
        HOST_INFO hi;
        hi.p_fpops = 1;
        hi.p_iops = 2;
        hi.p_membw = 3;
        hi.p_calculated = 4;
        hi.m_cache = 5;
        FILE* f = fopen(path().c_str(), "r");
        EXPECT_NE(f, nullptr);
        // A failed EXPECT does not stop the function, so this test keeps a null stream away from
        // the reader and fclose.
        if (f) {
            // The result is 0 for an empty file and for unusable lines as well; the caller still
            // has to close the stream.
            EXPECT_EQ(hi.parse_cpu_benchmarks(f), 0);
            fclose(f);
        }
        return hi;
    }
};

TEST_F(CpuBenchmarks, WrittenFormIsExactAndReadsBack) {
    HOST_INFO hi;
    hi.p_fpops = 1.25e9;
    hi.p_iops = 2.5e9;
    hi.p_membw = 3.75e9;
    hi.p_calculated = 1700000000.5;
    hi.m_cache = 65536;
    FILE* f = fopen(path().c_str(), "w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(hi.write_cpu_benchmarks(f), 0);
    // Closing flushes the buffered text; reading the file before that could find it short.
    fclose(f);
    f = fopen(path().c_str(), "r");
    ASSERT_NE(f, nullptr);
    // The expected text has about 240 characters, so it fits, and a longer one would show up as a
    // mismatch.
    char text[1024] = {};
    size_t n = fread(text, 1, sizeof(text) - 1, f);
    fclose(f);
    EXPECT_EQ(std::string(text, n),
              "<cpu_benchmarks>\n"
              "    <p_fpops>1250000000.000000</p_fpops>\n"
              "    <p_iops>2500000000.000000</p_iops>\n"
              "    <p_membw>3750000000.000000</p_membw>\n"
              "    <p_calculated>1700000000.500000</p_calculated>\n"
              "    <m_cache>65536.000000</m_cache>\n"
              "</cpu_benchmarks>\n");
    // All five seeds set by read() must be replaced by the file's numbers.
    HOST_INFO back = read(std::string(text, n));
    EXPECT_DOUBLE_EQ(back.p_fpops, 1.25e9);
    EXPECT_DOUBLE_EQ(back.p_iops, 2.5e9);
    EXPECT_DOUBLE_EQ(back.p_membw, 3.75e9);
    EXPECT_DOUBLE_EQ(back.p_calculated, 1700000000.5);
    EXPECT_DOUBLE_EQ(back.m_cache, 65536);
}

TEST_F(CpuBenchmarks, UnusableLinesAreIgnored) {
    // In the columns 1, 2 and 5 are the seeds from read(), meaning "left alone". Words, nan and
    // inf are refused, and so is 1e999, which is too large for a double.
    struct Case {
        const char* content;
        double fpops, iops, m_cache;
    } cases[] = {
        // The first line is taken for the opening tag and lost.
        {"<p_fpops>5</p_fpops>\n<p_iops>6</p_iops>\n", 1, 6, 5},
        {"", 1, 2, 5},
        {"<cpu_benchmarks>\n", 1, 2, 5},
        {"x\n<m_cache>inf</m_cache>\n<p_fpops>nan</p_fpops>\n", 1, 2, 5},
        {"x\n<m_cache>1e999</m_cache>\n<p_iops>abc</p_iops>\n", 1, 2, 5},
        // Reading ends at the closing tag.
        {"<cpu_benchmarks>\n</cpu_benchmarks>\n<p_fpops>9</p_fpops>\n", 1, 2, 5},
        // A repeated opening tag is passed over.
        {"x\n<cpu_benchmarks>\n<p_fpops>7.5</p_fpops>\n", 7.5, 2, 5},
        // The first known tag of a line supplies its field.
        {"x\n<p_iops>8</p_iops><p_fpops>9</p_fpops>\n", 9, 2, 5},
        // No final newline: the last line still counts.
        {"x\n<m_cache>12", 1, 2, 12},
    };
    for (const Case& c : cases) {
        HOST_INFO hi = read(c.content);
        EXPECT_DOUBLE_EQ(hi.p_fpops, c.fpops) << c.content;
        // In the row with two tags on one line this stays 2 while p_fpops becomes 9, although
        // p_iops stands first in the text. The reader's own order of looking for tags decides, not
        // their position.
        EXPECT_DOUBLE_EQ(hi.p_iops, c.iops) << c.content;
        EXPECT_DOUBLE_EQ(hi.m_cache, c.m_cache) << c.content;
        EXPECT_DOUBLE_EQ(hi.p_membw, 3) << c.content;
    }
}

}  // namespace
