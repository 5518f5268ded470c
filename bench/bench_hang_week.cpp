// What the heartbeat saves: a volunteer's simulated week with one hung
// guest, played second by second through the wrapper's own heartbeat rules
// (heartbeat_look, heartbeat_holds_checkpoint, the hang limit), against the
// same week today (no heartbeat), and the cost of one look per second.
//
// The week (7 days): the client runs 07:00-12:17 and 13:29-22:43 and the
// volunteer quits it twice a day (lunch, night; times that do not fall on
// the checkpoint cadence); each quit powers the VM off
// and the next start restores the last snapshot. Snapshots every 600 s of
// running time (the default minimum_checkpoint_interval; the client's
// checkpoint period is shorter). The guest writes its heartbeat every 60 s
// of its running time; heartbeat_interval is the default 600 s. The job
// needs more work than a week holds. One hang per week, at a random point
// of the guest's work within its first 90 running hours:
// - transient: a guest restored from a snapshot taken before the hang does
//   not hang again (a race, a lost interrupt);
// - recurring: the guest hangs every time its work reaches that point.
// A snapshot taken while the guest is hung keeps it hung: restored, it is
// hung at once. Today nothing notices a hang: the loop goes on taking
// snapshots of the hung guest, so after the next quit the restored guest is
// hung again, until the client's deadline. With the heartbeat the hang is
// found, the VM powered off, and the job is retried at the client's next
// start (a temporary exit; the model does not wait out its delay, which is
// idle time, not the volunteer's); the third hang from one checkpoint ends
// it (status 206).
//
// The cost of a hang is the volunteer's time the job held without keeping
// the work (time hung, work done again, and all of it when the job ends
// without a result: hung at the deadline, or ended by 206), less the same
// for a week without the hang (quits lose work too). Figures: the mean cost
// in hours with and without the heartbeat, the hours saved per hang, and
// how often the hang ended the job.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "job/heartbeat.h"

namespace {

const int DAY = 86400, WEEK = 7 * DAY;
const int CHECKPOINT_EVERY = 600;
const int BEAT_EVERY = 60;
const int HANG_WITHIN = 90 * 3600;

bool client_runs(int t) {
    int tod = t % DAY;
    return (tod >= 7 * 3600 && tod < 12 * 3600 + 17 * 60) || (tod >= 13 * 3600 + 29 * 60 && tod < 22 * 3600 + 43 * 60);
}

struct WeekResult {
    double wasted = 0;  // seconds held without keeping the work
    bool ended = false; // the hang ended the job (206)
};

// One week. hang_at < 0: no hang. recurring: the guest hangs each time its
// work reaches hang_at. heartbeat: the wrapper watches the guest's heartbeat.
WeekResult play_week(int hang_at, bool recurring, bool heartbeat) {
    // The guest: work done (seconds), hung or not; the last snapshot.
    int work = 0, ck_work = 0;
    bool hung = false, ck_hung = false;
    bool passed_hang = false;  // the transient hang happened (in the world, not in a snapshot)
    bool running = false, waiting = false, ended = false;
    int since_checkpoint = 0, since_beat = 0;
    double held = 0;
    HEARTBEAT_WATCH watch;
    HEARTBEAT_STAMP file;
    file.regular = file.present = true;
    std::string hang_checkpoint;
    int hangs = 0;
    int ck_id = 0;  // which snapshot the last one is
    for (int t = 0; t < WEEK && !ended; t++) {
        bool up = client_runs(t);
        if (!up) {
            if (running) {
                // A quit: the VM is powered off, the next start restores.
                running = false;
            }
            if (waiting) waiting = false;  // the restart comes at the next start
            continue;
        }
        if (waiting) continue;
        if (!running) {
            running = true;
            work = ck_work;
            hung = ck_hung;
            since_checkpoint = 0;
            watch = HEARTBEAT_WATCH();
            watch.arm_at_start = ck_work > 0;
        }
        held += 1;
        // The guest's second.
        if (!hung) {
            if (work == hang_at && (recurring || !passed_hang)) {
                hung = true;
                passed_hang = true;
            } else {
                work++;
                if (++since_beat >= BEAT_EVERY) {
                    since_beat = 0;
                    file.mtime_ns++;
                }
            }
        }
        // The wrapper's second.
        if (heartbeat && heartbeat_look(watch, file, t, true, HEARTBEAT_INTERVAL_DEFAULT)) {
            std::string ck = std::to_string(ck_id);
            hangs = ck == hang_checkpoint ? hangs + 1 : 1;
            hang_checkpoint = ck;
            running = false;
            if (hangs >= HANG_RESTARTS_MAX) ended = true;
            else waiting = true;
            continue;
        }
        if (++since_checkpoint >= CHECKPOINT_EVERY &&
            !(heartbeat && heartbeat_holds_checkpoint(watch, HEARTBEAT_INTERVAL_DEFAULT))) {
            since_checkpoint = 0;
            ck_work = work;
            ck_hung = hung;
            ck_id++;
            watch.beat_since_checkpoint = false;
        }
    }
    // The work kept: none when the job ends without a result (hung at the
    // deadline, or ended for its hangs); else what the last snapshot holds
    // and the running guest has done since.
    bool hung_at_deadline = running ? hung : ck_hung;
    double kept = ended || hung_at_deadline ? 0 : (running ? work : ck_work);
    return WeekResult{held - kept, ended};
}

struct Figures {
    double cost_without = 0, cost_with = 0, ended_with = 0, ended_without = 0;
};

Figures play_weeks(int weeks, bool recurring) {
    std::mt19937 rng(20260105);
    std::uniform_int_distribution<int> when(3600, HANG_WITHIN);
    double base_without = play_week(-1, false, false).wasted;
    double base_with = play_week(-1, false, true).wasted;
    Figures f;
    for (int i = 0; i < weeks; i++) {
        int at = when(rng);
        WeekResult without = play_week(at, recurring, false);
        WeekResult with = play_week(at, recurring, true);
        f.cost_without += (without.wasted - base_without) / 3600 / weeks;
        f.cost_with += (with.wasted - base_with) / 3600 / weeks;
        f.ended_with += with.ended ? 100.0 / weeks : 0;
    }
    return f;
}

void report(benchmark::State& state, bool recurring) {
    Figures f;
    for (auto _ : state) f = play_weeks((int)state.range(0), recurring);
    state.counters["cost_h_without"] = f.cost_without;
    state.counters["cost_h_with"] = f.cost_with;
    state.counters["hours_saved_per_hang"] = f.cost_without - f.cost_with;
    state.counters["ended_206_pct"] = f.ended_with;
    printf("%s hang, %d weeks: cost without heartbeat %.1f h, with %.1f h: %.1f volunteer hours saved per hang; "
           "the hang ended the job (206) in %.1f%% of the weeks\n",
           recurring ? "recurring" : "transient", (int)state.range(0), f.cost_without, f.cost_with,
           f.cost_without - f.cost_with, f.ended_with);
}

void BM_WeekWithATransientHang(benchmark::State& state) { report(state, false); }
void BM_WeekWithARecurringHang(benchmark::State& state) { report(state, true); }
BENCHMARK(BM_WeekWithATransientHang)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WeekWithARecurringHang)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond);

// The loop's cost of the heartbeat: one look a second at a real file.
void BM_HeartbeatLook(benchmark::State& state) {
    char tmpl[] = "/tmp/bench_heartbeat_XXXXXX";
    if (!mkdtemp(tmpl) || chdir(tmpl) != 0) abort();
    mkdir("shared", 0700);
    FILE* f = fopen("shared/hb", "w");
    if (!f) abort();
    fputs("1\n", f);
    fclose(f);
    HEARTBEAT_WATCH w;
    double now = 0;
    for (auto _ : state) {
        bool hung = heartbeat_look(w, heartbeat_stamp("shared/hb"), now += 1, true, 600);
        benchmark::DoNotOptimize(hung);
    }
    unlink("shared/hb");
    rmdir("shared");
    if (chdir("/") == 0) rmdir(tmpl);
}
BENCHMARK(BM_HeartbeatLook);

}  // namespace

BENCHMARK_MAIN();
