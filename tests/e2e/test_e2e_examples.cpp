// End to end: the example jobs of examples/ run as they are shipped, under
// the client and VBoxManage simulators, and do what their READMEs say.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e_job.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;

namespace {

const std::string kExamples = std::string(LARKSPINDLE_SOURCE_DIR) + "/examples";

// What a GET of "/" on 127.0.0.1:port answered ("" when nothing did).
std::string http_get(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return "";
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (connect(fd, (struct sockaddr*)&sa, sizeof sa) == 0) {
        const char* request = "GET / HTTP/1.0\r\nHost: localhost\r\n\r\n";
        if (write(fd, request, strlen(request)) == (ssize_t)strlen(request)) {
            struct pollfd p = {fd, POLLIN, 0};
            char buf[4096];
            while (poll(&p, 1, 2000) > 0) {
                ssize_t n = read(fd, buf, sizeof buf);
                if (n <= 0) break;
                answer.append(buf, (size_t)n);
            }
        }
    }
    close(fd);
    return answer;
}

class Examples : public e2e::JobTest {
protected:
    // The example's files (not its README) copied into the slot, as a
    // project ships them with a work unit.
    void ship(const std::string& example) {
        for (const auto& entry : fs::directory_iterator(kExamples + "/" + example)) {
            if (!entry.is_regular_file() || entry.path().filename() == "README.md") continue;
            e2e::write_file(slot + "/" + entry.path().filename().string(), e2e::read_file(entry.path().string()));
        }
    }
};

TEST_F(Examples, WebPageIsServedThroughTheForwardedPort) {
    ship("web");
    std::string page;
    int port = 0;
    // While the job runs: the port the job chose, and the page behind it.
    auto fetch = [&] {
        if (!page.empty()) return;
        std::string xml = e2e::read_file(slot + "/vbox_port_forward.xml");
        size_t p = xml.find("<host_port>");
        if (p == std::string::npos) return;
        port = atoi(xml.c_str() + p + strlen("<host_port>"));
        if (port > 0 && e2e::read_file(slot + "/VBox.log").find("serving 'index.html'") != std::string::npos) {
            page = http_get(port);
        }
    };
    run_job({}, {}, 30, 90, fetch);
    std::string d = diagnostics();
    EXPECT_EQ(report.get("exit_status"), "0") << d;
    EXPECT_EQ(report.get("finish_called"), "1") << d;
    ASSERT_GT(port, 0) << d;
    EXPECT_THAT(replay_text(), HasSubstr("--natpf1 \"larkspindle,tcp,127.0.0.1," + std::to_string(port) + ",,80\""))
        << d;
    EXPECT_THAT(report.all("graphics"),
                ::testing::Contains("<web_graphics_url>http://localhost:" + std::to_string(port) + "</web_graphics_url>"))
        << d;
    EXPECT_THAT(page, ::testing::StartsWith("HTTP/1.0 200 OK\r\n")) << page << d;
    EXPECT_THAT(page, HasSubstr("<h1>example job</h1>")) << page;
    EXPECT_DOUBLE_EQ(atof(report.get("fraction_done").c_str()), 1.0) << d;
}

TEST_F(Examples, CompletionTriggerEndsTheJobAMinuteLater) {
    ship("completion");
    run_job({});
    std::string d = diagnostics();
    EXPECT_EQ(report.get("exit_status"), "0") << d;
    EXPECT_EQ(report.get("finish_called"), "1") << d;
    EXPECT_EQ(e2e::read_file(slot + "/shared/result.txt"), e2e::read_file(kExamples + "/completion/input.txt")) << d;
    EXPECT_THAT(stderr_txt(), HasSubstr(" Completion trigger file found (shared/job_done): the job ends at ")) << d;
    // Ended by the trigger, not by the guest (which idles on).
    EXPECT_THAT(stderr_txt(), Not(HasSubstr("Virtual machine exited."))) << d;
    std::string vms;
    vbox({"list", "vms"}, &vms);
    EXPECT_EQ(vms, "") << d;
}

TEST_F(Examples, BaseImageAndReadOnlyProjectShare) {
    ship("base-image");
    std::string project = root + "/project";
    fs::copy(kExamples + "/base-image/project", project);
    std::string base_before = e2e::read_file(project + "/base.vdi");
    run_job({"--project-dir", project});
    std::string d = diagnostics();
    EXPECT_EQ(report.get("exit_status"), "0") << d;
    EXPECT_EQ(report.get("finish_called"), "1") << d;
    std::string base = fs::canonical(project).string() + "/base.vdi";
    EXPECT_THAT(replay_text(), HasSubstr("modifymedium disk \"" + base + "\" --type multiattach")) << d;
    EXPECT_THAT(replay_text(), HasSubstr("--name \"project\" --hostpath \"" + fs::canonical(project).string() +
                                         "\" --readonly\n"))
        << d;
    // Read in place through the read-only share; the guest's disk writes
    // went into its own differencing image, never into the base.
    EXPECT_EQ(e2e::read_file(slot + "/shared/result.txt"), e2e::read_file(project + "/table.txt")) << d;
    EXPECT_EQ(e2e::read_file(project + "/base.vdi"), base_before);
    EXPECT_FALSE(e2e::exists(slot + "/vm_image.vdi"));
}

}  // namespace
