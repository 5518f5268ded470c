// Descriptions of the host's coprocessors (GPUs and OpenCL devices) as the
// client reports them inside the host description, with their XML forms and
// the values derived while reading them.
#ifndef LARKSPINDLE_COPROC_H
#define LARKSPINDLE_COPROC_H

#include <cstdint>

class MIOFILE;
class XML_PARSER;

#define MAX_COPROC_INSTANCES 64
#define MAX_RSC 8

// Processor kinds, in the order of proc_type_name().
#define PROC_TYPE_CPU        0
#define PROC_TYPE_NVIDIA_GPU 1
#define PROC_TYPE_AMD_GPU    2
#define PROC_TYPE_INTEL_GPU  3
#define NPROC_TYPES          4

#define GPU_TYPE_NVIDIA "NVIDIA"
#define GPU_TYPE_ATI    "ATI"
#define GPU_TYPE_INTEL  "intel_gpu"

// Position of a device on the PCI bus.
struct PCI_INFO {
    int bus_id = 0;
    int device_id = 0;
    int domain_id = 0;

    void clear();
    int parse(XML_PARSER& xp);
    void write(MIOFILE& out) const;
};

// One OpenCL device.
struct OPENCL_DEVICE_PROP {
    void* device_handle = nullptr;  // not exchanged
    char name[256] = {};
    char vendor[256] = {};
    uint32_t vendor_id = 0;
    int available = 0;
    unsigned long long half_fp_config = 0;
    unsigned long long single_fp_config = 0;
    unsigned long long double_fp_config = 0;
    int endian_little = 0;
    unsigned long long execution_capabilities = 0;
    char extensions[1024] = {};
    unsigned long long global_mem_size = 0;
    unsigned long long local_mem_size = 0;
    uint32_t max_clock_frequency = 0;  // MHz
    uint32_t max_compute_units = 0;
    char opencl_platform_version[64] = {};
    char opencl_device_version[64] = {};
    int device_version_int = 0;      // derived: major*100 + minor
    int opencl_driver_revision = 0;  // derived
    char opencl_driver_version[32] = {};
    int device_num = 0;
    double peak_flops = 0;
    int is_used = 0;
    double opencl_available_ram = 0;
    int opencl_device_index = 0;

    void clear();
    // Reads until end_tag (written without angle brackets, e.g.
    // "/coproc_opencl"); 0, or ERR_XML_PARSE when input ends first.
    int parse(XML_PARSER& xp, const char* end_tag);
    void write_xml(MIOFILE& out, const char* tag, bool include_usage = false) const;
    // Fills device_version_int from "OpenCL %d.%d"; ERR_NOT_FOUND otherwise.
    int get_device_version_int();
    // Fills opencl_driver_revision from the number after the last '('.
    int get_opencl_driver_revision();
    void description(char* buf, int buflen, const char* kind) const;
};

// One OpenCL CPU platform.
struct OPENCL_CPU_PROP {
    char platform_vendor[256] = {};
    OPENCL_DEVICE_PROP opencl_device;

    void clear();
    int parse(XML_PARSER& xp);
    void write_xml(MIOFILE& out) const;
    void description(char* buf, int buflen) const;
};

// One kind of coprocessor: the common part of the vendor records.
struct COPROC {
    char type[256] = {};
    int count = 0;
    double peak_flops = 0;
    bool have_cuda = false;
    bool have_cal = false;
    bool have_opencl = false;
    double available_ram = 0;  // bytes
    double req_secs = 0;
    double req_instances = 0;
    double estimated_delay = 0;
    int device_nums[MAX_COPROC_INSTANCES] = {};
    PCI_INFO pci_list[MAX_COPROC_INSTANCES];
    OPENCL_DEVICE_PROP opencl_device;

    void clear();
    // A plain "coproc" element: type, count, peak_flops, device_nums.
    int parse(XML_PARSER& xp);
    void write_xml(MIOFILE& out) const;
    void write_request(MIOFILE& out) const;
};

// A request for coprocessors: a kind and a (possibly fractional) count.
struct COPROC_REQ {
    char type[256] = {};
    double count = 0;

    int parse(XML_PARSER& xp);
};

struct COPROC_NVIDIA : public COPROC {
    int cudaVersion = 0;
    int drvVersion = 0;
    char name[256] = {};
    double totalGlobalMem = 0;
    double sharedMemPerBlock = 0;
    int regsPerBlock = 0;
    int warpSize = 0;
    double memPitch = 0;
    int maxThreadsPerBlock = 0;
    int maxThreadsDim[3] = {};
    int maxGridSize[3] = {};
    int clockRate = 0;  // kHz
    double totalConstMem = 0;
    int major = 0;
    int minor = 0;
    double textureAlignment = 0;
    int deviceOverlap = 0;
    int multiProcessorCount = 0;

    COPROC_NVIDIA();
    void clear();
    int parse(XML_PARSER& xp);
    void write_xml(MIOFILE& out, bool include_request) const;
    void set_peak_flops();
    void description(char* buf, int buflen) const;
};

struct COPROC_ATI : public COPROC {
    char name[256] = {};
    char CALVersion[50] = {};
    int cal_version_number = 0;  // derived from CALVersion
    bool atirt_detected = false;
    bool amdrt_detected = false;
    int target = 0;
    int localRAM = 0;  // MB
    int uncachedRemoteRAM = 0;
    int cachedRemoteRAM = 0;
    int engineClock = 0;  // MHz
    int memoryClock = 0;
    int wavefrontSize = 0;
    int numberOfSIMD = 0;
    bool doublePrecision = false;
    int pitch_alignment = 0;
    int surface_alignment = 0;
    int maxResource1DWidth = 0;
    int maxResource2DWidth = 0;
    int maxResource2DHeight = 0;

    COPROC_ATI();
    void clear();
    int parse(XML_PARSER& xp);
    void write_xml(MIOFILE& out, bool include_request) const;
    void set_peak_flops();
    void description(char* buf, int buflen) const;
};

struct COPROC_INTEL : public COPROC {
    char name[256] = {};
    char version[50] = {};

    COPROC_INTEL();
    void clear();
    int parse(XML_PARSER& xp);
    void write_xml(MIOFILE& out, bool include_request) const;
    void set_peak_flops();
};

// All coprocessors of a host. Entry 0 is always the processor ("CPU").
struct COPROCS {
    int entry_count = 0;
    COPROC entries[MAX_RSC];
    COPROC_NVIDIA nvidia;
    COPROC_ATI ati;
    COPROC_INTEL intel_gpu;

    COPROCS() { clear(); }
    void clear();
    int parse(XML_PARSER& xp);
    void write_xml(MIOFILE& out, bool include_request) const;
    void summary_string(char* buf, int len) const;
    // 0, ERR_BUFFER_OVERFLOW when full, ERR_DUPLICATE_TYPE when an entry
    // after the first already has c's type.
    int add(COPROC& c);
};

const char* proc_type_name_xml(int pt);
const char* proc_type_name(int pt);
int coproc_type_name_to_num(const char* name);

#endif
