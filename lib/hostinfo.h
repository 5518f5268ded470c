// Description of the volunteer's computer as the client measured it (the
// <host_info> element of init_data.xml), and the small benchmark text form.
#ifndef LARKSPINDLE_HOSTINFO_H
#define LARKSPINDLE_HOSTINFO_H

#include <cstdio>

#include "coproc.h"

class MIOFILE;
class XML_PARSER;

struct HOST_INFO {
    int timezone;
    char domain_name[256];
    char ip_addr[256];
    char host_cpid[64];
    int p_ncpus;
    char p_vendor[256];
    char p_model[256];
    char p_features[1024];    // space-separated, lower case
    double p_fpops;
    double p_iops;
    double p_membw;
    double p_calculated;
    bool p_vm_extensions_disabled;
    double m_nbytes;
    double m_cache;
    double m_swap;
    double d_total;
    double d_free;
    char os_name[256];
    char os_version[256];
    char product_name[256];   // written only
    char mac_address[256];    // written only
    char virtualbox_version[256];
    COPROCS coprocs;
    int opencl_cpu_prop_count;
    OPENCL_CPU_PROP opencl_cpu_prop[4];

    HOST_INFO();
    // Everything but coprocs to zero and empty.
    void clear_host_info();
    // Reads the body of <host_info> (start tag already read). With
    // benchmarks_only, only the benchmark results, p_vm_extensions_disabled
    // and host_cpid are taken. Returns 0 or ERR_XML_PARSE.
    int parse(XML_PARSER& xp, bool benchmarks_only = false);
    int write(MIOFILE& out, bool include_net_info, bool include_coprocs);
    // The <cpu_benchmarks> text form; both always return 0.
    int parse_cpu_benchmarks(FILE* in);
    int write_cpu_benchmarks(FILE* out);
};

#endif
