/*
 * Reads coprocessor descriptions from XML, fills in figures the input left out, and writes them
 * back as XML or as one-line text. The parse methods share one XML_PARSER: each pulls tags until
 * its own closing tag, and a nested element is handed to a child's parse, which must consume that
 * element before the outer loop goes on. Input that ends too early gives ERR_XML_PARSE. Vendor
 * records derive missing speed and memory figures at the closing tag, because elements may come in
 * any order. COPROCS keeps the full vendor records and, beside them, a table of copies of their
 * common part, with slot 0 reserved for the CPU.
 */
#include "coproc.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <cstring>

#include "miofile.h"
#include "status_text.h"
#include "xml_parser.h"

namespace {

// Divides byte counts for display, and multiplies localRAM, which is held in megabytes, to give
// bytes.
constexpr double MEGA = 1048576.0;

// Cuts src to fit and still terminates it, provided size is above 0. Going through "%s" keeps
// percent signs in src from being read as formats.
void copy_text(char* dst, size_t size, const char* src) {
    snprintf(dst, size, "%s", src);
}

// The text without one trailing space, as device versions often carry one.
void without_trailing_space(const char* in, char* out, size_t size) {
    copy_text(out, size, in);
    // Testing n first matters for empty text, where n - 1 would wrap round to a huge index. Only
    // one space goes: a text ending in two keeps the first.
    size_t n = strlen(out);
    if (n && out[n - 1] == ' ') out[n - 1] = 0;
}

// Up to three numbers separated by single spaces; missing ones are 0.
void parse_three(const char* text, int v[3]) {
    v[0] = v[1] = v[2] = 0;
    v[0] = atoi(text);
    const char* p = strchr(text, ' ');
    // p stands on the space before the next number, and a missing space ends the loop early. "1024
    // 512" gives 1024, 512, 0.
    for (int i = 1; i < 3 && p; i++) {
        v[i] = atoi(p + 1);
        p = strchr(p + 1, ' ');
    }
}

// The common elements of a vendor record, in table order. have_flag names
// the vendor's own runtime flag (have_cuda or have_cal), or none.
bool parse_common(XML_PARSER& xp, COPROC& c, const char* have_flag, bool* have) {
    // True means the current tag was recognised and its value stored, so the caller moves on to
    // the next tag. False leaves the tag for the caller's own tests.
    if (xp.parse_int("count", c.count)) return true;
    if (xp.parse_double("peak_flops", c.peak_flops)) return true;
    // have_flag is tested before have is dereferenced, which is what lets COPROC_INTEL pass null
    // for both.
    if (have_flag && xp.parse_bool(have_flag, *have)) return true;
    if (xp.parse_bool("have_opencl", c.have_opencl)) return true;
    if (xp.parse_double("available_ram", c.available_ram)) return true;
    if (xp.parse_double("req_secs", c.req_secs)) return true;
    if (xp.parse_double("req_instances", c.req_instances)) return true;
    if (xp.parse_double("estimated_delay", c.estimated_delay)) return true;
    return false;
}

// Writes just the opening elements. The vendor writers add their runtime flags, the request fields
// and peak_flops after it, so the element order is settled by the order of calls there.
void write_common(MIOFILE& out, const COPROC& c, const char* name) {
    out.printf("   <count>%d</count>\n", c.count);
    out.printf("   <name>%s</name>\n", name);
    out.printf("   <available_ram>%f</available_ram>\n", c.available_ram);
}

// The sizes of a work request belong only in a request. Other output leaves them out, and
// parse_common reads them back when they are present.
void write_request_fields(MIOFILE& out, const COPROC& c, bool include_request) {
    if (!include_request) return;
    out.printf("   <req_secs>%f</req_secs>\n", c.req_secs);
    out.printf("   <req_instances>%f</req_instances>\n", c.req_instances);
    out.printf("   <estimated_delay>%f</estimated_delay>\n", c.estimated_delay);
}

// Whole part of x as an int, held to the int range (NaN gives 0), so that
// absurd values from the client cannot make the conversion undefined.
int to_int(double x) {
    // NaN is the one value that does not equal itself. It must be caught here, since both range
    // tests below are false for it and it would reach the cast.
    if (!(x == x)) return 0;
    if (x >= 2147483647.0) return 2147483647;
    // Written as a subtraction because 2147483648 does not fit an int, so its negative cannot be
    // written as a plain int literal.
    if (x <= -2147483648.0) return -2147483647 - 1;
    return (int)x;
}

// A rate that is not above 0 gets the vendor's fallback.
double or_fallback(double x, double fallback) {
    // NaN also gets the fallback, as the comparison is false for it.
    return x > 0 ? x : fallback;
}

}  // namespace

// ---- PCI_INFO

void PCI_INFO::clear() {
    *this = PCI_INFO();
}

// Elements missing from the record keep the values of a freshly cleared object, and unknown tags
// are passed over. The caller has already consumed the opening tag.
int PCI_INFO::parse(XML_PARSER& xp) {
    clear();
    while (!xp.next_tag()) {
        if (!xp.current_is_tag) continue;
        if (xp.match_tag("/pci_info")) return 0;
        if (xp.parse_int("bus_id", bus_id)) continue;
        if (xp.parse_int("device_id", device_id)) continue;
        if (xp.parse_int("domain_id", domain_id)) continue;
    }
    return ERR_XML_PARSE;
}

void PCI_INFO::write(MIOFILE& out) const {
    out.printf(
        "<pci_info>\n"
        "   <bus_id>%d</bus_id>\n"
        "   <device_id>%d</device_id>\n"
        "   <domain_id>%d</domain_id>\n"
        "</pci_info>\n",
        bus_id, device_id, domain_id);
}

// ---- OPENCL_DEVICE_PROP

void OPENCL_DEVICE_PROP::clear() {
    *this = OPENCL_DEVICE_PROP();
}

// end_tag includes the slash, as the same body appears under different element names. Nothing is
// cleared first: a field absent from the record keeps its earlier value, so a caller wanting a
// fresh record must clear the object itself. The vendor parsers do so through their own clear().
int OPENCL_DEVICE_PROP::parse(XML_PARSER& xp, const char* end_tag) {
    int n;
    unsigned long long ull;
    while (!xp.next_tag()) {
        if (!xp.current_is_tag) continue;
        if (xp.match_tag(end_tag)) {
            // Both figures come from opencl_device_version, which may stand anywhere in the
            // record, so they wait for the closing tag. Their results are ignored: an unreadable
            // version does not fail the record.
            get_device_version_int();
            get_opencl_driver_revision();
            return 0;
        }
        if (xp.parse_str("name", name, sizeof(name))) continue;
        if (xp.parse_str("vendor", vendor, sizeof(vendor))) continue;
        // Read as 64 bits and then cut to the low 32, so 4294967297 would be stored as 1.
        if (xp.parse_ulonglong("vendor_id", ull)) {
            vendor_id = (uint32_t)ull;
            continue;
        }
        if (xp.parse_int("available", available)) continue;
        if (xp.parse_ulonglong("half_fp_config", half_fp_config)) continue;
        if (xp.parse_ulonglong("single_fp_config", single_fp_config)) continue;
        if (xp.parse_ulonglong("double_fp_config", double_fp_config)) continue;
        if (xp.parse_int("endian_little", endian_little)) continue;
        if (xp.parse_ulonglong("execution_capabilities", execution_capabilities)) continue;
        if (xp.parse_str("extensions", extensions, sizeof(extensions))) continue;
        if (xp.parse_ulonglong("global_mem_size", global_mem_size)) continue;
        if (xp.parse_ulonglong("local_mem_size", local_mem_size)) continue;
        if (xp.parse_int("max_clock_frequency", n)) {
            max_clock_frequency = (uint32_t)n;
            continue;
        }
        if (xp.parse_int("max_compute_units", n)) {
            max_compute_units = (uint32_t)n;
            continue;
        }
        if (xp.parse_str("opencl_platform_version", opencl_platform_version,
                         sizeof(opencl_platform_version))) {
            continue;
        }
        if (xp.parse_str("opencl_device_version", opencl_device_version,
                         sizeof(opencl_device_version))) {
            continue;
        }
        if (xp.parse_str("opencl_driver_version", opencl_driver_version,
                         sizeof(opencl_driver_version))) {
            continue;
        }
        if (xp.parse_int("is_used", is_used)) continue;
        if (xp.parse_int("device_num", device_num)) continue;
        if (xp.parse_double("peak_flops", peak_flops)) continue;
        if (xp.parse_double("opencl_available_ram", opencl_available_ram)) continue;
        if (xp.parse_int("opencl_device_index", opencl_device_index)) continue;
    }
    return ERR_XML_PARSE;
}

// Turns the leading "OpenCL major.minor" into one comparable number: "OpenCL 1.2" gives 102 and
// "OpenCL 3.0" gives 300. Text of another form returns ERR_NOT_FOUND and leaves device_version_int
// as it was.
int OPENCL_DEVICE_PROP::get_device_version_int() {
    int major, minor;
    if (sscanf(opencl_device_version, "OpenCL %d.%d", &major, &minor) != 2) {
        return ERR_NOT_FOUND;
    }
    // The product is formed in 64 bits, so a large major number cannot overflow int during the
    // multiplication.
    device_version_int = (int)((long long)major * 100 + minor);
    return 0;
}

// Takes the number after the last opening parenthesis of the device version, times 100. "OpenCL
// 1.2 AMD-APP (1912.5)" gives 191250. Having no such number is not an error: the revision is then
// 0 and the method still returns 0.
int OPENCL_DEVICE_PROP::get_opencl_driver_revision() {
    opencl_driver_revision = 0;
    // Only the text counts: bytes past its end may be left from a longer
    // earlier value.
    const char* p = strrchr(opencl_device_version, '(');
    // A parenthesis at the very start, with no version text before it, counts as none.
    if (!p || p == opencl_device_version) return 0;
    double rev;
    if (sscanf(p, "(%lf", &rev) == 1) {
        // Adding 0.5 rounds to the nearest whole number. Without it, a product that lands a hair
        // below its exact value would be cut down to the number beneath.
        opencl_driver_revision = to_int(rev * 100 + 0.5);
    }
    return 0;
}

// tag names both the opening and closing element and must match the end_tag given to parse. The
// two integers derived from the device version are not written, since parse works them out again
// from the text.
void OPENCL_DEVICE_PROP::write_xml(MIOFILE& out, const char* tag, bool include_usage) const {
    out.printf(
        "   <%s>\n"
        "      <name>%s</name>\n"
        "      <vendor>%s</vendor>\n"
        "      <vendor_id>%u</vendor_id>\n"
        "      <available>%d</available>\n"
        "      <half_fp_config>%llu</half_fp_config>\n"
        "      <single_fp_config>%llu</single_fp_config>\n"
        "      <double_fp_config>%llu</double_fp_config>\n"
        "      <endian_little>%d</endian_little>\n"
        "      <execution_capabilities>%llu</execution_capabilities>\n"
        "      <extensions>%s</extensions>\n"
        "      <global_mem_size>%llu</global_mem_size>\n"
        "      <local_mem_size>%llu</local_mem_size>\n"
        "      <max_clock_frequency>%u</max_clock_frequency>\n"
        "      <max_compute_units>%u</max_compute_units>\n"
        "      <opencl_platform_version>%s</opencl_platform_version>\n"
        "      <opencl_device_version>%s</opencl_device_version>\n"
        "      <opencl_driver_version>%s</opencl_driver_version>\n",
        tag, name, vendor, vendor_id, available ? 1 : 0, half_fp_config, single_fp_config,
        double_fp_config, endian_little ? 1 : 0, execution_capabilities, extensions,
        global_mem_size, local_mem_size, max_clock_frequency, max_compute_units,
        opencl_platform_version, opencl_device_version, opencl_driver_version);
    // These fields concern one device instance in use, so the CPU record, which passes false, goes
    // without them.
    if (include_usage) {
        out.printf(
            "      <is_used>%d</is_used>\n"
            "      <device_num>%d</device_num>\n"
            "      <peak_flops>%f</peak_flops>\n"
            "      <opencl_available_ram>%f</opencl_available_ram>\n"
            "      <opencl_device_index>%d</opencl_device_index>\n",
            is_used, device_num, peak_flops, opencl_available_ram, opencl_device_index);
    }
    out.printf("   </%s>\n", tag);
}

// kind is the label put before the device number. The line is built in two steps so that the three
// usage states share the same device text, and each step truncates rather than overruns.
void OPENCL_DEVICE_PROP::description(char* buf, int buflen, const char* kind) const {
    if (!buf || buflen <= 0) return;
    char dev_version[64];
    without_trailing_space(opencl_device_version, dev_version, sizeof(dev_version));
    char s1[1024];
    // Memory is held in bytes and speed in operations per second: 8589934592 bytes prints as
    // 8192MB and 5e10 as 50 GFLOPS.
    snprintf(s1, sizeof(s1),
             "%s (driver version %s, device version %s, %.0fMB, %.0fMB available, %.0f GFLOPS peak)",
             name, opencl_driver_version, dev_version, global_mem_size / MEGA,
             opencl_available_ram / MEGA, peak_flops / 1e9);
    // is_used has three states: 2 is a device in use, another nonzero value one that is not used,
    // and 0 one ignored by the configuration. The test for 2 must come first, as the next branch
    // accepts every nonzero value.
    if (is_used == 2) {
        snprintf(buf, buflen, "OpenCL: %s %d: %s", kind, device_num, s1);
    } else if (is_used) {
        snprintf(buf, buflen, "OpenCL: %s %d (not used): %s", kind, device_num, s1);
    } else {
        snprintf(buf, buflen, "OpenCL: %s %d (ignored by config): %s", kind, device_num, s1);
    }
}

// ---- OPENCL_CPU_PROP

void OPENCL_CPU_PROP::clear() {
    // Ending the text at its first byte is enough to make it empty, which is also what parse tests
    // for.
    platform_vendor[0] = 0;
    opencl_device.clear();
}

// The object is not cleared first, so call clear() before reusing one. Otherwise an earlier vendor
// or device field would stand in for one the new record lacks.
int OPENCL_CPU_PROP::parse(XML_PARSER& xp) {
    while (!xp.next_tag()) {
        if (!xp.current_is_tag) continue;
        if (xp.match_tag("/opencl_cpu_prop")) {
            // A record is accepted only if a vendor is known by its end; the device block itself
            // may be absent.
            return platform_vendor[0] ? 0 : ERR_XML_PARSE;
        }
        if (xp.parse_str("platform_vendor", platform_vendor, sizeof(platform_vendor))) continue;
        if (xp.match_tag("opencl_cpu_info")) {
            // A failure here means the input ended inside the nested block, so there is nothing
            // left for this loop to read.
            int retval = opencl_device.parse(xp, "/opencl_cpu_info");
            if (retval) return retval;
            continue;
        }
    }
    return ERR_XML_PARSE;
}

void OPENCL_CPU_PROP::write_xml(MIOFILE& out) const {
    out.printf(
        "<opencl_cpu_prop>\n"
        "   <platform_vendor>%s</platform_vendor>\n",
        platform_vendor);
    opencl_device.write_xml(out, "opencl_cpu_info", false);
    out.printf("</opencl_cpu_prop>\n");
}

void OPENCL_CPU_PROP::description(char* buf, int buflen) const {
    if (!buf || buflen <= 0) return;
    char dev_version[64];
    without_trailing_space(opencl_device.opencl_device_version, dev_version, sizeof(dev_version));
    snprintf(buf, buflen,
             "OpenCL CPU: %s (OpenCL driver vendor: %s, driver version %s, device version %s)",
             opencl_device.name, platform_vendor, opencl_device.opencl_driver_version,
             dev_version);
}

// ---- COPROC

void COPROC::clear() {
    *this = COPROC();
}

int COPROC::parse(XML_PARSER& xp) {
    clear();
    // Without a device_nums element, instance i stands for device i.
    for (int i = 0; i < MAX_COPROC_INSTANCES; i++) device_nums[i] = i;
    char buf[1024];
    while (!xp.next_tag()) {
        if (!xp.current_is_tag) continue;
        // type is the one required element, because it is what tells one coprocessor from another.
        if (xp.match_tag("/coproc")) return type[0] ? 0 : ERR_XML_PARSE;
        if (xp.parse_str("type", type, sizeof(type))) continue;
        if (xp.parse_int("count", count)) continue;
        if (xp.parse_double("peak_flops", peak_flops)) continue;
        if (xp.parse_str("device_nums", buf, sizeof(buf))) {
            const char* p = buf;
            // Numbers replace the defaults from the front, and the first text that is not a number
            // ends the list. "2 0" makes instance 0 device 2 and instance 1 device 0, while
            // instance 2 and later keep their own index. Numbers beyond the array's size are
            // ignored.
            for (int i = 0; i < MAX_COPROC_INSTANCES; i++) {
                char* end;
                long v = strtol(p, &end, 10);
                if (end == p) break;
                device_nums[i] = (int)v;
                p = end;
            }
            continue;
        }
    }
    return ERR_XML_PARSE;
}

// Writes less than parse accepts: peak_flops and device_nums do not survive a write and a new
// read.
void COPROC::write_xml(MIOFILE& out) const {
    out.printf(
        "<coproc>\n"
        "   <type>%s</type>\n"
        "   <count>%d</count>\n"
        "</coproc>\n",
        type, count);
}

// Writes the bare fields with no element around them, so the caller must already be inside one.
void COPROC::write_request(MIOFILE& out) const {
    out.printf(
        "   <req_secs>%f</req_secs>\n"
        "   <req_instances>%f</req_instances>\n"
        "   <estimated_delay>%f</estimated_delay>\n",
        req_secs, req_instances, estimated_delay);
}

// Reads the same element name as COPROC::parse, but count is a double here, so a need of half a
// device, 0.5, is kept. Both fields are reset first, and a record without a type fails.
int COPROC_REQ::parse(XML_PARSER& xp) {
    type[0] = 0;
    count = 0;
    while (!xp.next_tag()) {
        if (!xp.current_is_tag) continue;
        if (xp.match_tag("/coproc")) return type[0] ? 0 : ERR_XML_PARSE;
        if (xp.parse_str("type", type, sizeof(type))) continue;
        if (xp.parse_double("count", count)) continue;
    }
    return ERR_XML_PARSE;
}

// ---- COPROC_NVIDIA

COPROC_NVIDIA::COPROC_NVIDIA() {
    // The type string is the key by which COPROCS::add tells entries apart, so it must be set even
    // on a record that was never parsed.
    copy_text(type, sizeof(type), GPU_TYPE_NVIDIA);
    estimated_delay = -1;
}

// Assigning a newly constructed object runs the constructor's settings again, so type and
// estimated_delay return to their vendor values while the nested OpenCL and PCI data are reset.
void COPROC_NVIDIA::clear() {
    *this = COPROC_NVIDIA();
}

// Starts from a cleared record, so the zero tests at the closing tag can tell whether a figure was
// supplied. Unknown tags are skipped. An error return leaves the fields read so far in place, and
// COPROCS::parse clears them.
int COPROC_NVIDIA::parse(XML_PARSER& xp) {
    clear();
    char buf[256];
    int npci = 0;
    while (!xp.next_tag()) {
        if (!xp.current_is_tag) continue;
        if (xp.match_tag("/coproc_cuda")) {
            // Only a missing or zero speed is worked out here; a value sent in the record is kept.
            // The same goes for free memory, which falls back to the card's total.
            if (!peak_flops) set_peak_flops();
            if (!available_ram) available_ram = totalGlobalMem;
            return 0;
        }
        // Returns to the loop as soon as a shared element matches, so the tests below see just the
        // tags peculiar to this vendor.
        if (parse_common(xp, *this, "have_cuda", &have_cuda)) continue;
        if (xp.parse_int("cudaVersion", cudaVersion)) continue;
        if (xp.parse_int("drvVersion", drvVersion)) continue;
        if (xp.parse_str("name", name, sizeof(name))) continue;
        if (xp.parse_double("totalGlobalMem", totalGlobalMem)) continue;
        if (xp.parse_double("sharedMemPerBlock", sharedMemPerBlock)) continue;
        if (xp.parse_int("regsPerBlock", regsPerBlock)) continue;
        if (xp.parse_int("warpSize", warpSize)) continue;
        if (xp.parse_double("memPitch", memPitch)) continue;
        if (xp.parse_int("maxThreadsPerBlock", maxThreadsPerBlock)) continue;
        if (xp.parse_str("maxThreadsDim", buf, sizeof(buf))) {
            parse_three(buf, maxThreadsDim);
            continue;
        }
        if (xp.parse_str("maxGridSize", buf, sizeof(buf))) {
            parse_three(buf, maxGridSize);
            continue;
        }
        if (xp.parse_int("clockRate", clockRate)) continue;
        if (xp.parse_double("totalConstMem", totalConstMem)) continue;
        if (xp.parse_int("major", major)) continue;
        if (xp.parse_int("minor", minor)) continue;
        if (xp.parse_double("textureAlignment", textureAlignment)) continue;
        if (xp.parse_int("deviceOverlap", deviceOverlap)) continue;
        if (xp.parse_int("multiProcessorCount", multiProcessorCount)) continue;
        if (xp.match_tag("pci_info")) {
            PCI_INFO pci;
            // The result is not checked: a block cut short means the input ended, and the loop's
            // next read deals with that.
            pci.parse(xp);
            // Blocks are stored in document order. One past the array's end has still been parsed,
            // so its tags are consumed, but it is then dropped.
            if (npci < MAX_COPROC_INSTANCES) pci_list[npci++] = pci;
            continue;
        }
        if (xp.match_tag("coproc_opencl")) {
            int retval = opencl_device.parse(xp, "/coproc_opencl");
            if (retval) return retval;
            continue;
        }
    }
    return ERR_XML_PARSE;
}

// Estimates speed from the CUDA figures when a clock rate is known, otherwise from the OpenCL
// ones. For major 2, minor 1, a clockRate of 1400000 and 7 processors, p is 1400000 * 7 * 48 * 2 =
// 940800000, and times 1000 that is 9.408e11, about 941 GFLOPS.
void COPROC_NVIDIA::set_peak_flops() {
    double x = 0;
    if (clockRate) {
        uint32_t cores_per_proc, flops_per_clock;
        // Cores per processor and operations per clock depend on the compute capability. Major 2
        // is split further by minor, and the default also takes a major of 0, as when the element
        // was absent.
        switch (major) {
        case 1: cores_per_proc = 8; flops_per_clock = 3; break;
        case 2: cores_per_proc = minor == 0 ? 32 : 48; flops_per_clock = 2; break;
        case 3: cores_per_proc = 192; flops_per_clock = 2; break;
        default: cores_per_proc = 128; flops_per_clock = 2; break;
        }
        // clockRate is in kHz.
        uint32_t p = (uint32_t)clockRate * (uint32_t)multiProcessorCount * cores_per_proc *
                     flops_per_clock;
        x = p * 1000.0;
    } else if (opencl_device.max_compute_units) {
        // The OpenCL clock is in MHz, hence the factor 1e6. Ten units at 1000 MHz give 160000, or
        // 1.6e11.
        uint32_t p = opencl_device.max_compute_units * opencl_device.max_clock_frequency * 16u;
        x = p * 1e6;
    }
    // With neither source usable x is still 0, so the fallback of 50 GFLOPS applies and peak_flops
    // ends up above 0.
    peak_flops = or_fallback(x, 5e10);
}

// Serves two kinds of output: with include_request the request fields are written and the PCI
// blocks are left out, without it the reverse. The element names match those in parse, so the
// device description can be read back.
void COPROC_NVIDIA::write_xml(MIOFILE& out, bool include_request) const {
    out.printf("<coproc_cuda>\n");
    write_common(out, *this, name);
    out.printf("   <have_cuda>%d</have_cuda>\n", have_cuda ? 1 : 0);
    out.printf("   <have_opencl>%d</have_opencl>\n", have_opencl ? 1 : 0);
    write_request_fields(out, *this, include_request);
    out.printf(
        "   <peak_flops>%f</peak_flops>\n"
        "   <cudaVersion>%d</cudaVersion>\n"
        "   <drvVersion>%d</drvVersion>\n"
        "   <totalGlobalMem>%f</totalGlobalMem>\n"
        "   <sharedMemPerBlock>%f</sharedMemPerBlock>\n"
        "   <regsPerBlock>%d</regsPerBlock>\n"
        "   <warpSize>%d</warpSize>\n"
        "   <memPitch>%f</memPitch>\n"
        "   <maxThreadsPerBlock>%d</maxThreadsPerBlock>\n"
        "   <maxThreadsDim>%d %d %d</maxThreadsDim>\n"
        "   <maxGridSize>%d %d %d</maxGridSize>\n"
        "   <clockRate>%d</clockRate>\n"
        "   <totalConstMem>%f</totalConstMem>\n"
        "   <major>%d</major>\n"
        "   <minor>%d</minor>\n"
        "   <textureAlignment>%f</textureAlignment>\n"
        "   <deviceOverlap>%d</deviceOverlap>\n"
        "   <multiProcessorCount>%d</multiProcessorCount>\n",
        peak_flops, cudaVersion, drvVersion, totalGlobalMem, sharedMemPerBlock, regsPerBlock,
        warpSize, memPitch, maxThreadsPerBlock, maxThreadsDim[0], maxThreadsDim[1],
        maxThreadsDim[2], maxGridSize[0], maxGridSize[1], maxGridSize[2], clockRate,
        totalConstMem, major, minor, textureAlignment, deviceOverlap, multiProcessorCount);
    // have_opencl decides, not whether OpenCL data was read: a record with the block but without
    // the flag is written without it.
    if (have_opencl) opencl_device.write_xml(out, "coproc_opencl");
    if (!include_request) {
        // pci_list holds at most MAX_COPROC_INSTANCES entries whatever count says.
        int n = count < MAX_COPROC_INSTANCES ? count : MAX_COPROC_INSTANCES;
        // A count of 0 or less writes no block at all.
        for (int i = 0; i < n; i++) pci_list[i].write(out);
    }
    out.printf("</coproc_cuda>\n");
}

void COPROC_NVIDIA::description(char* buf, int buflen) const {
    if (!buf || buflen <= 0) return;
    char vers[256], cuda_vers[256];
    if (drvVersion) {
        // The driver version packs three parts into one int, with the low two taking 8 bits each:
        // 66051, which is 0x010203, prints as 1.2.3.
        snprintf(vers, sizeof(vers), "%d.%d.%d", drvVersion >> 16, (drvVersion >> 8) & 0xff,
                 drvVersion & 0xff);
    } else {
        copy_text(vers, sizeof(vers), "unknown");
    }
    if (cudaVersion) {
        // Thousands are the major version and tens the minor, and the last digit is dropped: 11020
        // prints as 11.2.
        snprintf(cuda_vers, sizeof(cuda_vers), "%d.%d", cudaVersion / 1000,
                 (cudaVersion % 1000) / 10);
    } else {
        copy_text(cuda_vers, sizeof(cuda_vers), "unknown");
    }
    snprintf(buf, buflen,
             "%s (driver version %s, CUDA version %s, compute capability %d.%d, %.0fMB, "
             "%.0fMB available, %.0f GFLOPS peak)",
             name, vers, cuda_vers, major, minor, totalGlobalMem / MEGA, available_ram / MEGA,
             peak_flops / 1e9);
}

// ---- COPROC_ATI

COPROC_ATI::COPROC_ATI() {
    // As in the other vendor records, this key and the starting delay are set on construction, so
    // they hold before any parse.
    copy_text(type, sizeof(type), GPU_TYPE_ATI);
    estimated_delay = -1;
}

// Goes through the constructor, so a cleared record is still marked as this vendor's.
void COPROC_ATI::clear() {
    *this = COPROC_ATI();
}

int COPROC_ATI::parse(XML_PARSER& xp) {
    clear();
    int n;
    while (!xp.next_tag()) {
        if (!xp.current_is_tag) continue;
        if (xp.match_tag("/coproc_ati")) {
            int major, minor, release;
            // Packs the dotted version into one number whose order follows the version's:
            // "1.4.1734" gives 10000000 + 40000 + 1734 = 10041734. Unless all three parts can be
            // read, the number keeps its cleared value. This is done at the end because CALVersion
            // may come anywhere in the record.
            if (sscanf(CALVersion, "%d.%d.%d", &major, &minor, &release) == 3) {
                cal_version_number =
                    (int)((long long)major * 10000000 + (long long)minor * 10000 + release);
            }
            if (!peak_flops) set_peak_flops();
            // localRAM is in megabytes and available_ram in bytes: 1024 becomes 1073741824.
            if (!available_ram) available_ram = localRAM * MEGA;
            return 0;
        }
        if (parse_common(xp, *this, "have_cal", &have_cal)) continue;
        if (xp.parse_str("name", name, sizeof(name))) continue;
        if (xp.parse_str("CALVersion", CALVersion, sizeof(CALVersion))) continue;
        if (xp.parse_bool("atirt_detected", atirt_detected)) continue;
        if (xp.parse_bool("amdrt_detected", amdrt_detected)) continue;
        if (xp.parse_int("target", target)) continue;
        if (xp.parse_int("localRAM", localRAM)) continue;
        if (xp.parse_int("uncachedRemoteRAM", uncachedRemoteRAM)) continue;
        if (xp.parse_int("cachedRemoteRAM", cachedRemoteRAM)) continue;
        if (xp.parse_int("engineClock", engineClock)) continue;
        if (xp.parse_int("memoryClock", memoryClock)) continue;
        if (xp.parse_int("wavefrontSize", wavefrontSize)) continue;
        if (xp.parse_int("numberOfSIMD", numberOfSIMD)) continue;
        // Read as a number through n, so any nonzero value counts as true.
        if (xp.parse_int("doublePrecision", n)) {
            doublePrecision = n != 0;
            continue;
        }
        if (xp.parse_int("pitch_alignment", pitch_alignment)) continue;
        if (xp.parse_int("surface_alignment", surface_alignment)) continue;
        if (xp.parse_int("maxResource1DWidth", maxResource1DWidth)) continue;
        if (xp.parse_int("maxResource2DWidth", maxResource2DWidth)) continue;
        if (xp.parse_int("maxResource2DHeight", maxResource2DHeight)) continue;
        if (xp.match_tag("coproc_opencl")) {
            int retval = opencl_device.parse(xp, "/coproc_opencl");
            if (retval) return retval;
            continue;
        }
    }
    return ERR_XML_PARSE;
}

// Works from the CAL figures if the SIMD count is known: 10 units with a wavefront of 64 at 800
// MHz give 10 * 64 * 800 * 5 = 2560000, or 2.56e12.
void COPROC_ATI::set_peak_flops() {
    double x = 0;
    if (numberOfSIMD) {
        uint32_t p = (uint32_t)numberOfSIMD * (uint32_t)wavefrontSize * (uint32_t)engineClock * 5u;
        x = p * 1e6;
    } else {
        // From OpenCL figures each compute unit counts as 80 operations per clock, so 10 units at
        // 800 MHz give 6.4e11. If these are 0 too, the fallback below takes over.
        uint32_t p = opencl_device.max_compute_units * opencl_device.max_clock_frequency * 80u;
        x = p * 1e6;
    }
    peak_flops = or_fallback(x, 5e10);
}

// Follows the same order as the NVIDIA writer, common part, flags, request fields, then device
// details, but has no PCI blocks to write.
void COPROC_ATI::write_xml(MIOFILE& out, bool include_request) const {
    out.printf("<coproc_ati>\n");
    write_common(out, *this, name);
    out.printf("   <have_cal>%d</have_cal>\n", have_cal ? 1 : 0);
    out.printf("   <have_opencl>%d</have_opencl>\n", have_opencl ? 1 : 0);
    write_request_fields(out, *this, include_request);
    out.printf(
        "   <peak_flops>%f</peak_flops>\n"
        "   <CALVersion>%s</CALVersion>\n"
        "   <target>%d</target>\n"
        "   <localRAM>%d</localRAM>\n"
        "   <uncachedRemoteRAM>%d</uncachedRemoteRAM>\n"
        "   <cachedRemoteRAM>%d</cachedRemoteRAM>\n"
        "   <engineClock>%u</engineClock>\n"
        "   <memoryClock>%d</memoryClock>\n"
        "   <wavefrontSize>%d</wavefrontSize>\n"
        "   <numberOfSIMD>%d</numberOfSIMD>\n"
        "   <doublePrecision>%d</doublePrecision>\n"
        "   <pitch_alignment>%d</pitch_alignment>\n"
        "   <surface_alignment>%d</surface_alignment>\n"
        "   <maxResource1DWidth>%d</maxResource1DWidth>\n"
        "   <maxResource2DWidth>%d</maxResource2DWidth>\n"
        "   <maxResource2DHeight>%d</maxResource2DHeight>\n",
        peak_flops, CALVersion, target, localRAM, uncachedRemoteRAM, cachedRemoteRAM,
        (unsigned)engineClock, memoryClock, wavefrontSize, numberOfSIMD, doublePrecision ? 1 : 0,
        pitch_alignment, surface_alignment, maxResource1DWidth, maxResource2DWidth,
        maxResource2DHeight);
    // The two runtime flags are written as empty elements, and only when set. Their absence is
    // what stands for false.
    if (atirt_detected) out.printf("    <atirt_detected/>\n");
    if (amdrt_detected) out.printf("    <amdrt_detected/>\n");
    if (have_opencl) opencl_device.write_xml(out, "coproc_opencl");
    out.printf("</coproc_ati>\n");
}

// localRAM is printed as it is, being in megabytes already, while available_ram is in bytes and
// has to be divided.
void COPROC_ATI::description(char* buf, int buflen) const {
    if (!buf || buflen <= 0) return;
    snprintf(buf, buflen, "%s (CAL version %s, %dMB, %.0fMB available, %.0f GFLOPS peak)", name,
             CALVersion, localRAM, available_ram / MEGA, peak_flops / 1e9);
}

// ---- COPROC_INTEL

COPROC_INTEL::COPROC_INTEL() {
    copy_text(type, sizeof(type), GPU_TYPE_INTEL);
    estimated_delay = -1;
}

void COPROC_INTEL::clear() {
    *this = COPROC_INTEL();
}

// This record has few fields of its own, so speed and memory not given directly are taken from the
// nested OpenCL block.
int COPROC_INTEL::parse(XML_PARSER& xp) {
    clear();
    while (!xp.next_tag()) {
        if (!xp.current_is_tag) continue;
        if (xp.match_tag("/coproc_intel_gpu")) {
            if (!peak_flops) set_peak_flops();
            // Read only now because the nested block may follow the common elements. If there was
            // none, the cleared size is used.
            if (!available_ram) available_ram = (double)opencl_device.global_mem_size;
            return 0;
        }
        // No vendor runtime flag exists for this record, so both flag arguments are null and
        // parse_common skips that test.
        if (parse_common(xp, *this, nullptr, nullptr)) continue;
        if (xp.parse_str("name", name, sizeof(name))) continue;
        if (xp.parse_str("version", version, sizeof(version))) continue;
        if (xp.match_tag("coproc_opencl")) {
            int retval = opencl_device.parse(xp, "/coproc_opencl");
            if (retval) return retval;
            continue;
        }
    }
    return ERR_XML_PARSE;
}

// OpenCL is the only source here, at 8 operations per unit and clock: 24 units at 1100 MHz give
// 211200, or 2.112e11. With no units or no clock the product is 0 and 45 GFLOPS is used.
void COPROC_INTEL::set_peak_flops() {
    uint32_t p = opencl_device.max_compute_units * opencl_device.max_clock_frequency * 8u;
    peak_flops = or_fallback(p * 1e6, 4.5e10);
}

void COPROC_INTEL::write_xml(MIOFILE& out, bool include_request) const {
    out.printf("<coproc_intel_gpu>\n");
    write_common(out, *this, name);
    out.printf("   <have_opencl>%d</have_opencl>\n", have_opencl ? 1 : 0);
    write_request_fields(out, *this, include_request);
    out.printf(
        "   <peak_flops>%f</peak_flops>\n"
        "   <version>%s</version>\n",
        peak_flops, version);
    // The nested block carries the figures the estimates rest on, so leaving it out loses them for
    // a later reader.
    if (have_opencl) opencl_device.write_xml(out, "coproc_opencl");
    out.printf("</coproc_intel_gpu>\n");
}

// ---- COPROCS

void COPROCS::clear() {
    for (COPROC& e : entries) e.clear();
    nvidia.clear();
    ati.clear();
    intel_gpu.clear();
    // This has to follow the loop above, which blanks the type of every entry. Setting the count
    // to 1 keeps slot 0 for the CPU, so coprocessors start at index 1.
    copy_text(entries[0].type, sizeof(entries[0].type), "CPU");
    entry_count = 1;
}

// Appends a copy, so later changes to c do not reach the table. Room is checked before duplicates:
// a type already present gets ERR_BUFFER_OVERFLOW when the table is full and ERR_DUPLICATE_TYPE
// otherwise. Either way the table is left unchanged.
int COPROCS::add(COPROC& c) {
    if (entry_count >= MAX_RSC) return ERR_BUFFER_OVERFLOW;
    // Starts at 1, so the CPU slot takes no part in the comparison.
    for (int i = 1; i < entry_count; i++) {
        if (!strcmp(c.type, entries[i].type)) return ERR_DUPLICATE_TYPE;
    }
    entries[entry_count++] = c;
    return 0;
}

// Sends each vendor element to its own record, which parses it and stays as the full copy. Any
// other tag is passed over, and an empty list is a success with just the CPU entry.
int COPROCS::parse(XML_PARSER& xp) {
    clear();
    while (!xp.next_tag()) {
        if (!xp.current_is_tag) continue;
        if (xp.match_tag("/coprocs")) return 0;
        COPROC* found = nullptr;
        if (xp.match_tag("coproc_cuda")) {
            // A record that failed may be half filled, so it is cleared. Its count then no longer
            // makes write_xml or summary_string treat it as present.
            if (nvidia.parse(xp)) {
                nvidia.clear();
            } else {
                found = &nvidia;
            }
        } else if (xp.match_tag("coproc_ati")) {
            if (ati.parse(xp)) {
                ati.clear();
            } else {
                found = &ati;
            }
        } else if (xp.match_tag("coproc_intel_gpu")) {
            if (intel_gpu.parse(xp)) {
                intel_gpu.clear();
            } else {
                found = &intel_gpu;
            }
        }
        // Only the common COPROC part is copied; details such as clock rates stay in the vendor
        // record. Entries therefore follow document order, and records beyond the table's size are
        // not listed here though the vendor member still holds them.
        if (found && entry_count < MAX_RSC) entries[entry_count++] = *found;
    }
    return ERR_XML_PARSE;
}

// Vendors come out in a fixed order, whatever order they were read in, and one with a count of 0
// is left out.
void COPROCS::write_xml(MIOFILE& out, bool include_request) const {
    out.printf("    <coprocs>\n");
    if (nvidia.count > 0) nvidia.write_xml(out, include_request);
    if (ati.count > 0) ati.write_xml(out, include_request);
    if (intel_gpu.count > 0) intel_gpu.write_xml(out, include_request);
    out.printf("    </coprocs>\n");
}

// Joins one bracketed group per vendor present: type, name, count, memory in MB, driver or library
// version, and OpenCL version. One card might give [CUDA|name|1|8192MB|66051|300]. With no
// coprocessors the result is an empty string.
void COPROCS::summary_string(char* buf, int len) const {
    if (!buf || len <= 0) return;
    std::string s;
    char item[1024];
    if (nvidia.count > 0) {
        snprintf(item, sizeof(item), "[CUDA|%s|%d|%dMB|%d|%d]", nvidia.name, nvidia.count,
                 to_int(nvidia.totalGlobalMem / MEGA), nvidia.drvVersion,
                 nvidia.opencl_device.device_version_int);
        s += item;
    }
    if (ati.count > 0) {
        snprintf(item, sizeof(item), "[CAL|%s|%d|%dMB|%s|%d]", ati.name, ati.count, ati.localRAM,
                 ati.CALVersion, ati.opencl_device.device_version_int);
        s += item;
    }
    if (intel_gpu.count > 0) {
        snprintf(item, sizeof(item), "[INTEL|%s|%d|%dMB|%s|%d]", intel_gpu.name, intel_gpu.count,
                 to_int(intel_gpu.opencl_device.global_mem_size / MEGA), intel_gpu.version,
                 intel_gpu.opencl_device.device_version_int);
        s += item;
    }
    // The groups are joined at full length first and cut to the caller's buffer only here, so a
    // short buffer may end in the middle of a group.
    copy_text(buf, len, s.c_str());
}

// ---- names

const char* proc_type_name_xml(int pt) {
    // These are the names used in data, and coproc_type_name_to_num turns the three GPU names back
    // into the same numbers. Changing one here means changing it there too.
    switch (pt) {
    case PROC_TYPE_CPU: return "CPU";
    case PROC_TYPE_NVIDIA_GPU: return "NVIDIA";
    case PROC_TYPE_AMD_GPU: return "ATI";
    case PROC_TYPE_INTEL_GPU: return "intel_gpu";
    }
    return "unknown";
}

const char* proc_type_name(int pt) {
    // These names are for display. The GPU ones are not accepted by coproc_type_name_to_num, so
    // they must not be used where a name will be read back.
    switch (pt) {
    case PROC_TYPE_CPU: return "CPU";
    case PROC_TYPE_NVIDIA_GPU: return "NVIDIA GPU";
    case PROC_TYPE_AMD_GPU: return "AMD/ATI GPU";
    case PROC_TYPE_INTEL_GPU: return "Intel GPU";
    }
    return "unknown";
}

// The comparison is exact and case-sensitive, with "CUDA" taken as a second name for NVIDIA. Null,
// "CPU" and unknown names all return 0, so a caller cannot tell them apart by the result.
int coproc_type_name_to_num(const char* name) {
    if (!name) return 0;
    if (!strcmp(name, "CUDA") || !strcmp(name, "NVIDIA")) return PROC_TYPE_NVIDIA_GPU;
    if (!strcmp(name, "ATI")) return PROC_TYPE_AMD_GPU;
    if (!strcmp(name, "intel_gpu")) return PROC_TYPE_INTEL_GPU;
    return 0;
}
