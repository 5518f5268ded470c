// Throughput of the XML reader's record loop, MFILE formatting and MD5.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "md5.h"
#include "miofile.h"
#include "xml_parser.h"
#include "xml_util.h"

namespace {

// Each round adds an int, a double, a string with an entity, a comment and an unknown nested
// element. Round 1 gives 1, 0.500000 and "name &amp; value 1".
std::string make_record(int fields) {
    std::string s = "<?xml version=\"1.0\"?>\n<rec>\n";
    for (int i = 0; i < fields; i++) {
        s += "  <i>" + std::to_string(i) + "</i>\n";
        s += "  <d>" + std::to_string(i * 0.5) + "</d>\n";
        s += "  <s>name &amp; value " + std::to_string(i) + "</s>\n";
        s += "  <!-- comment -->\n  <u><v>1</v></u>\n";
    }
    return s + "</rec>\n";
}

void BM_RecordLoop(benchmark::State& state) {
    std::string doc = make_record((int)state.range(0));
    for (auto _ : state) {
        // Reading uses up the input, so each iteration needs a new reader and parser over the same
        // text.
        MIOFILE mf;
        mf.init_buf_read(doc.c_str());
        XML_PARSER xp(&mf);
        xp.parse_start("rec");
        int i = 0, n = 0;
        double d;
        char s[256];
        while (!xp.next_tag()) {
            // The closing tag does not end the loop; next_tag does, when the input runs out.
            if (!xp.current_is_tag || xp.match_tag("/rec")) continue;
            // The tests stop at the first match. Three elements per round are counted, so the
            // 10-round document ends with n at 30.
            if (xp.parse_int("i", i) || xp.parse_double("d", d) || xp.parse_str("s", s, sizeof(s))) {
                n++;
                continue;
            }
            // Only the unknown u elements get here, and their nested v has to be passed over with
            // them.
            xp.skip_unexpected(xp.current_tag, false, "bench");
        }
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)doc.size());
}
BENCHMARK(BM_RecordLoop)->Arg(10)->Arg(1000);

void BM_MfileSmallWrites(benchmark::State& state) {
    for (auto _ : state) {
        // A new object each time makes the buffer's growth from empty part of the cost.
        MFILE mf;
        for (int i = 0; i < state.range(0); i++) mf.printf("    <p_ncpus>%d</p_ncpus>\n", i);
        benchmark::DoNotOptimize(mf.data);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MfileSmallWrites)->Arg(100)->Arg(2000);

void BM_XmlEscape(benchmark::State& state) {
    std::string in(1000, 'a');
    // Puts a non-ASCII byte at 0, 7, 14 and so on up to 994, which is 143 of the 1000 bytes.
    for (size_t i = 0; i < in.size(); i += 7) in[i] = (char)0xE9;
    char out[8192];
    for (auto _ : state) {
        xml_escape(in.c_str(), out, sizeof(out));
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)in.size());
}
BENCHMARK(BM_XmlEscape);

void BM_Md5(benchmark::State& state) {
    std::string data((size_t)state.range(0), 'x');
    // Room for 32 hex digits and the terminator.
    char out[33];
    for (auto _ : state) {
        md5_block((const unsigned char*)data.data(), (int)data.size(), out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}
BENCHMARK(BM_Md5)->Arg(64)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
