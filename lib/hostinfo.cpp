// Host description: reader and writer of <host_info>, and the benchmark text form.
#include "hostinfo.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "miofile.h"
#include "status_text.h"
#include "xml_parser.h"
#include "xml_util.h"

HOST_INFO::HOST_INFO() {
    // clear_host_info() resets only the number of OpenCL CPU entries and not their contents, so
    // the constructor clears the slots itself.
    for (auto& p : opencl_cpu_prop) p.clear();
    clear_host_info();
}

// Strings are emptied by their first byte alone; write() tests that same byte to decide whether
// the optional elements are printed.
void HOST_INFO::clear_host_info() {
    timezone = 0;
    domain_name[0] = 0;
    ip_addr[0] = 0;
    host_cpid[0] = 0;
    p_ncpus = 0;
    p_vendor[0] = 0;
    p_model[0] = 0;
    p_features[0] = 0;
    p_fpops = 0;
    p_iops = 0;
    p_membw = 0;
    p_calculated = 0;
    p_vm_extensions_disabled = false;
    m_nbytes = 0;
    m_cache = 0;
    m_swap = 0;
    d_total = 0;
    d_free = 0;
    os_name[0] = 0;
    os_version[0] = 0;
    product_name[0] = 0;
    mac_address[0] = 0;
    virtualbox_version[0] = 0;
    // With the count at zero, write() no longer reaches the old entries, and parse() clears a slot
    // before it fills it again.
    opencl_cpu_prop_count = 0;
}

// Offers each tag to the matchers in turn, and the one that takes it goes on to the next tag.
// Nothing is reset first: a field whose element is absent keeps its earlier value, and fields read
// before a failure stay changed.
int HOST_INFO::parse(XML_PARSER& xp, bool benchmarks_only) {
    while (!xp.next_tag()) {
        // Text between elements carries nothing.
        if (!xp.current_is_tag) continue;
        // The closing tag is the only way to success. Input that ends before it leaves the loop
        // and gives ERR_XML_PARSE.
        if (xp.match_tag("/host_info")) return 0;
        // The sign is dropped, so -2500 is stored as 2500. The next two fields are treated alike,
        // while p_calculated is kept as read.
        if (xp.parse_double("p_fpops", p_fpops)) {
            p_fpops = std::fabs(p_fpops);
            continue;
        }
        if (xp.parse_double("p_iops", p_iops)) {
            p_iops = std::fabs(p_iops);
            continue;
        }
        if (xp.parse_double("p_membw", p_membw)) {
            p_membw = std::fabs(p_membw);
            continue;
        }
        if (xp.parse_double("p_calculated", p_calculated)) continue;
        if (xp.parse_bool("p_vm_extensions_disabled", p_vm_extensions_disabled)) continue;
        if (xp.parse_str("host_cpid", host_cpid, sizeof(host_cpid))) continue;
        // Elements matched above this line are taken in both modes, those below only in a full
        // read. A new field has to go on the side that fits it.
        if (benchmarks_only) continue;

        if (xp.parse_int("timezone", timezone)) continue;
        if (xp.parse_str("domain_name", domain_name, sizeof(domain_name))) continue;
        if (xp.parse_str("ip_addr", ip_addr, sizeof(ip_addr))) continue;
        if (xp.parse_int("p_ncpus", p_ncpus)) continue;
        if (xp.parse_str("p_vendor", p_vendor, sizeof(p_vendor))) continue;
        if (xp.parse_str("p_model", p_model, sizeof(p_model))) continue;
        if (xp.parse_str("p_features", p_features, sizeof(p_features))) {
            // Lower-casing on input keeps the rule stated for this field, so "SSE2 AVX" is held as
            // "sse2 avx". The cast matters because tolower() is undefined for negative char values
            // other than EOF.
            for (char* p = p_features; *p; p++) {
                *p = (char)tolower((unsigned char)*p);
            }
            continue;
        }
        if (xp.parse_double("m_nbytes", m_nbytes)) continue;
        if (xp.parse_double("m_cache", m_cache)) continue;
        if (xp.parse_double("m_swap", m_swap)) continue;
        if (xp.parse_double("d_total", d_total)) continue;
        if (xp.parse_double("d_free", d_free)) continue;
        if (xp.parse_str("os_name", os_name, sizeof(os_name))) continue;
        if (xp.parse_str("os_version", os_version, sizeof(os_version))) continue;
        if (xp.parse_str("virtualbox_version", virtualbox_version, sizeof(virtualbox_version))) {
            continue;
        }
        if (xp.match_tag("coprocs")) {
            // A bad coprocessor list does not spoil the host description.
            coprocs.parse(xp);
            continue;
        }
        if (xp.match_tag("opencl_cpu_prop")) {
            // The count moves only after a successful parse, so a bad entry leaves its slot
            // cleared for the next one. Good, bad, good fills slots 0 and 1 and ends with a count
            // of 2.
            if (opencl_cpu_prop_count < 4) {
                OPENCL_CPU_PROP& p = opencl_cpu_prop[opencl_cpu_prop_count];
                p.clear();
                if (p.parse(xp) == 0) {
                    opencl_cpu_prop_count++;
                } else {
                    p.clear();
                }
            } else {
                // A fifth entry has no slot, so it is passed over and the array is never indexed
                // beyond 3.
                xp.skip_unexpected("opencl_cpu_prop", false, "HOST_INFO::parse");
            }
            continue;
        }
    }
    return ERR_XML_PARSE;
}

int HOST_INFO::write(MIOFILE& out, bool include_net_info, bool include_coprocs) {
    char vendor[256], model[256], os[256], osv[256], features[1024];
    // These strings can hold characters such as & or <, which would break the markup if printed
    // raw. They are escaped into local buffers, so the fields themselves stay unchanged.
    xml_escape(p_vendor, vendor, sizeof(vendor));
    xml_escape(p_model, model, sizeof(model));
    xml_escape(os_name, os, sizeof(os));
    xml_escape(os_version, osv, sizeof(osv));
    xml_escape(p_features, features, sizeof(features));

    out.printf("<host_info>\n    <timezone>%d</timezone>\n", timezone);
    if (include_net_info) {
        out.printf("    <domain_name>%s</domain_name>\n    <ip_addr>%s</ip_addr>\n",
                   domain_name, ip_addr);
    }
    // The arguments must stay in the order of the elements in the format. %f prints six decimals,
    // so 2500 is written as 2500.000000, and the bool goes out as 1 or 0.
    out.printf(
        "    <host_cpid>%s</host_cpid>\n"
        "    <p_ncpus>%d</p_ncpus>\n"
        "    <p_vendor>%s</p_vendor>\n"
        "    <p_model>%s</p_model>\n"
        "    <p_features>%s</p_features>\n"
        "    <p_fpops>%f</p_fpops>\n"
        "    <p_iops>%f</p_iops>\n"
        "    <p_membw>%f</p_membw>\n"
        "    <p_calculated>%f</p_calculated>\n"
        "    <p_vm_extensions_disabled>%d</p_vm_extensions_disabled>\n"
        "    <m_nbytes>%f</m_nbytes>\n"
        "    <m_cache>%f</m_cache>\n"
        "    <m_swap>%f</m_swap>\n"
        "    <d_total>%f</d_total>\n"
        "    <d_free>%f</d_free>\n"
        "    <os_name>%s</os_name>\n"
        "    <os_version>%s</os_version>\n",
        host_cpid, p_ncpus, vendor, model, features, p_fpops, p_iops, p_membw,
        p_calculated, p_vm_extensions_disabled ? 1 : 0, m_nbytes, m_cache, m_swap,
        d_total, d_free, os, osv);
    // The elements from here to virtualbox_version are left out when their string is empty,
    // instead of being written without content.
    if (product_name[0]) {
        char pn[256];
        xml_escape(product_name, pn, sizeof(pn));
        out.printf("    <product_name>%s</product_name>\n", pn);
    }
    if (mac_address[0]) {
        out.printf("    <mac_address>%s</mac_address>\n", mac_address);
    }
    if (virtualbox_version[0]) {
        char vv[256];
        xml_escape(virtualbox_version, vv, sizeof(vv));
        out.printf("    <virtualbox_version>%s</virtualbox_version>\n", vv);
    }
    if (include_coprocs) {
        coprocs.write_xml(out, false);
    }
    // The count is a public field, so the second condition keeps the loop inside the four slots
    // whatever value it holds.
    for (int i = 0; i < opencl_cpu_prop_count && i < 4; i++) {
        opencl_cpu_prop[i].write_xml(out);
    }
    out.printf("</host_info>\n");
    return 0;
}

// Takes the number right after `tag` in `line` if it is a usable one.
static void take_benchmark(const char* line, const char* tag, double& field) {
    const char* p = strstr(line, tag);
    if (!p) return;
    // The tag includes its angle brackets, so the number starts right behind it and strtod() stops
    // at the "<" of the closing tag.
    p += strlen(tag);
    char* end = nullptr;
    // strtod() sets errno on a range error but does not reset it on success, so an older error
    // would otherwise reject a good number. Words such as "inf" and "nan" convert without an
    // error, which is why the result is also tested for being finite.
    errno = 0;
    double v = strtod(p, &end);
    // A line without a number there is unusable, like one out of range.
    if (end == p || errno || !std::isfinite(v)) return;
    field = v;
}

// Works line by line and changes only the fields whose lines hold a usable number. A null or empty
// file therefore leaves the object as it was.
int HOST_INFO::parse_cpu_benchmarks(FILE* in) {
    char buf[256];
    if (!in) return 0;
    // The first line is the opening <cpu_benchmarks>.
    if (!fgets(buf, sizeof(buf), in)) return 0;
    while (fgets(buf, sizeof(buf), in)) {
        if (strstr(buf, "<cpu_benchmarks>")) continue;
        // The slash keeps this tag from matching the test above. If the closing tag is absent, the
        // end of the file stops the loop.
        if (strstr(buf, "</cpu_benchmarks>")) break;
        static const char* const tags[] = {"<p_fpops>", "<p_iops>", "<p_membw>",
                                           "<p_calculated>", "<m_cache>"};
        // Entry i here receives the value of tags[i], so the two arrays must keep the same order
        // and the same length as the loop bound.
        double* const fields[] = {&p_fpops, &p_iops, &p_membw, &p_calculated, &m_cache};
        for (int i = 0; i < 5; i++) {
            if (strstr(buf, tags[i])) {
                take_benchmark(buf, tags[i], *fields[i]);
                // One value is taken from a line, the one whose tag comes first in tags[].
                break;
            }
        }
    }
    return 0;
}

int HOST_INFO::write_cpu_benchmarks(FILE* out) {
    // Each element goes on its own line because parse_cpu_benchmarks() takes one value per line
    // and discards the first line as the opening tag.
    fprintf(out,
            "<cpu_benchmarks>\n"
            "    <p_fpops>%f</p_fpops>\n"
            "    <p_iops>%f</p_iops>\n"
            "    <p_membw>%f</p_membw>\n"
            "    <p_calculated>%f</p_calculated>\n"
            "    <m_cache>%f</m_cache>\n"
            "</cpu_benchmarks>\n",
            p_fpops, p_iops, p_membw, p_calculated, m_cache);
    return 0;
}
