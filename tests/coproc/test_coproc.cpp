/*
 * Tests the coprocessor records in three ways: hand-written XML is parsed and checked, filled
 * records are written and read back, and the description and summary texts are compared with exact
 * strings. Text moves through memory buffers only: written() captures what a writer produces, and
 * Reader feeds a string to a parser. The fill_ helpers give the fields distinctive values, and the
 * expect_ helpers compare an original with its copy, leaving out groups of fields that the chosen
 * write mode omits. Hand-written bodies start after the outer start tag, while text from a writer
 * still contains it, so the read-back tests call skip_start before parsing.
 */
#include "coproc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "miofile.h"
#include "status_text.h"
#include "xml_parser.h"

namespace {

// Text written by a record writer.
template <typename F>
std::string written(F write) {
    // The buffer holds 262144 zeroed bytes, which has to be enough for the largest record set
    // written here. The result is taken up to the first zero byte, so a writer that prints nothing
    // gives an empty string.
    std::vector<char> buf(1 << 18);
    MIOFILE mf;
    mf.init_buf_write(buf.data(), (int)buf.size());
    write(mf);
    return std::string(buf.data());
}

// Parses text with a reader; the reader is handed the parser after the
// element's start tag has been read, as its callers do.
struct Reader {
    // The three members depend on their order: xp is built with the address of mf, so mf must be
    // declared before it. The text is a copy held by the Reader itself, because mf reads from its
    // characters and callers often pass a temporary string.
    std::string text;
    MIOFILE mf;
    XML_PARSER xp;
    explicit Reader(const std::string& t) : text(t), xp(&mf) {
        mf.init_buf_read(text.c_str());
    }
    // next_tag returns false when it has found a tag, hence the inverted check. Call this once,
    // before parse, and only for text that still begins with its own start tag.
    void skip_start() { EXPECT_FALSE(xp.next_tag()); }
};

// The body must leave out the opening coprocs tag but include the closing one; without the closing
// tag the parse ends in ERR_XML_PARSE. The Reader lives only for this call, so the record must not
// need the text afterwards.
int parse_coprocs(COPROCS& c, const std::string& body) {
    Reader r(body);
    return c.parse(r.xp);
}

// The seed is mixed into many of the fields, so that a device block read into the wrong vendor's
// record shows up as a mismatch. Several values are chosen for their width: vendor_id has its top
// bit set, half_fp_config uses bit 40, and double_fp_config has all 64 bits set, so a signed or
// 32-bit conversion on the way would be noticed.
void fill_opencl(OPENCL_DEVICE_PROP& d, int seed) {
    snprintf(d.name, sizeof(d.name), "GPU model %d", seed);
    snprintf(d.vendor, sizeof(d.vendor), "Vendor %d", seed);
    d.vendor_id = 0xFFFF0000u + seed;
    d.available = 1;
    d.half_fp_config = 1ULL << 40 | seed;
    d.single_fp_config = 63;
    d.double_fp_config = 0xFFFFFFFFFFFFFFFFULL;
    d.endian_little = 1;
    d.execution_capabilities = 3;
    snprintf(d.extensions, sizeof(d.extensions), "cl_khr_fp64 cl_khr_int64 ext%d", seed);
    d.global_mem_size = 8ULL << 30;
    d.local_mem_size = 49152;
    d.max_clock_frequency = 1800 + seed;
    d.max_compute_units = 40 + seed;
    snprintf(d.opencl_platform_version, sizeof(d.opencl_platform_version), "OpenCL 3.0 CUDA 12.%d", seed);
    snprintf(d.opencl_device_version, sizeof(d.opencl_device_version), "OpenCL 1.2 (4.%02d)", seed);
    // This must agree with the version text above, since the reader derives the number from that
    // text: OpenCL 1.2 gives 1 * 100 + 2 = 102.
    d.device_version_int = 102;
    // Also derived on reading, from the number in parentheses times 100. With seed 5 the text is
    // (4.05), which gives 405, the same as 400 + 5. The two-digit format keeps this true for seeds
    // up to 99.
    d.opencl_driver_revision = 400 + seed;
    snprintf(d.opencl_driver_version, sizeof(d.opencl_driver_version), "535.%d", seed);
    d.device_num = seed;
    d.peak_flops = 1.25e12 + seed;
    // This value, the device number, the peak rate, the available RAM and the device index survive
    // a round trip only when the device is written with its usage fields.
    d.is_used = 2;
    d.opencl_available_ram = 7.5e9 + 0.25;
    d.opencl_device_index = seed + 1;
}

// Here a is the original and b the copy read back. Pass usage as false when the text was written
// without the usage fields; the copy then has nothing to match them with, and they are left out of
// the comparison.
void expect_opencl_eq(const OPENCL_DEVICE_PROP& a, const OPENCL_DEVICE_PROP& b, bool usage) {
    EXPECT_STREQ(a.name, b.name);
    EXPECT_STREQ(a.vendor, b.vendor);
    EXPECT_EQ(a.vendor_id, b.vendor_id);
    EXPECT_EQ(a.available, b.available);
    EXPECT_EQ(a.half_fp_config, b.half_fp_config);
    EXPECT_EQ(a.single_fp_config, b.single_fp_config);
    EXPECT_EQ(a.double_fp_config, b.double_fp_config);
    EXPECT_EQ(a.endian_little, b.endian_little);
    EXPECT_EQ(a.execution_capabilities, b.execution_capabilities);
    EXPECT_STREQ(a.extensions, b.extensions);
    EXPECT_EQ(a.global_mem_size, b.global_mem_size);
    EXPECT_EQ(a.local_mem_size, b.local_mem_size);
    EXPECT_EQ(a.max_clock_frequency, b.max_clock_frequency);
    EXPECT_EQ(a.max_compute_units, b.max_compute_units);
    EXPECT_STREQ(a.opencl_platform_version, b.opencl_platform_version);
    EXPECT_STREQ(a.opencl_device_version, b.opencl_device_version);
    EXPECT_EQ(a.device_version_int, b.device_version_int);
    EXPECT_EQ(a.opencl_driver_revision, b.opencl_driver_revision);
    EXPECT_STREQ(a.opencl_driver_version, b.opencl_driver_version);
    if (usage) {
        EXPECT_EQ(a.device_num, b.device_num);
        // At about 1.25e12 neighbouring doubles are roughly 0.00024 apart, so a tolerance of 1e-6
        // accepts only the identical value. The seed added to the rate must therefore come back
        // exactly.
        EXPECT_NEAR(a.peak_flops, b.peak_flops, 1e-6);
        EXPECT_EQ(a.is_used, b.is_used);
        EXPECT_NEAR(a.opencl_available_ram, b.opencl_available_ram, 1e-6);
        EXPECT_EQ(a.opencl_device_index, b.opencl_device_index);
    }
}

// Sets what the three vendor records share; the type is left as the constructor made it. The count
// must not be zero, or COPROCS skips the vendor when writing, and have_opencl must be true, or the
// OpenCL block is left out and the device comparison fails.
void fill_common(COPROC& c, int seed) {
    c.count = 3;
    // Steps of 0.125 are exact in binary at this size, so the fraction separates the vendors
    // without adding a rounding error of its own.
    c.peak_flops = 2.5e12 + 0.125 * seed;
    c.have_opencl = true;
    c.available_ram = 6.0e9 + 0.5;
    // Six decimals are as many as the writer prints, so this value and the delay below can pass
    // through the text without loss.
    c.req_secs = 100.123456;
    c.req_instances = 1.5;
    c.estimated_delay = 42.000001;
    fill_opencl(c.opencl_device, seed);
}

// The request flag must be the same one that was given to write_xml. It decides whether the three
// request fields should equal the original or the state of a freshly cleared record.
void expect_common_eq(const COPROC& a, const COPROC& b, bool request) {
    EXPECT_STREQ(a.type, b.type);
    EXPECT_EQ(a.count, b.count);
    EXPECT_NEAR(a.peak_flops, b.peak_flops, 1e-6);
    EXPECT_EQ(a.have_cuda, b.have_cuda);
    EXPECT_EQ(a.have_cal, b.have_cal);
    EXPECT_EQ(a.have_opencl, b.have_opencl);
    EXPECT_NEAR(a.available_ram, b.available_ram, 1e-6);
    if (request) {
        EXPECT_NEAR(a.req_secs, b.req_secs, 1e-6);
        EXPECT_NEAR(a.req_instances, b.req_instances, 1e-6);
        EXPECT_NEAR(a.estimated_delay, b.estimated_delay, 1e-6);
    } else {
        // Not written: the reader's cleared values.
        EXPECT_EQ(b.req_secs, 0);
        EXPECT_EQ(b.req_instances, 0);
        // Vendor records clear the delay to -1, not 0. A plain COPROC clears it to 0, so this
        // helper suits only the vendor types in the request-free case.
        EXPECT_EQ(b.estimated_delay, -1);
    }
    expect_opencl_eq(a.opencl_device, b.opencl_device, false);
}

// The three thread and grid dimensions differ from each other, so a swapped index would fail. The
// larger numbers sit at limits: 2147483647 is the largest 32-bit int, and the memory size of 10 *
// 2^30 bytes does not fit in 32 bits.
void fill_nvidia(COPROC_NVIDIA& n) {
    fill_common(n, 1);
    n.have_cuda = true;
    n.cudaVersion = 12020;
    // The driver version is packed as major, minor and patch, with eight bits each for the last
    // two. This one stands for 535.104.5 and equals 35088389.
    n.drvVersion = (535 << 16) | (104 << 8) | 5;
    snprintf(n.name, sizeof(n.name), "NVIDIA GeForce RTX 3080");
    n.totalGlobalMem = 10737418240.0;
    n.sharedMemPerBlock = 49152.5;
    n.regsPerBlock = 65536;
    n.warpSize = 32;
    n.memPitch = 2147483647.0;
    n.maxThreadsPerBlock = 1024;
    n.maxThreadsDim[0] = 1024; n.maxThreadsDim[1] = 1023; n.maxThreadsDim[2] = 64;
    n.maxGridSize[0] = 2147483647; n.maxGridSize[1] = 65535; n.maxGridSize[2] = 65534;
    n.clockRate = 1710000;
    n.totalConstMem = 65536.75;
    n.major = 8;
    n.minor = 6;
    n.textureAlignment = 512;
    n.deviceOverlap = 1;
    n.multiProcessorCount = 68;
    // The count comes from fill_common, which must have run first. Entries 0 to 2 get values and
    // the rest of the list stays zero.
    for (int i = 0; i < n.count; i++) {
        n.pci_list[i].bus_id = 10 + i;
        n.pci_list[i].device_id = 20 + i;
        n.pci_list[i].domain_id = 30 + i;
    }
}

void fill_ati(COPROC_ATI& a) {
    fill_common(a, 2);
    a.have_cal = true;
    snprintf(a.name, sizeof(a.name), "Radeon HD 5870");
    snprintf(a.CALVersion, sizeof(a.CALVersion), "1.4.1848");
    // Has to match the version text above, because the reader can derive it from there: 1.4.1848
    // corresponds to 1 * 10000000 + 4 * 10000 + 1848 = 10041848.
    a.cal_version_number = 10041848;
    a.atirt_detected = true;
    a.amdrt_detected = true;
    a.target = 8;
    // The RAM sizes of this record are in megabytes, unlike available_ram in the shared part,
    // which is in bytes.
    a.localRAM = 2048;
    a.uncachedRemoteRAM = 1020;
    a.cachedRemoteRAM = 1021;
    a.engineClock = 850;
    a.memoryClock = 1200;
    a.wavefrontSize = 64;
    a.numberOfSIMD = 20;
    a.doublePrecision = true;
    a.pitch_alignment = 256;
    a.surface_alignment = 4096;
    a.maxResource1DWidth = 8192;
    a.maxResource2DWidth = 8191;
    a.maxResource2DHeight = 8190;
}

void fill_intel(COPROC_INTEL& g) {
    fill_common(g, 3);
    snprintf(g.name, sizeof(g.name), "Intel(R) UHD Graphics 630");
    snprintf(g.version, sizeof(g.version), "OpenCL 3.0 NEO");
}

}  // namespace

TEST(CoprocsConstruction, ClearedStates) {
    // A new set is never empty: slot 0 belongs to the processor, so a count of 1 means that no
    // coprocessor is listed. The vendor records carry their type names even when their count is 0.
    COPROCS c;
    EXPECT_EQ(c.entry_count, 1);
    EXPECT_STREQ(c.entries[0].type, "CPU");
    EXPECT_STREQ(c.nvidia.type, "NVIDIA");
    EXPECT_STREQ(c.ati.type, "ATI");
    EXPECT_STREQ(c.intel_gpu.type, "intel_gpu");
    EXPECT_EQ(c.nvidia.estimated_delay, -1);
    EXPECT_EQ(c.ati.estimated_delay, -1);
    EXPECT_EQ(c.intel_gpu.estimated_delay, -1);
    EXPECT_EQ(c.nvidia.count, 0);

    // clear undoes a filled record.
    fill_nvidia(c.nvidia);
    // The count is raised without filling any slots, to show that clear sets it back to 1 rather
    // than leaving the processor entry to be added again.
    c.entry_count = 5;
    c.clear();
    EXPECT_EQ(c.entry_count, 1);
    EXPECT_EQ(c.nvidia.count, 0);
    EXPECT_EQ(c.nvidia.clockRate, 0);
    EXPECT_STREQ(c.nvidia.name, "");
    EXPECT_STREQ(c.nvidia.opencl_device.name, "");
    EXPECT_EQ(c.nvidia.pci_list[0].bus_id, 0);
    EXPECT_STREQ(c.nvidia.type, "NVIDIA");

    // The base record clears differently from the vendor records: its type becomes empty and its
    // delay 0, where NVIDIA keeps its name and uses -1.
    COPROC plain;
    fill_common(plain, 9);
    plain.clear();
    EXPECT_STREQ(plain.type, "");
    EXPECT_EQ(plain.estimated_delay, 0);
    EXPECT_EQ(plain.peak_flops, 0);
}

TEST(CoprocsParse, NvidiaDerivedPeakRateAndRam) {
    COPROCS c;
    // No peak rate or available RAM is given, so both must be worked out once the record has been
    // read. For version 2.1 the rate is 1500000 * 16 * 48 * 2 = 2304000000, times 1000. That
    // product is above the signed 32-bit limit but below 2^32, so it depends on unsigned
    // arithmetic.
    ASSERT_EQ(parse_coprocs(c,
                            "<coproc_cuda>\n"
                            "   <count>2</count>\n"
                            "   <name>GeForce GTX 560</name>\n"
                            "   <totalGlobalMem>1073741824</totalGlobalMem>\n"
                            "   <clockRate>1500000</clockRate>\n"
                            "   <major>2</major>\n"
                            "   <minor>1</minor>\n"
                            "   <multiProcessorCount>16</multiProcessorCount>\n"
                            "   <maxThreadsDim>1024 512</maxThreadsDim>\n"
                            "</coproc_cuda>\n"
                            "</coprocs>\n"),
              0);
    EXPECT_EQ(c.entry_count, 2);
    EXPECT_STREQ(c.entries[1].type, "NVIDIA");
    EXPECT_EQ(c.entries[1].count, 2);
    EXPECT_DOUBLE_EQ(c.nvidia.peak_flops, 1500000.0 * 1000 * 16 * 48 * 2);
    // The listed entry must hold the derived rate too, which means it has to be filled from the
    // vendor record after the derivation and not before.
    EXPECT_DOUBLE_EQ(c.entries[1].peak_flops, c.nvidia.peak_flops);
    EXPECT_DOUBLE_EQ(c.nvidia.available_ram, 1073741824.0);
    EXPECT_EQ(c.nvidia.maxThreadsDim[0], 1024);
    EXPECT_EQ(c.nvidia.maxThreadsDim[1], 512);
    // The text has only two numbers, and the third dimension keeps its cleared value instead of
    // failing the parse.
    EXPECT_EQ(c.nvidia.maxThreadsDim[2], 0);
    EXPECT_STREQ(c.nvidia.name, "GeForce GTX 560");
}

TEST(CoprocsParse, AtiDerivedValues) {
    COPROCS c;
    // The rate follows from the SIMD count, wavefront size and clock in MHz: 20 * 64 * 850 * 5 =
    // 5440000, times 1e6 gives 5.44e12. The available RAM is 1024 MB * 1048576 bytes.
    ASSERT_EQ(parse_coprocs(c,
                            "<coproc_ati>\n"
                            "   <count>1</count>\n"
                            "   <name>Cypress</name>\n"
                            "   <CALVersion>1.4.1848</CALVersion>\n"
                            "   <localRAM>1024</localRAM>\n"
                            "   <doublePrecision>5</doublePrecision>\n"
                            "   <numberOfSIMD>20</numberOfSIMD>\n"
                            "   <wavefrontSize>64</wavefrontSize>\n"
                            "   <engineClock>850</engineClock>\n"
                            "    <atirt_detected/>\n"
                            "</coproc_ati>\n"
                            "</coprocs>\n"),
              0);
    EXPECT_EQ(c.entry_count, 2);
    EXPECT_STREQ(c.entries[1].type, "ATI");
    EXPECT_DOUBLE_EQ(c.ati.available_ram, 1073741824.0);
    EXPECT_EQ(c.ati.cal_version_number, 10041848);
    // The element holds 5, and any nonzero number has to end up as plain true. The detection flag
    // below it is set by the mere presence of an empty element.
    EXPECT_TRUE(c.ati.doublePrecision);
    EXPECT_TRUE(c.ati.atirt_detected);
    EXPECT_FALSE(c.ati.amdrt_detected);
    EXPECT_DOUBLE_EQ(c.ati.peak_flops, 20.0 * 64 * 850 * 5 * 1e6);
}

TEST(CoprocsParse, LargeLocalRamDoesNotOverflow) {
    COPROCS c;
    ASSERT_EQ(parse_coprocs(c, "<coproc_ati><count>1</count><localRAM>16384</localRAM></coproc_ati></coprocs>"), 0);
    // 16384 * 1048576 is 2^34. In 32-bit arithmetic the product would wrap to exactly 0, so the
    // multiplication has to be done in a wider type.
    EXPECT_DOUBLE_EQ(c.ati.available_ram, 16384.0 * 1048576);
}

TEST(CoprocsParse, IntelTakesRamAndRateFromOpenCL) {
    COPROCS c;
    // This record has no memory size or clock of its own, so the values come from the nested
    // OpenCL block, which must be read before they are derived. The rate is 16 * 1150 * 8 =
    // 147200, times 1e6.
    ASSERT_EQ(parse_coprocs(c,
                            "<coproc_intel_gpu>\n"
                            "   <count>1</count>\n"
                            "   <name>HD 4000</name>\n"
                            "   <version>1.2</version>\n"
                            "   <have_opencl>1</have_opencl>\n"
                            "   <coproc_opencl>\n"
                            "      <global_mem_size>1717986918</global_mem_size>\n"
                            "      <max_compute_units>16</max_compute_units>\n"
                            "      <max_clock_frequency>1150</max_clock_frequency>\n"
                            "      <opencl_device_version>OpenCL 1.2 </opencl_device_version>\n"
                            "   </coproc_opencl>\n"
                            "</coproc_intel_gpu>\n"
                            "</coprocs>\n"),
              0);
    EXPECT_EQ(c.entry_count, 2);
    EXPECT_STREQ(c.entries[1].type, "intel_gpu");
    EXPECT_DOUBLE_EQ(c.intel_gpu.available_ram, 1717986918.0);
    EXPECT_DOUBLE_EQ(c.intel_gpu.peak_flops, 16.0 * 1150 * 8 * 1e6);
    EXPECT_EQ(c.intel_gpu.opencl_device.device_version_int, 102);
    EXPECT_STREQ(c.intel_gpu.version, "1.2");
}

TEST(CoprocsParse, ExplicitValuesAreKept) {
    COPROCS c;
    ASSERT_EQ(parse_coprocs(c,
                            "<coproc_cuda><count>1</count><peak_flops>7.5</peak_flops>"
                            "<available_ram>99</available_ram><totalGlobalMem>1000</totalGlobalMem>"
                            "<clockRate>1000</clockRate><multiProcessorCount>2</multiProcessorCount>"
                            "</coproc_cuda></coprocs>"),
              0);
    // The clock and processor count would be enough to compute a rate, and the total memory of
    // 1000 could stand in for the available RAM, yet the values given in the text win. Derivation
    // is only for what is absent.
    EXPECT_EQ(c.nvidia.peak_flops, 7.5);
    EXPECT_EQ(c.nvidia.available_ram, 99);
}

TEST(PeakFlops, RulesAndFallbacks) {
    struct Case {
        const char* what;
        // Here mp is the multiprocessor count, while cu and mhz go into the OpenCL device. The
        // expected order is: clock rule first, OpenCL figures when the clock is 0, and 5e10 when
        // the result is 0.
        int clockRate, major, minor, mp;
        uint32_t cu, mhz;
        double expected;
    } nv[] = {
        {"major 1", 1000, 1, 0, 2, 0, 0, 1000.0 * 1000 * 2 * 8 * 3},
        {"major 2 minor 0", 1000, 2, 0, 2, 0, 0, 1000.0 * 1000 * 2 * 32 * 2},
        {"major 2 minor 1", 1000, 2, 1, 2, 0, 0, 1000.0 * 1000 * 2 * 48 * 2},
        {"major 3", 1000, 3, 5, 2, 0, 0, 1000.0 * 1000 * 2 * 192 * 2},
        {"other major", 1000, 7, 0, 2, 0, 0, 1000.0 * 1000 * 2 * 128 * 2},
        // 2,000,000 * 40 * 192 * 2 wraps around 2^32 in 32-bit arithmetic.
        {"32-bit wrap", 2000000, 3, 0, 40, 0, 0, (double)(uint32_t)(30720000000ULL % 4294967296ULL) * 1000},
        {"product wraps to 0", 65536, 5, 0, 32768, 0, 0, 5e10},
        {"negative clock", -1000, 1, 0, 2, 0, 0, (double)(uint32_t)(-1000 * 2 * 8 * 3) * 1000},
        {"OpenCL rule", 0, 2, 0, 2, 10, 1000, 10.0 * 1000 * 16 * 1e6},
        {"no compute units", 0, 2, 0, 2, 0, 1000, 5e10},
        {"nothing known", 0, 0, 0, 0, 0, 0, 5e10},
    };
    // A fresh record for each row keeps one case from leaking into the next. In the wrap row
    // 30720000000 leaves 655228928 after division by 2^32, and the rate is that times 1000. In the
    // negative row -48000 becomes 4294919296 as an unsigned number.
    for (const Case& c : nv) {
        COPROC_NVIDIA n;
        n.clockRate = c.clockRate;
        n.major = c.major;
        n.minor = c.minor;
        n.multiProcessorCount = c.mp;
        n.opencl_device.max_compute_units = c.cu;
        n.opencl_device.max_clock_frequency = c.mhz;
        n.set_peak_flops();
        EXPECT_DOUBLE_EQ(n.peak_flops, c.expected) << c.what;
    }

    struct AtiCase {
        const char* what;
        // A nonzero SIMD count alone selects the SIMD rule. In the last row the clock is 0, so the
        // product is 0 and the fallback applies, although the OpenCL figures would have given 14 *
        // 900 * 80 * 1e6 = 1.008e12.
        int simd, wave, clock;
        uint32_t cu, mhz;
        double expected;
    } ati[] = {
        {"SIMD rule", 20, 64, 850, 0, 0, 20.0 * 64 * 850 * 5 * 1e6},
        {"OpenCL rule", 0, 64, 850, 14, 900, 14.0 * 900 * 80 * 1e6},
        {"nothing known", 0, 0, 0, 0, 0, 5e10},
        {"SIMD but no clock", 20, 64, 0, 14, 900, 5e10},
    };
    for (const AtiCase& c : ati) {
        COPROC_ATI a;
        a.numberOfSIMD = c.simd;
        a.wavefrontSize = c.wave;
        a.engineClock = c.clock;
        a.opencl_device.max_compute_units = c.cu;
        a.opencl_device.max_clock_frequency = c.mhz;
        a.set_peak_flops();
        EXPECT_DOUBLE_EQ(a.peak_flops, c.expected) << c.what;
    }

    COPROC_INTEL g;
    // Intel has its own fallback of 4.5e10, lower than the 5e10 of the others. The second call on
    // the same object replaces the first result, so set_peak_flops itself overwrites a rate;
    // keeping an explicit one is up to the parser.
    g.set_peak_flops();
    EXPECT_DOUBLE_EQ(g.peak_flops, 4.5e10);
    g.opencl_device.max_compute_units = 24;
    g.opencl_device.max_clock_frequency = 1200;
    g.set_peak_flops();
    EXPECT_DOUBLE_EQ(g.peak_flops, 24.0 * 1200 * 8 * 1e6);
}

TEST(OpenclDevice, VersionAndRevision) {
    struct Case {
        const char* version;
        // The version is major * 100 + minor, so 3.0 becomes 300. The revision is the number in
        // parentheses times 100, so 346.59 becomes 34659, and it is 0 when there is no usable
        // number.
        int version_int;  // 7 = left as it was
        int revision;
    } cases[] = {
        {"OpenCL 1.2 (1.23)", 102, 123},
        {"OpenCL 2.0", 200, 0},
        {"OpenCL 1.1 CUDA (346.59)", 101, 34659},
        {"OpenCL 3.0 ", 300, 0},
        {"(1.5)", 7, 0},   // a '(' in the first byte does not count
        {"Vendor 2.1 (x)", 7, 0},
        {"", 7, 0},
    };
    for (const Case& c : cases) {
        Reader r(std::string("<opencl_device_version>") + c.version +
                 "</opencl_device_version></coproc_opencl>");
        OPENCL_DEVICE_PROP d;
        // Both fields start with values that no row expects from parsing. This separates the two
        // rules: a text without a readable OpenCL version leaves the version number at 7, but the
        // revision is always set, so 9 must never remain.
        d.device_version_int = 7;
        d.opencl_driver_revision = 9;
        ASSERT_EQ(d.parse(r.xp, "/coproc_opencl"), 0) << c.version;
        EXPECT_EQ(d.device_version_int, c.version_int) << c.version;
        EXPECT_EQ(d.opencl_driver_revision, c.revision) << c.version;
    }
}

TEST(OpenclDevice, RevisionIgnoresLeftoverBytesOfEarlierValue) {
    OPENCL_DEVICE_PROP d;
    Reader first("<opencl_device_version>OpenCL 1.2 CUDA 10.1 (2.5)</opencl_device_version></x>");
    ASSERT_EQ(d.parse(first.xp, "/x"), 0);
    EXPECT_EQ(d.opencl_driver_revision, 250);
    // The shorter text ends where the first one had the space before CUDA, so the old bytes with
    // (2.5) can still lie behind the terminator in the same array. A search running past the
    // terminator would find them and report 250 again.
    Reader second("<opencl_device_version>OpenCL 2.0</opencl_device_version></x>");
    ASSERT_EQ(d.parse(second.xp, "/x"), 0);
    EXPECT_EQ(d.device_version_int, 200);
    EXPECT_EQ(d.opencl_driver_revision, 0);
}

TEST(OpenclDevice, WriteAndReadBackWithUsage) {
    for (bool usage : {false, true}) {
        OPENCL_DEVICE_PROP d;
        fill_opencl(d, 5);
        std::string text = written([&](MIOFILE& mf) { d.write_xml(mf, "dev", usage); });
        // Searching backwards from position 0 can match only at the start, so this checks that the
        // text begins with the given lines. The element name is the one passed to write_xml.
        EXPECT_EQ(text.rfind("   <dev>\n      <name>GPU model 5</name>\n", 0), 0u) << text;
        // All 64 bits are set, so the number must be printed as unsigned; a signed format would
        // give -1.
        EXPECT_NE(text.find("      <double_fp_config>18446744073709551615</double_fp_config>\n"),
                  std::string::npos);
        EXPECT_EQ(text.find("is_used") != std::string::npos, usage);
        Reader r(text);
        r.skip_start();
        OPENCL_DEVICE_PROP back;
        // The parser is told which end tag closes the device, with its slash. It must match the
        // name used for writing, or the reader runs to the end of the text and fails.
        ASSERT_EQ(back.parse(r.xp, "/dev"), 0);
        expect_opencl_eq(d, back, usage);
    }
}

TEST(OpenclDevice, VendorIdIsCutTo32Bits) {
    Reader r("<vendor_id>0x1234567890</vendor_id><available>1</available></e>");
    OPENCL_DEVICE_PROP d;
    ASSERT_EQ(d.parse(r.xp, "/e"), 0);
    // The input has 37 significant bits and only the low 32 are kept, which drops the leading
    // 0x12. The element after it shows that reading carries on normally.
    EXPECT_EQ(d.vendor_id, 0x34567890u);
    EXPECT_EQ(d.available, 1);
}

TEST(OpenclDevice, TruncatedInputFails) {
    Reader r("<name>x</name><vendor>y");
    OPENCL_DEVICE_PROP d;
    // The text stops inside the vendor element. Running out of input is an error even though a
    // complete name was read before it.
    EXPECT_EQ(d.parse(r.xp, "/coproc_opencl"), ERR_XML_PARSE);
}

TEST(OpenclCpu, VendorRequiredAndRoundTrip) {
    {
        Reader r("<opencl_cpu_info><name>cpu</name></opencl_cpu_info></opencl_cpu_prop>");
        OPENCL_CPU_PROP p;
        // The block is well formed and closed, so the missing platform vendor is the only reason
        // for the error.
        EXPECT_EQ(p.parse(r.xp), ERR_XML_PARSE);
    }
    OPENCL_CPU_PROP p;
    snprintf(p.platform_vendor, sizeof(p.platform_vendor), "Intel(R) Corporation");
    fill_opencl(p.opencl_device, 4);
    std::string text = written([&](MIOFILE& mf) { p.write_xml(mf); });
    EXPECT_EQ(text.rfind("<opencl_cpu_prop>\n   <platform_vendor>Intel(R) Corporation</platform_vendor>\n"
                         "   <opencl_cpu_info>\n",
                         0),
              0u)
        << text;
    const std::string end = "   </opencl_cpu_info>\n</opencl_cpu_prop>\n";
    // Without this check a text shorter than the expected ending would make the subtraction below
    // wrap around, and substr would throw instead of reporting a failed test.
    ASSERT_GE(text.size(), end.size());
    EXPECT_EQ(text.substr(text.size() - end.size()), end);
    Reader r(text);
    r.skip_start();
    OPENCL_CPU_PROP back;
    ASSERT_EQ(back.parse(r.xp), 0);
    EXPECT_STREQ(back.platform_vendor, p.platform_vendor);
    expect_opencl_eq(p.opencl_device, back.opencl_device, false);

    back.clear();
    EXPECT_STREQ(back.platform_vendor, "");
    EXPECT_STREQ(back.opencl_device.name, "");

    // A failing device reader ends the platform reader with its error.
    Reader cut("<platform_vendor>v</platform_vendor><opencl_cpu_info><name>x</name>");
    OPENCL_CPU_PROP q;
    EXPECT_EQ(q.parse(cut.xp), ERR_XML_PARSE);
}

TEST(CoprocsRoundTrip, EveryMemberComesBack) {
    // The two modes write different parts. With include_request the request fields appear and the
    // PCI entries are left out; without it the reverse holds. Both are needed to cover all the
    // members.
    for (bool include_request : {false, true}) {
        COPROCS c;
        fill_nvidia(c.nvidia);
        fill_ati(c.ati);
        fill_intel(c.intel_gpu);
        std::string text = written([&](MIOFILE& mf) { c.write_xml(mf, include_request); });
        EXPECT_EQ(text.find("<pci_info>") != std::string::npos, !include_request) << text;

        Reader r(text);
        r.skip_start();
        COPROCS back;
        ASSERT_EQ(back.parse(r.xp), 0) << text;
        // The count covers the processor and the three vendors. It is asserted rather than
        // expected because the lines below index up to entry 3.
        ASSERT_EQ(back.entry_count, 4);
        EXPECT_STREQ(back.entries[1].type, "NVIDIA");
        EXPECT_STREQ(back.entries[2].type, "ATI");
        EXPECT_STREQ(back.entries[3].type, "intel_gpu");

        const COPROC_NVIDIA& n = c.nvidia;
        const COPROC_NVIDIA& nb = back.nvidia;
        expect_common_eq(n, nb, include_request);
        EXPECT_EQ(nb.cudaVersion, n.cudaVersion);
        EXPECT_EQ(nb.drvVersion, n.drvVersion);
        EXPECT_STREQ(nb.name, n.name);
        EXPECT_NEAR(nb.totalGlobalMem, n.totalGlobalMem, 1e-6);
        EXPECT_NEAR(nb.sharedMemPerBlock, n.sharedMemPerBlock, 1e-6);
        EXPECT_EQ(nb.regsPerBlock, n.regsPerBlock);
        EXPECT_EQ(nb.warpSize, n.warpSize);
        EXPECT_NEAR(nb.memPitch, n.memPitch, 1e-6);
        EXPECT_EQ(nb.maxThreadsPerBlock, n.maxThreadsPerBlock);
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(nb.maxThreadsDim[i], n.maxThreadsDim[i]);
            EXPECT_EQ(nb.maxGridSize[i], n.maxGridSize[i]);
        }
        EXPECT_EQ(nb.clockRate, n.clockRate);
        EXPECT_NEAR(nb.totalConstMem, n.totalConstMem, 1e-6);
        EXPECT_EQ(nb.major, n.major);
        EXPECT_EQ(nb.minor, n.minor);
        EXPECT_NEAR(nb.textureAlignment, n.textureAlignment, 1e-6);
        EXPECT_EQ(nb.deviceOverlap, n.deviceOverlap);
        EXPECT_EQ(nb.multiProcessorCount, n.multiProcessorCount);
        for (int i = 0; i < n.count; i++) {
            // Used as a factor: 1 when the PCI entries were written and must come back, 0 when
            // they were omitted and the copy must hold cleared values. For entry 1, bus_id is then
            // 11 or 0.
            int expect = include_request ? 0 : 1;
            EXPECT_EQ(nb.pci_list[i].bus_id, expect * n.pci_list[i].bus_id);
            EXPECT_EQ(nb.pci_list[i].device_id, expect * n.pci_list[i].device_id);
            EXPECT_EQ(nb.pci_list[i].domain_id, expect * n.pci_list[i].domain_id);
        }

        const COPROC_ATI& a = c.ati;
        const COPROC_ATI& ab = back.ati;
        expect_common_eq(a, ab, include_request);
        EXPECT_STREQ(ab.name, a.name);
        EXPECT_STREQ(ab.CALVersion, a.CALVersion);
        EXPECT_EQ(ab.cal_version_number, a.cal_version_number);
        EXPECT_EQ(ab.atirt_detected, a.atirt_detected);
        EXPECT_EQ(ab.amdrt_detected, a.amdrt_detected);
        EXPECT_EQ(ab.target, a.target);
        EXPECT_EQ(ab.localRAM, a.localRAM);
        EXPECT_EQ(ab.uncachedRemoteRAM, a.uncachedRemoteRAM);
        EXPECT_EQ(ab.cachedRemoteRAM, a.cachedRemoteRAM);
        EXPECT_EQ(ab.engineClock, a.engineClock);
        EXPECT_EQ(ab.memoryClock, a.memoryClock);
        EXPECT_EQ(ab.wavefrontSize, a.wavefrontSize);
        EXPECT_EQ(ab.numberOfSIMD, a.numberOfSIMD);
        EXPECT_EQ(ab.doublePrecision, a.doublePrecision);
        EXPECT_EQ(ab.pitch_alignment, a.pitch_alignment);
        EXPECT_EQ(ab.surface_alignment, a.surface_alignment);
        EXPECT_EQ(ab.maxResource1DWidth, a.maxResource1DWidth);
        EXPECT_EQ(ab.maxResource2DWidth, a.maxResource2DWidth);
        EXPECT_EQ(ab.maxResource2DHeight, a.maxResource2DHeight);

        expect_common_eq(c.intel_gpu, back.intel_gpu, include_request);
        EXPECT_STREQ(back.intel_gpu.name, c.intel_gpu.name);
        EXPECT_STREQ(back.intel_gpu.version, c.intel_gpu.version);
    }
}

TEST(CoprocsWrite, ExactForms) {
    COPROCS none;
    // The processor entry in slot 0 is not written, so an otherwise empty set gives just the two
    // tags.
    EXPECT_EQ(written([&](MIOFILE& mf) { none.write_xml(mf, false); }), "    <coprocs>\n    </coprocs>\n");

    COPROC_INTEL g;
    g.count = 1;
    snprintf(g.name, sizeof(g.name), "HD");
    snprintf(g.version, sizeof(g.version), "9.1");
    g.available_ram = 1.5;
    g.peak_flops = 2;
    g.req_secs = 3;
    // Pins the order of the elements and the six decimals. The delay was not set here, so -1 is
    // the constructor's value, and have_opencl is written as 0 with no device block after it.
    EXPECT_EQ(written([&](MIOFILE& mf) { g.write_xml(mf, true); }),
              "<coproc_intel_gpu>\n"
              "   <count>1</count>\n"
              "   <name>HD</name>\n"
              "   <available_ram>1.500000</available_ram>\n"
              "   <have_opencl>0</have_opencl>\n"
              "   <req_secs>3.000000</req_secs>\n"
              "   <req_instances>0.000000</req_instances>\n"
              "   <estimated_delay>-1.000000</estimated_delay>\n"
              "   <peak_flops>2.000000</peak_flops>\n"
              "   <version>9.1</version>\n"
              "</coproc_intel_gpu>\n");

    COPROC p;
    snprintf(p.type, sizeof(p.type), "NVIDIA");
    p.count = 2;
    p.req_secs = 1;
    p.req_instances = 0.5;
    p.estimated_delay = 7;
    // The plain form has only type and count, even with request values set. Those come from
    // write_request, which prints bare elements with no enclosing tag, so that they can be placed
    // inside another record.
    EXPECT_EQ(written([&](MIOFILE& mf) { p.write_xml(mf); }),
              "<coproc>\n   <type>NVIDIA</type>\n   <count>2</count>\n</coproc>\n");
    EXPECT_EQ(written([&](MIOFILE& mf) { p.write_request(mf); }),
              "   <req_secs>1.000000</req_secs>\n   <req_instances>0.500000</req_instances>\n"
              "   <estimated_delay>7.000000</estimated_delay>\n");

    PCI_INFO pci;
    pci.bus_id = 1;
    pci.device_id = 2;
    pci.domain_id = 3;
    EXPECT_EQ(written([&](MIOFILE& mf) { pci.write(mf); }),
              "<pci_info>\n   <bus_id>1</bus_id>\n   <device_id>2</device_id>\n"
              "   <domain_id>3</domain_id>\n</pci_info>\n");
}

TEST(CoprocsWrite, PciListIsBoundedWhateverTheCount) {
    COPROC_NVIDIA n;
    // The count is far beyond the 64 slots of the PCI list. The writer must stop at the smaller of
    // the two, or it would read past the array.
    n.count = 1000;
    std::string text = written([&](MIOFILE& mf) { n.write_xml(mf, false); });
    size_t count = 0;
    for (size_t p = text.find("<pci_info>"); p != std::string::npos; p = text.find("<pci_info>", p + 1)) count++;
    EXPECT_EQ(count, 64u);
}

TEST(CoprocsWrite, OnlyPresentVendorsInOrder) {
    COPROCS c;
    // Intel is given its count first on purpose: the output order is fixed by the writer and does
    // not follow the order in which the records were filled.
    c.intel_gpu.count = 1;
    c.nvidia.count = 1;
    std::string text = written([&](MIOFILE& mf) { c.write_xml(mf, false); });
    size_t nv = text.find("<coproc_cuda>");
    size_t in = text.find("<coproc_intel_gpu>");
    ASSERT_NE(nv, std::string::npos);
    ASSERT_NE(in, std::string::npos);
    EXPECT_LT(nv, in);
    EXPECT_EQ(text.find("<coproc_ati>"), std::string::npos);
    // No OpenCL device is written without have_opencl.
    EXPECT_EQ(text.find("coproc_opencl"), std::string::npos);
}

TEST(CoprocsParse, PciEntriesBeyondCapacityAreDropped) {
    std::string body = "<coproc_cuda><count>1</count>";
    // Entries 64 to 69 are still read but have no slot. Slot 63 must keep 63 rather than be
    // overwritten by a later entry, and the name after them shows that the reader has not lost its
    // place.
    for (int i = 0; i < 70; i++) {
        body += "<pci_info><bus_id>" + std::to_string(i) + "</bus_id></pci_info>";
    }
    body += "<name>after</name></coproc_cuda></coprocs>";
    COPROCS c;
    ASSERT_EQ(parse_coprocs(c, body), 0);
    EXPECT_EQ(c.nvidia.pci_list[0].bus_id, 0);
    EXPECT_EQ(c.nvidia.pci_list[63].bus_id, 63);
    EXPECT_STREQ(c.nvidia.name, "after");
}

TEST(CoprocsParse, MoreVendorRecordsThanEntries) {
    std::string body;
    for (int i = 0; i < 12; i++) body += "<coproc_cuda><count>1</count></coproc_cuda>";
    body += "<coproc_ati><count>4</count></coproc_ati></coprocs>";
    COPROCS c;
    ASSERT_EQ(parse_coprocs(c, body), 0);
    // Eight slots are available and the processor takes one, so seven of the twelve NVIDIA records
    // are listed and the rest pass without an error. Repeated vendors are accepted here, whereas
    // add rejects a duplicate type.
    EXPECT_EQ(c.entry_count, 8);
    EXPECT_EQ(c.ati.count, 4);  // read, but not listed
    for (int i = 1; i < 8; i++) EXPECT_STREQ(c.entries[i].type, "NVIDIA");
}

TEST(CoprocsParse, BadInputIsSurvived) {
    struct Case {
        const char* what;
        std::string body;
        int rc;
        // The expected count includes the processor, so 1 means that nothing was listed. Unknown
        // elements, unreadable numbers and overlong texts are tolerated and the record is still
        // listed; input that ends too early or a tag that is too long gives an error.
        int entries;
    } cases[] = {
        {"empty", "", ERR_XML_PARSE, 1},
        {"truncated cuda", "<coproc_cuda><count>2</count><name>x</name>", ERR_XML_PARSE, 1},
        {"truncated opencl", "<coproc_ati><count>1</count><coproc_opencl><name>x", ERR_XML_PARSE, 1},
        {"unknown elements", "<foo>1</foo><bar/>text<coproc_intel_gpu><count>1</count><zap>3</zap>"
                             "</coproc_intel_gpu></coprocs>", 0, 2},
        {"bad numbers", "<coproc_cuda><count>two</count><clockRate>1e99</clockRate>"
                        "</coproc_cuda></coprocs>", 0, 2},
        {"end tag only", "</coprocs>", 0, 1},
        {"overlong tag", "<" + std::string(5000, 'a') + "></coprocs>", ERR_XML_PARSE, 1},
        {"stray end tags", "</coproc_cuda></coproc_opencl></coprocs>", 0, 1},
        {"huge texts", "<coproc_cuda><name>" + std::string(3000, 'n') + "</name><maxGridSize>" +
                           std::string(400, '9') + "</maxGridSize></coproc_cuda></coprocs>", 0, 2},
    };
    for (const Case& c : cases) {
        COPROCS co;
        EXPECT_EQ(parse_coprocs(co, c.body), c.rc) << c.what;
        EXPECT_EQ(co.entry_count, c.entries) << c.what;
        // A record that broke off must not look present afterwards. The truncated NVIDIA row had
        // already read a count of 2, which has to be back at 0. The failing rows use only these
        // two vendors, so Intel is not added to the sum.
        if (c.rc) {
            EXPECT_EQ(co.nvidia.count + co.ati.count, 0) << c.what;
        }
    }
}

TEST(CoprocsParse, RandomDamageNeverBreaksTheReader) {
    COPROCS full;
    fill_nvidia(full.nvidia);
    fill_ati(full.ati);
    fill_intel(full.intel_gpu);
    const std::string text = written([&](MIOFILE& mf) { full.write_xml(mf, false); });
    // The fixed seed makes each run apply the same edits, so a failing round can be repeated.
    std::mt19937 rng(12345);
    const char junk[] = "<>/ &;!-[]x0\n";
    for (int round = 0; round < 300; round++) {
        std::string t = text;
        int edits = 1 + rng() % 8;
        for (int e = 0; e < edits; e++) {
            // The remainder needs a text that is not empty, which the check at the end of the loop
            // body guarantees for the next edit. The junk index leaves out the terminator of the
            // literal, since a zero byte would end the text early.
            size_t pos = rng() % t.size();
            switch (rng() % 3) {
            case 0: t[pos] = junk[rng() % (sizeof(junk) - 1)]; break;
            case 1: t.erase(pos, 1 + rng() % 20); break;
            default: t.insert(pos, 1, junk[rng() % (sizeof(junk) - 1)]); break;
            }
            if (t.empty()) t = "<";
        }
        Reader r(t);
        COPROCS c;
        // The start tag is not skipped here, so the reader meets the whole text, outer tag
        // included. The outcome may be success or a parse error; what counts is that the entry
        // count stays between 1 and 8.
        int rc = c.parse(r.xp);
        EXPECT_TRUE(rc == 0 || rc == ERR_XML_PARSE) << rc;
        EXPECT_GE(c.entry_count, 1);
        EXPECT_LE(c.entry_count, 8);
        char summary[512];
        c.summary_string(summary, sizeof(summary));
        // Damaged names and numbers also have to pass through the summary, which must stay
        // terminated within its 512 bytes.
        EXPECT_LT(strlen(summary), sizeof(summary));
    }
}

TEST(Coproc, PlainEntryParse) {
    {
        Reader r("<type>NVIDIA</type><count>2</count><peak_flops>1.5</peak_flops>"
                 "<device_nums>3 1  2</device_nums>loose text</coproc>");
        COPROC c;
        ASSERT_EQ(c.parse(r.xp), 0);
        EXPECT_STREQ(c.type, "NVIDIA");
        EXPECT_EQ(c.count, 2);
        EXPECT_EQ(c.peak_flops, 1.5);
        // The list may have uneven spacing. Slots without a number in the text hold their own
        // index, which is why slot 3 is 3 and slot 63 is 63.
        EXPECT_EQ(c.device_nums[0], 3);
        EXPECT_EQ(c.device_nums[1], 1);
        EXPECT_EQ(c.device_nums[2], 2);
        EXPECT_EQ(c.device_nums[3], 3);
        EXPECT_EQ(c.device_nums[63], 63);
    }
    {
        std::string many;
        for (int i = 0; i < 100; i++) many += std::to_string(100 + i) + " ";
        Reader r("<type>ATI</type><device_nums>" + many + "</device_nums></coproc>");
        COPROC c;
        ASSERT_EQ(c.parse(r.xp), 0);
        EXPECT_EQ(c.device_nums[0], 100);
        // A hundred numbers are offered for 64 slots. The last one stored is 100 + 63 = 163, and
        // the others are ignored without an error.
        EXPECT_EQ(c.device_nums[63], 163);
    }
    struct Bad {
        const char* body;
        const char* what;
    } bad[] = {
        {"<count>2</count></coproc>", "no type"},
        {"<type></type></coproc>", "empty type"},
        {"<type>NVIDIA</type><count>2</count>", "no end"},
    };
    // A plain entry needs a type that is not empty as well as its end tag; a count alone is not
    // enough.
    for (const Bad& b : bad) {
        Reader r(b.body);
        COPROC c;
        EXPECT_EQ(c.parse(r.xp), ERR_XML_PARSE) << b.what;
    }
}

TEST(Coproc, RequestParse) {
    Reader r("<type>intel_gpu</type><count>0.5</count></coproc>");
    COPROC_REQ q;
    ASSERT_EQ(q.parse(r.xp), 0);
    EXPECT_STREQ(q.type, "intel_gpu");
    // A request may ask for part of a device, so its count keeps the fraction. The type is
    // required here as well.
    EXPECT_EQ(q.count, 0.5);
    Reader none("<count>1</count></coproc>");
    COPROC_REQ q2;
    EXPECT_EQ(q2.parse(none.xp), ERR_XML_PARSE);
}

TEST(CoprocsAdd, LimitsAndDuplicates) {
    COPROCS c;
    COPROC x;
    snprintf(x.type, sizeof(x.type), "NVIDIA");
    x.count = 3;
    ASSERT_EQ(c.add(x), 0);
    EXPECT_EQ(c.entry_count, 2);
    EXPECT_EQ(c.entries[1].count, 3);
    EXPECT_EQ(c.add(x), ERR_DUPLICATE_TYPE);
    EXPECT_EQ(c.entry_count, 2);
    // The processor entry is not compared.
    COPROC cpu;
    snprintf(cpu.type, sizeof(cpu.type), "CPU");
    EXPECT_EQ(c.add(cpu), 0);
    // The set now holds the processor, NVIDIA and the second CPU entry, so i runs from 3 to 7 and
    // five distinct types fill the remaining slots. The start value is read once and is not
    // affected by add raising the count.
    for (int i = c.entry_count; i < 8; i++) {
        COPROC y;
        snprintf(y.type, sizeof(y.type), "kind%d", i);
        ASSERT_EQ(c.add(y), 0);
    }
    EXPECT_EQ(c.entry_count, 8);
    COPROC z;
    snprintf(z.type, sizeof(z.type), "NVIDIA");
    // NVIDIA is already listed, yet the result is the overflow error and not the duplicate one: a
    // full set is detected before types are compared.
    EXPECT_EQ(c.add(z), ERR_BUFFER_OVERFLOW);
    snprintf(z.type, sizeof(z.type), "new");
    EXPECT_EQ(c.add(z), ERR_BUFFER_OVERFLOW);
}

TEST(CoprocTexts, Descriptions) {
    char buf[1024];
    COPROC_NVIDIA n;
    snprintf(n.name, sizeof(n.name), "GTX");
    // Unpacks to 346.59.3 in the text. The CUDA version below has its major number in the
    // thousands and its minor number in the tens, so 6050 is shown as 6.5.
    n.drvVersion = (346 << 16) | (59 << 8) | 3;
    n.cudaVersion = 6050;
    n.major = 5;
    n.minor = 2;
    n.totalGlobalMem = 4096.0 * 1048576;
    n.available_ram = 3500.0 * 1048576;
    n.peak_flops = 4.6e12;
    n.description(buf, sizeof(buf));
    EXPECT_STREQ(buf, "GTX (driver version 346.59.3, CUDA version 6.5, compute capability 5.2, "
                      "4096MB, 3500MB available, 4600 GFLOPS peak)");
    // A zero version means that it is not known, and the text says so instead of printing 0.0.
    n.drvVersion = 0;
    n.cudaVersion = 0;
    n.description(buf, sizeof(buf));
    EXPECT_STREQ(buf, "GTX (driver version unknown, CUDA version unknown, compute capability 5.2, "
                      "4096MB, 3500MB available, 4600 GFLOPS peak)");
    char small[10];
    // Ten bytes leave room for nine characters and the terminator; a longer description is cut,
    // not refused.
    n.description(small, sizeof(small));
    EXPECT_STREQ(small, "GTX (driv");

    COPROC_ATI a;
    snprintf(a.name, sizeof(a.name), "Cypress");
    snprintf(a.CALVersion, sizeof(a.CALVersion), "1.4.1848");
    // Local RAM is already in megabytes and is printed as it is, while the available RAM is in
    // bytes and gets divided by 1048576. The rate is divided by 1e9.
    a.localRAM = 1024;
    a.available_ram = 1000.0 * 1048576;
    a.peak_flops = 2.72e12;
    a.description(buf, sizeof(buf));
    EXPECT_STREQ(buf, "Cypress (CAL version 1.4.1848, 1024MB, 1000MB available, 2720 GFLOPS peak)");

    OPENCL_DEVICE_PROP d;
    snprintf(d.name, sizeof(d.name), "Tahiti");
    snprintf(d.opencl_driver_version, sizeof(d.opencl_driver_version), "1348.5");
    // The trailing space must be removed before the comma is added, as the expected text shows.
    snprintf(d.opencl_device_version, sizeof(d.opencl_device_version), "OpenCL 1.2 AMD-APP (1348.5) ");
    d.global_mem_size = 3072ULL * 1048576;
    d.opencl_available_ram = 3000.0 * 1048576;
    d.peak_flops = 3.79e12;
    d.device_num = 1;
    const char* tail = "Tahiti (driver version 1348.5, device version OpenCL 1.2 AMD-APP (1348.5), "
                       "3072MB, 3000MB available, 3790 GFLOPS peak)";
    struct Case {
        // Three states are told apart: 2 is in use and adds no remark, 1 is not used, and 0 is
        // ignored by configuration.
        int is_used;
        std::string text;
    } cases[] = {
        {2, std::string("OpenCL: AMD/ATI GPU 1: ") + tail},
        {1, std::string("OpenCL: AMD/ATI GPU 1 (not used): ") + tail},
        {0, std::string("OpenCL: AMD/ATI GPU 1 (ignored by config): ") + tail},
    };
    for (const Case& c : cases) {
        d.is_used = c.is_used;
        d.description(buf, sizeof(buf), "AMD/ATI GPU");
        EXPECT_EQ(std::string(buf), c.text);
    }

    OPENCL_CPU_PROP p;
    snprintf(p.platform_vendor, sizeof(p.platform_vendor), "Apple");
    snprintf(p.opencl_device.name, sizeof(p.opencl_device.name), "Core i7");
    snprintf(p.opencl_device.opencl_driver_version, sizeof(p.opencl_device.opencl_driver_version), "1.1");
    snprintf(p.opencl_device.opencl_device_version, sizeof(p.opencl_device.opencl_device_version), "OpenCL 1.2 ");
    p.description(buf, sizeof(buf));
    EXPECT_STREQ(buf, "OpenCL CPU: Core i7 (OpenCL driver vendor: Apple, driver version 1.1, device version OpenCL 1.2)");
}

TEST(CoprocTexts, SummaryString) {
    COPROCS c;
    char buf[1024];
    c.summary_string(buf, sizeof(buf));
    EXPECT_STREQ(buf, "");

    // Only the vendor records are filled and nothing is added to the entries, so the summary must
    // work from the vendor counts. The driver number is printed raw here, not split into its parts
    // as in the description.
    c.nvidia.count = 2;
    snprintf(c.nvidia.name, sizeof(c.nvidia.name), "GTX");
    c.nvidia.totalGlobalMem = 2048.0 * 1048576;
    c.nvidia.drvVersion = 34659;
    c.nvidia.opencl_device.device_version_int = 101;
    c.ati.count = 1;
    snprintf(c.ati.name, sizeof(c.ati.name), "HD");
    c.ati.localRAM = 1024;
    snprintf(c.ati.CALVersion, sizeof(c.ati.CALVersion), "1.4.1");
    c.ati.opencl_device.device_version_int = 102;
    c.intel_gpu.count = 1;
    snprintf(c.intel_gpu.name, sizeof(c.intel_gpu.name), "UHD");
    c.intel_gpu.opencl_device.global_mem_size = 512ULL * 1048576;
    snprintf(c.intel_gpu.version, sizeof(c.intel_gpu.version), "2.0");
    c.intel_gpu.opencl_device.device_version_int = 200;
    const std::string expected = "[CUDA|GTX|2|2048MB|34659|101][CAL|HD|1|1024MB|1.4.1|102][INTEL|UHD|1|512MB|2.0|200]";
    c.summary_string(buf, sizeof(buf));
    EXPECT_EQ(std::string(buf), expected);
    char small[20];
    c.summary_string(small, sizeof(small));
    // The cut may fall in the middle of an item; with 20 bytes the first 19 characters remain.
    EXPECT_EQ(std::string(small), expected.substr(0, 19));

    // A long name is cut within its item, not past the buffer.
    memset(c.nvidia.name, 'n', sizeof(c.nvidia.name) - 1);
    c.nvidia.name[sizeof(c.nvidia.name) - 1] = 0;
    c.summary_string(buf, sizeof(buf));
    EXPECT_LT(strlen(buf), sizeof(buf));
}

TEST(CoprocTexts, Names) {
    struct Case {
        int n;
        const char* xml;
        const char* human;
    } cases[] = {
        {0, "CPU", "CPU"},          {1, "NVIDIA", "NVIDIA GPU"},  {2, "ATI", "AMD/ATI GPU"},
        {3, "intel_gpu", "Intel GPU"}, {4, "unknown", "unknown"}, {-1, "unknown", "unknown"},
    };
    // Numbers outside 0 to 3, negative ones included, give the name unknown instead of indexing
    // past a table.
    for (const Case& c : cases) {
        EXPECT_STREQ(proc_type_name_xml(c.n), c.xml);
        EXPECT_STREQ(proc_type_name(c.n), c.human);
    }
    struct Num {
        const char* name;
        int n;
    } nums[] = {{"CUDA", 1}, {"NVIDIA", 1}, {"ATI", 2}, {"intel_gpu", 3}, {"CPU", 0}, {"nvidia", 0}, {"", 0}};
    // The comparison respects case, and CUDA is accepted as a second name for NVIDIA. An unknown
    // or empty name gives 0, the same as CPU, so a caller cannot tell the two apart by the result.
    for (const Num& n : nums) EXPECT_EQ(coproc_type_name_to_num(n.name), n.n) << n.name;
}

TEST(CoprocsParse, AbsurdNumbersStayDefined) {
    COPROCS c;
    ASSERT_EQ(parse_coprocs(c,
                            "<coproc_cuda><count>1</count><totalGlobalMem>1e300</totalGlobalMem>"
                            "<coproc_opencl><opencl_device_version>OpenCL 99999999.99999999 (1e300)"
                            "</opencl_device_version></coproc_opencl></coproc_cuda>"
                            "<coproc_ati><count>1</count><CALVersion>1484.99999.7</CALVersion></coproc_ati>"
                            "<coproc_intel_gpu><count>1</count><coproc_opencl>"
                            "<global_mem_size>18446744073709551615</global_mem_size>"
                            "</coproc_opencl></coproc_intel_gpu></coprocs>"),
              0);
    // 1e300 does not fit in an int, and converting it directly would be undefined in C++, so the
    // revision is held at the largest int.
    EXPECT_EQ(c.nvidia.opencl_device.opencl_driver_revision, 2147483647);
    char buf[1024];
    c.summary_string(buf, sizeof(buf));
    std::string s = buf;
    // Both memory sizes are still too large for an int after division by 1048576; the Intel one is
    // about 1.76e13 MB. They are shown as 2147483647 too. The name was not given, hence the empty
    // field between the bars.
    EXPECT_EQ(s.find("[CUDA||1|2147483647MB|"), 0u) << s;
    EXPECT_NE(s.find("[INTEL||1|2147483647MB|"), std::string::npos) << s;
}
