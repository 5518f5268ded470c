// What the guest and the client are handed: floppy text, the two XML files,
// and the throttle values taken from the preferences.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "app_init_data.h"
#include "jobdriver_slot.h"
#include "job/handoff.h"
#include "vm/vm.h"

TEST(DriverThrottles, CpuPercent) {
    struct {
        double limit;
        int percent;
    } cases[] = {{0, 100}, {0.5, 1}, {75.9, 75}, {1, 1}, {100, 100}, {-3, 1}};
    for (const auto& c : cases) EXPECT_EQ(cpu_throttle_percent(c.limit), c.percent) << c.limit;
}

// The smaller nonzero limit decides, in whole kilobytes of 1024 bytes: 50000 / 1024 is 48.8, so
// 48. A zero limit leaves its direction out, and two zeros give -1. That differs from a result of
// 0, which a real limit below 1024 bytes yields.
TEST(DriverThrottles, NetworkKilobytes) {
    struct {
        double down, up;
        int kb;
    } cases[] = {
        {200000, 50000, 48}, {0, 50000, 48}, {50000, 0, 48}, {0, 0, -1}, {1000, 0, 0}, {2048, 4096, 2},
    };
    for (const auto& c : cases) EXPECT_EQ(network_throttle_kilobytes(c.down, c.up), c.kb) << c.down << " " << c.up;
}

TEST(DriverFloppy, CernVariableLines) {
    APP_INIT_DATA aid;
    strcpy(aid.user_name, "alice");
    strcpy(aid.authenticator, "abc123");
    aid.userid = 17;
    aid.hostid = 99;
    aid.user_total_credit = 1234.5;
    aid.host_total_credit = 0.1;
    // Credits are printed with 17 significant digits, so 0.1 shows its binary rounding while
    // 1234.5, exact in binary, stays short.
    EXPECT_EQ(cern_floppy_text(aid),
              "KORVA_USERNAME=alice\n"
              "KORVA_AUTHENTICATOR=abc123\n"
              "KORVA_USERID=17\n"
              "KORVA_HOSTID=99\n"
              "KORVA_USER_TOTAL_CREDIT=1234.5\n"
              "KORVA_HOST_TOTAL_CREDIT=0.10000000000000001\n");
}

class HandoffFilesTest : public SlotDirTest {
protected:
    VBOX_VM vm;
    APP_INIT_DATA aid;
};

TEST_F(HandoffFilesTest, RemoteDesktopAndPortForwardFiles) {
    vm.remote_desktop_port = 5901;
    vm.pf_host_port = 8080;
    vm.pf_guest_port = 80;
    set_remote_desktop_info(aid, vm);
    EXPECT_EQ(read_file("vbox_remote_desktop.xml"),
              "<remote_desktop>\n  <host_port>5901</host_port>\n</remote_desktop>\n");
    EXPECT_EQ(set_port_forwarding_info(aid, vm), 0);
    EXPECT_EQ(read_file("vbox_port_forward.xml"),
              "<port_forwarding>\n  <rule>\n    <host_port>8080</host_port>\n    <guest_port>80</guest_port>\n"
              "  </rule>\n</port_forwarding>\n");
}

TEST_F(HandoffFilesTest, NoPortsNoFiles) {
    vm.pf_guest_port = 80;  // host port 0: no rule
    set_remote_desktop_info(aid, vm);
    EXPECT_EQ(set_port_forwarding_info(aid, vm), 0);
    EXPECT_FALSE(exists("vbox_remote_desktop.xml"));
    EXPECT_FALSE(exists("vbox_port_forward.xml"));
}

TEST_F(HandoffFilesTest, FloppyOffSendsNothing) {
    vm.enable_floppyio = false;
    write_file("init_data.xml", "<app_init_data/>");
    set_floppy_image(aid, vm);  // must not touch a channel that does not exist
    EXPECT_EQ(vm.floppy_channel, nullptr);
}
