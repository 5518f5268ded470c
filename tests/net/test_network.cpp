/*
 * Checks the socket and address helpers against real kernel sockets on the loopback interface and
 * against the system resolver. Small local functions convert both ways: address text is packed
 * into a sockaddr_storage to feed the helpers, and their results are turned back into text for
 * comparison. The socket tests read descriptor flags and options straight from the kernel instead
 * of relying on return codes alone. Tests share no fixture and create their own descriptors, so
 * they need no order among themselves. The error text test works through the global h_errno and
 * errno, which it must set before each call.
 */
#include "network.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "status_text.h"

namespace {

// Takes the port in host byte order and stores it in network order. The address is built in its
// own type and copied over a zeroed storage, so bytes past the sockaddr_in stay zero. A bad
// literal is reported with EXPECT because the ASSERT macros only work in functions returning void.
sockaddr_storage v4(const char* text, int port = 0) {
    sockaddr_storage ss;
    memset(&ss, 0, sizeof(ss));
    sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    EXPECT_EQ(inet_pton(AF_INET, text, &sin.sin_addr), 1) << text;
    memcpy(&ss, &sin, sizeof(sin));
    return ss;
}

sockaddr_storage v6(const char* text) {
    sockaddr_storage ss;
    memset(&ss, 0, sizeof(ss));
    sockaddr_in6 sin6;
    memset(&sin6, 0, sizeof(sin6));
    sin6.sin6_family = AF_INET6;
    EXPECT_EQ(inet_pton(AF_INET6, text, &sin6.sin6_addr), 1) << text;
    memcpy(&ss, &sin6, sizeof(sin6));
    return ss;
}

// Returns the system's canonical spelling, so 2001:db8:0:0:0:0:0:7 comes back as 2001:db8::7. The
// buffer size for IPv6 text also covers IPv4. A family other than these two gives an empty string.
std::string addr_text(const sockaddr_storage& ss) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
        sockaddr_in sin;
        memcpy(&sin, &ss, sizeof(sin));
        inet_ntop(AF_INET, &sin.sin_addr, buf, sizeof(buf));
    } else if (ss.ss_family == AF_INET6) {
        sockaddr_in6 sin6;
        memcpy(&sin6, &ss, sizeof(sin6));
        inet_ntop(AF_INET6, &sin6.sin6_addr, buf, sizeof(buf));
    }
    return buf;
}

// Binds fd to 127.0.0.1 on a port the system picks; returns the port.
int bind_loopback(int fd) {
    // The default port 0 is what asks bind for a free port; getsockname then tells which one was
    // chosen.
    sockaddr_storage ss = v4("127.0.0.1");
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), sizeof(sockaddr_in)) != 0) return -1;
    sockaddr_in bound;
    socklen_t len = sizeof(bound);
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    // Converted to host order, so the result can be passed back to v4() as it is.
    return ntohs(bound.sin_port);
}

}  // namespace

TEST(KorvaSocket, CreatesCloseOnExecStreamSocket) {
    int fd = -1;
    ASSERT_EQ(korva_socket(fd, AF_INET), 0);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    int type = 0;
    socklen_t len = sizeof(type);
    // SO_TYPE reports the bare type, without creation flags such as SOCK_CLOEXEC, so an exact
    // comparison works.
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len), 0);
    EXPECT_EQ(type, SOCK_STREAM);
    EXPECT_EQ(korva_close_socket(fd), 0);
    // The descriptor is gone: closing it again fails.
    EXPECT_EQ(korva_close_socket(fd), -1);
}

TEST(KorvaSocket, UnsupportedFamilyFailsWithNegativeDescriptor) {
    // Starts out positive, so the negative value expected below can only have been written by the
    // call.
    int fd = 12345;
    EXPECT_EQ(korva_socket(fd, 12345), ERR_SOCKET);
    EXPECT_LT(fd, 0);
}

TEST(KorvaSocket, AsynchTogglesNonBlocking) {
    int fd = -1;
    ASSERT_EQ(korva_socket(fd, AF_INET), 0);
    EXPECT_EQ(korva_socket_asynch(fd, true), 0);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(korva_socket_asynch(fd, false), 0);
    // Switching back is checked too: the flag must be cleared, not merely set on request.
    EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    korva_close_socket(fd);
    // The descriptor number is closed by now, so changing its flags has to fail.
    EXPECT_EQ(korva_socket_asynch(fd, true), ERR_FCNTL);
}

TEST(KorvaSocket, LoopbackConnectAndPendingError) {
    // A listening socket accepts a nonblocking connect; no error is pending.
    int server = -1;
    ASSERT_EQ(korva_socket(server, AF_INET), 0);
    int port = bind_loopback(server);
    ASSERT_GT(port, 0);
    // No accept() follows: the kernel completes the handshake for a listening socket by itself,
    // which is enough for the client to become connected.
    ASSERT_EQ(listen(server, 1), 0);

    int client = -1;
    ASSERT_EQ(korva_socket(client, AF_INET), 0);
    ASSERT_EQ(korva_socket_asynch(client, true), 0);
    sockaddr_storage to = v4("127.0.0.1", port);
    int rc = connect(client, reinterpret_cast<sockaddr*>(&to), sizeof(sockaddr_in));
    // A nonblocking connect may finish at once or still be under way; both are fine here.
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS);
    // A socket becomes writable when its connect ends, so the wait is for POLLOUT, at most 5
    // seconds.
    pollfd p = {client, POLLOUT, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_EQ(get_socket_error(client), 0);
    korva_close_socket(client);

    // Once the listener is closed, its port refuses: the error is pending on the socket.
    korva_close_socket(server);
    ASSERT_EQ(korva_socket(client, AF_INET), 0);
    ASSERT_EQ(korva_socket_asynch(client, true), 0);
    rc = connect(client, reinterpret_cast<sockaddr*>(&to), sizeof(sockaddr_in));
    if (rc != 0 && errno == EINPROGRESS) {
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        EXPECT_EQ(get_socket_error(client), ECONNREFUSED);
    } else {
        EXPECT_EQ(errno, ECONNREFUSED);
    }
    korva_close_socket(client);
}

TEST(ResolveHostname, LiteralAddressesAreConvertedDirectly) {
    struct Case {
        const char* text;
        int family;
        const char* canonical;
    } cases[] = {
        {"10.0.0.1", AF_INET, "10.0.0.1"},
        {"127.0.0.1", AF_INET, "127.0.0.1"},
        {"::1", AF_INET6, "::1"},
        {"fe80::1:2", AF_INET6, "fe80::1:2"},
        {"2001:db8:0:0:0:0:0:7", AF_INET6, "2001:db8::7"},
    };
    for (const Case& c : cases) {
        sockaddr_storage ss;
        // The nonzero fill shows up anything the call fails to set: an untouched family would read
        // 0xA5A5, which matches neither AF_INET nor AF_INET6.
        memset(&ss, 0xA5, sizeof(ss));
        ASSERT_EQ(resolve_hostname_or_ip_addr(c.text, ss), 0) << c.text;
        EXPECT_EQ(ss.ss_family, c.family) << c.text;
        EXPECT_EQ(addr_text(ss), c.canonical);
    }
}

TEST(ResolveHostname, NamesGoThroughTheResolver) {
    // "localhost" comes from the hosts file; no name server is asked.
    sockaddr_storage ss;
    ASSERT_EQ(resolve_hostname_or_ip_addr("localhost", ss), 0);
    // A hosts file may also list ::1 for this name; the IPv4 address is the one required.
    EXPECT_EQ(ss.ss_family, AF_INET);
    EXPECT_TRUE(is_localhost(ss));
    ASSERT_EQ(resolve_hostname("localhost", ss), 0);
    EXPECT_EQ(addr_text(ss), "127.0.0.1");
}

TEST(ResolveHostname, LookupFailureReturnsResolverCode) {
    // No name at all is refused by the resolver without a query.
    sockaddr_storage ss;
    int rc = resolve_hostname(nullptr, ss);
    EXPECT_NE(rc, 0);
    EXPECT_STRNE(gai_strerror(rc), "");
}

TEST(Addresses, IsLocalhost) {
    struct Case {
        sockaddr_storage addr;
        bool local;
        const char* what;
    } cases[] = {
        {v4("127.0.0.1"), true, "127.0.0.1"},
        {v4("127.0.0.2"), false, "127.0.0.2"},
        {v4("10.0.0.1"), false, "10.0.0.1"},
        {v6("::1"), true, "::1"},
        {v6("::2"), false, "::2"},
        {v6("::ffff:127.0.0.1"), false, "mapped v4"},
    };
    for (const Case& c : cases) EXPECT_EQ(is_localhost(c.addr), c.local) << c.what;
    sockaddr_storage other;
    memset(&other, 0, sizeof(other));
    other.ss_family = AF_UNIX;
    EXPECT_FALSE(is_localhost(other));
}

TEST(Addresses, SameIpAddr) {
    struct Case {
        sockaddr_storage a, b;
        bool same;
        const char* what;
    } cases[] = {
        {v4("10.1.2.3"), v4("10.1.2.3"), true, "same v4"},
        {v4("10.1.2.3", 80), v4("10.1.2.3", 443), true, "ports do not count"},
        {v4("10.1.2.3"), v4("10.1.2.4"), false, "different v4"},
        {v6("fe80::1"), v6("fe80::1"), true, "same v6"},
        {v6("fe80::1"), v6("fe80::2"), false, "different v6"},
        {v4("127.0.0.1"), v6("::1"), false, "different families"},
        {v4("0.0.0.0"), v6("::"), false, "zero addresses, different families"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(same_ip_addr(c.a, c.b), c.same) << c.what;
        // Swapped arguments must give the same answer, which matters most for the pairs of mixed
        // families.
        EXPECT_EQ(same_ip_addr(c.b, c.a), c.same) << c.what;
    }
}

TEST(SocketErrorStr, TextForEachResolverError) {
    struct Case {
        int h;
        const char* text;
    } cases[] = {
        {HOST_NOT_FOUND, "host not found"},
        {TRY_AGAIN, "host not found or server failure"},
        {NO_RECOVERY, "a nonrecoverable error occurred"},
        {NO_DATA, "valid name, no data record of requested type"},
        {12345, "error 12345"},
    };
    for (const Case& c : cases) {
        // The function takes no argument and reads the code from h_errno, so it is set right
        // before each call. The unknown code 12345 must appear as a number in the text.
        h_errno = c.h;
        EXPECT_STREQ(socket_error_str(), c.text) << c.h;
    }
    // NETDB_INTERNAL means the real cause is in errno, so the text carries that number as well and
    // both variables have to be set first.
    h_errno = NETDB_INTERNAL;
    errno = EBADF;
    EXPECT_EQ(std::string(socket_error_str()), "network internal error " + std::to_string(EBADF));
}
