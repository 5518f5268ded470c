// Feeds arbitrary text to the coprocessor readers, then runs the writers and
// texts over whatever they produced.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "coproc.h"
#include "miofile.h"
#include "xml_parser.h"

// Three passes read the same text, each with its own reader and parser, so one pass's position
// does not affect the next.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    // Static so that the 1 MiB buffer is allocated once and not for each input; the writers get
    // its size as their limit.
    static std::vector<char> out(1 << 20);
    char buf[1024];
    {
        MIOFILE in;
        in.init_buf_read(text.c_str());
        XML_PARSER xp(&in);
        // Steps onto the first tag before parse() is called, so the readers start after the
        // opening element.
        xp.next_tag();
        COPROCS c;
        c.parse(xp);
        MIOFILE w;
        w.init_buf_write(out.data(), (int)out.size());
        c.write_xml(w, false);
        c.write_xml(w, true);
        c.summary_string(buf, sizeof(buf));
        c.nvidia.description(buf, sizeof(buf));
        c.ati.description(buf, sizeof(buf));
        c.nvidia.opencl_device.description(buf, sizeof(buf), "NVIDIA GPU");
    }
    {
        MIOFILE in;
        in.init_buf_read(text.c_str());
        XML_PARSER xp(&in);
        xp.next_tag();
        OPENCL_CPU_PROP p;
        p.parse(xp);
        p.description(buf, sizeof(buf));
        MIOFILE w;
        w.init_buf_write(out.data(), (int)out.size());
        p.write_xml(w);
    }
    {
        MIOFILE in;
        in.init_buf_read(text.c_str());
        XML_PARSER xp(&in);
        xp.next_tag();
        COPROC c;
        c.parse(xp);
        COPROC_REQ r;
        // Shares the parser with the COPROC above, so it reads on from wherever that one stopped.
        r.parse(xp);
    }
    return 0;
}
