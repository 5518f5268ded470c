// A small program the Windows tests start as a real process, one behaviour
// per first argument (see usage below). Its arguments come through the C
// runtime's own splitter (wmain), which is what the quoting is checked against.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app_ipc.h"
#include "platform_win.h"
#include "status_text.h"

static void print_hex_line(const std::string& s) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    printf("%s\n", out.c_str());
}

static int usage() {
    fprintf(stderr,
            "usage: win_helper echo-args ARG...      each ARG as hex UTF-8, one a line\n"
            "       win_helper print TEXT CODE       TEXT on stdout, \"err\" on stderr, exit CODE\n"
            "       win_helper sleep SECONDS\n"
            "       win_helper cwd FILE CODE         the current directory into FILE, exit CODE\n"
            "       win_helper spawn-sleeper PIDFILE SECONDS [MINE]  a child that sleeps, its id in PIDFILE; then\n"
            "                                         sleeps MINE seconds itself (default SECONDS)\n"
            "       win_helper flood MEGABYTES\n"
            "       win_helper env NAME\n"
            "       win_helper burn SECONDS         CPU in a child for SECONDS, then both sleep\n"
            "       win_helper lock PATH            exit 0 locked (then holds it 30 s), 3 held, 4 no file\n"
            "       win_helper shm PATH CHANNEL TEXT sends TEXT on app_status or trickle_up of the channel file\n"
            "       win_helper fork-exit CODE       the forking mode's child exits CODE (\"exception\": 0xC0000005);\n"
            "                                         the supervisor prints how it ended\n"
            "       win_helper fork-stop FILE       the child ticks into FILE; the supervisor stops, continues\n"
            "                                         and kills it, printing whether it ticked each time\n"
            "       win_helper end-request EVENT     end requests handled, then the console event EVENT\n"
            "                                         (c, break) sent to this process's group\n");
    return 2;
}

static std::string self_path() {
    wchar_t buf[32768];
    DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
    return win_utf8(std::wstring(buf, n));
}

static void burn(double seconds) {
    double until = platform_monotonic_seconds() + seconds;
    volatile unsigned long long x = 0;
    while (platform_monotonic_seconds() < until) {
        for (int i = 0; i < 100000; i++) x = x + (unsigned long long)i;
    }
}

int wmain(int argc, wchar_t** wargv) {
    if (argc < 2) return usage();
    std::string mode = win_utf8(wargv[1]);
    auto arg = [&](int i) { return i < argc ? win_utf8(wargv[i]) : std::string(); };
    // Bytes as written: the tests compare them exactly (text mode would turn
    // each line end into CR LF).
    _setmode(_fileno(stdout), _O_BINARY);
    setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    if (mode == "echo-args") {
        for (int i = 2; i < argc; i++) print_hex_line(arg(i));
        return 0;
    }
    if (mode == "print" && argc == 4) {
        fputs(arg(2).c_str(), stdout);
        fflush(stdout);
        fputs("err", stderr);
        fflush(stderr);
        return atoi(arg(3).c_str());
    }
    if (mode == "cwd" && argc == 4) {
        FILE* f = win_fopen(arg(2), "wb");
        if (!f) return 6;
        fprintf(f, "%s\n", win_getcwd().c_str());
        fclose(f);
        return atoi(arg(3).c_str());
    }
    if (mode == "sleep" && argc == 3) {
        Sleep((DWORD)(atof(arg(2).c_str()) * 1000));
        return 0;
    }
    if ((mode == "spawn-sleeper" || mode == "burn") && argc >= 3) {
        std::vector<std::string> child = {self_path(), mode == "burn" ? "burn-child" : "sleep",
                                          mode == "burn" ? arg(2) : arg(3)};
        std::wstring line = win_wide(win_command_line(child));
        STARTUPINFOW si;
        ZeroMemory(&si, sizeof(si));
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi;
        // Inherits this process's output, as a tool's helper would.
        if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return 5;
        if (mode == "spawn-sleeper") {
            FILE* f = win_fopen(arg(2), "w");
            if (!f) return 6;
            fprintf(f, "%lu\n", (unsigned long)pi.dwProcessId);
            fclose(f);
            printf("started %lu\n", (unsigned long)pi.dwProcessId);
            fflush(stdout);
            Sleep((DWORD)(atof((argc > 4 ? arg(4) : arg(3)).c_str()) * 1000));
        } else {
            printf("child %lu\n", (unsigned long)pi.dwProcessId);
            fflush(stdout);
            Sleep(30000);
        }
        return 0;
    }
    if (mode == "burn-child" && argc == 3) {
        burn(atof(arg(2).c_str()));
        Sleep(30000);
        return 0;
    }
    if (mode == "flood" && argc == 3) {
        static char block[65536];
        memset(block, 'x', sizeof(block));
        long long blocks = atoll(arg(2).c_str()) * 16;
        for (long long i = 0; i < blocks; i++) fwrite(block, 1, sizeof(block), stdout);
        return 0;
    }
    if (mode == "env" && argc == 3) {
        std::string v;
        if (!win_getenv(arg(2).c_str(), v)) return 1;
        printf("%s", v.c_str());
        return 0;
    }
    if (mode == "lock" && argc == 3) {
        WIN_FILE_LOCK lock;
        int rc = lock.lock(arg(2));
        if (rc == ERR_FCNTL) return 3;
        if (rc) return 4;
        printf("locked\n");
        fflush(stdout);
        Sleep(30000);
        return 0;
    }
    if (mode == "shm" && argc == 5) {
        // The job's side of the channels, as the client runtime attaches.
        void* p = nullptr;
        if (attach_shmem_mmap(arg(2).c_str(), &p)) return 4;
        SHARED_MEM* shm = static_cast<SHARED_MEM*>(p);
        std::string channel = arg(3), text = arg(4);
        bool sent = false;
        if (channel == "app_status") sent = shm->app_status.send_msg(text.c_str());
        if (channel == "trickle_up") sent = shm->trickle_up.send_msg(text.c_str());
        // And what the client left in its own channel, echoed back.
        char msg[MSG_CHANNEL_SIZE];
        if (shm->process_control_request.get_msg(msg)) printf("control: %s\n", msg);
        detach_shmem_mmap(p, sizeof(SHARED_MEM));
        return sent ? 0 : 3;
    }
    if (mode == "fork-exit" && argc == 3) {
        long long child = 0;
        int role = platform_fork_job(&child);
        if (role == 0) {
            // The program started again takes the child's part; the mark
            // that made it so is not passed on.
            std::string mark;
            printf("child: mark %s\n", win_getenv("KORVA_FORKED_CHILD", mark) ? "passed on" : "gone");
            fflush(stdout);
            if (arg(2) == "exception") ExitProcess(0xC0000005);
            return atoi(arg(2).c_str());
        }
        if (role < 0) return 5;
        int code = 0, ended = 0;
        for (int i = 0; i < 600 && (ended = platform_job_ended(child, &code)) == 0; i++) Sleep(50);
        printf("supervisor: ended %d code %d\n", ended, code);
        // Collected: nothing more to ask about.
        printf("supervisor: again %d\n", platform_job_ended(child, &code));
        return 0;
    }
    if (mode == "fork-stop" && argc == 3) {
        long long child = 0;
        int role = platform_fork_job(&child);
        if (role == 0) {
            for (int i = 0; i < 600; i++) {
                FILE* f = win_fopen(arg(2), "a");
                if (f) {
                    fprintf(f, "tick\n");
                    fclose(f);
                }
                Sleep(50);
            }
            return 3;  // never stopped: the supervisor did not end it
        }
        if (role < 0) return 5;
        auto size = [&] { return win_file_size(arg(2)); };
        auto ticked = [&] {
            long long before = size();
            Sleep(600);
            return size() > before;
        };
        bool started = false;
        for (int i = 0; i < 200 && !(started = size() > 0); i++) Sleep(50);
        printf("running %d\n", started && ticked() ? 1 : 0);
        platform_signal_job(child, PLATFORM_JOB_STOP);
        Sleep(200);  // a write under way ends
        printf("stopped %d\n", ticked() ? 1 : 0);
        platform_signal_job(child, PLATFORM_JOB_CONTINUE);
        printf("continued %d\n", ticked() ? 1 : 0);
        platform_signal_job(child, PLATFORM_JOB_KILL);
        int code = 0, ended = 0;
        for (int i = 0; i < 200 && (ended = platform_job_ended(child, &code)) == 0; i++) Sleep(50);
        printf("killed: ended %d code %d\n", ended, code);
        return 0;
    }
    if (mode == "end-request" && argc == 3) {
        static std::atomic<int> got(0);
        platform_on_end_requests([](int sig) { got = sig; });
        DWORD event = arg(2) == "c" ? CTRL_C_EVENT : CTRL_BREAK_EVENT;
        if (!GenerateConsoleCtrlEvent(event, 0)) {
            printf("no console: error %lu\n", GetLastError());
            return 4;
        }
        for (int i = 0; i < 100 && !got; i++) Sleep(50);
        printf("signal %d\n", got.load());
        return 0;
    }
    return usage();
}
