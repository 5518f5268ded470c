/*
 * Wraps the socket calls for stream sockets and converts, tests and compares addresses held in
 * sockaddr_storage. A literal address is parsed locally, and any other text goes on to the IPv4
 * resolver lookup. Both paths zero the whole result before filling it, and the comparisons then
 * choose the concrete address type by ss_family. No state is kept here apart from a static text
 * buffer for numeric error messages.
 */
#include "network.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "status_text.h"

int korva_socket(int& fd, int family) {
    fd = socket(family, SOCK_STREAM, 0);
    if (fd < 0) {
        perror("socket");
        return ERR_SOCKET;
    }
    // Keep the socket out of the management tool and other children.
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    return 0;
}

int korva_close_socket(int fd) {
    return close(fd);
}

// Reads the current flags first and changes one bit, so the descriptor's other status flags
// survive.
int korva_socket_asynch(int fd, bool nonblocking) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return ERR_FCNTL;
    if (nonblocking) {
        flags |= O_NONBLOCK;
    } else {
        flags &= ~O_NONBLOCK;
    }
    if (fcntl(fd, F_SETFL, flags) < 0) return ERR_FCNTL;
    return 0;
}

int get_socket_error(int fd) {
    int err = 0;
    socklen_t len = sizeof(err);
    // Reading SO_ERROR also clears it, so a caller that needs the value twice must keep it.
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    return err;
}

int resolve_hostname(const char* hostname, sockaddr_storage& ip_addr) {
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* res = nullptr;
    int retval = getaddrinfo(hostname, nullptr, &hints, &res);
    if (retval) {
        fprintf(stderr, "getaddrinfo: %s\n", gai_strerror(retval));
        return retval;
    }
    // Keeps the result nonzero when there is no address to copy, and guards the dereferences
    // below.
    if (!res) return EAI_NONAME;
    // An IPv4 address fills only the start of the storage, so the rest is zeroed. No service was
    // requested, so the caller has to set the port.
    memset(&ip_addr, 0, sizeof(ip_addr));
    size_t len = res->ai_addrlen;
    if (len > sizeof(ip_addr)) len = sizeof(ip_addr);
    memcpy(&ip_addr, res->ai_addr, len);
    freeaddrinfo(res);
    return 0;
}

int resolve_hostname_or_ip_addr(const char* hostname, sockaddr_storage& ip_addr) {
    in_addr a4;
    // inet_pton returns 1 only for a valid literal: "::1" fails here and matches the IPv6 attempt
    // below, while "localhost" fails both and is looked up.
    if (inet_pton(AF_INET, hostname, &a4) == 1) {
        sockaddr_in sin;
        memset(&sin, 0, sizeof(sin));
        sin.sin_family = AF_INET;
        sin.sin_addr = a4;
        memset(&ip_addr, 0, sizeof(ip_addr));
        memcpy(&ip_addr, &sin, sizeof(sin));
        return 0;
    }
    in6_addr a6;
    if (inet_pton(AF_INET6, hostname, &a6) == 1) {
        sockaddr_in6 sin6;
        memset(&sin6, 0, sizeof(sin6));
        sin6.sin6_family = AF_INET6;
        sin6.sin6_addr = a6;
        memset(&ip_addr, 0, sizeof(ip_addr));
        memcpy(&ip_addr, &sin6, sizeof(sin6));
        return 0;
    }
    return resolve_hostname(hostname, ip_addr);
}

bool is_localhost(const sockaddr_storage& s) {
    if (s.ss_family == AF_INET) {
        sockaddr_in sin;
        memcpy(&sin, &s, sizeof(sin));
        return ntohl(sin.sin_addr.s_addr) == INADDR_LOOPBACK;
    }
    if (s.ss_family == AF_INET6) {
        sockaddr_in6 sin6;
        memcpy(&sin6, &s, sizeof(sin6));
        return IN6_IS_ADDR_LOOPBACK(&sin6.sin6_addr);
    }
    return false;
}

bool same_ip_addr(const sockaddr_storage& a, const sockaddr_storage& b) {
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET) {
        sockaddr_in x, y;
        memcpy(&x, &a, sizeof(x));
        memcpy(&y, &b, sizeof(y));
        return x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    if (a.ss_family == AF_INET6) {
        sockaddr_in6 x, y;
        memcpy(&x, &a, sizeof(x));
        memcpy(&y, &b, sizeof(y));
        return !memcmp(&x.sin6_addr, &y.sin6_addr, sizeof(x.sin6_addr));
    }
    return false;
}

const char* socket_error_str() {
    // Shared by the two numeric cases: a later call can overwrite text returned earlier, so copy
    // it to keep it.
    static char buf[80];
    switch (h_errno) {
    case HOST_NOT_FOUND:
        return "host not found";
    case TRY_AGAIN:
        return "host not found or server failure";
    case NO_RECOVERY:
        return "a nonrecoverable error occurred";
    case NO_DATA:
        return "valid name, no data record of requested type";
    // With this code the actual cause is in errno.
    case NETDB_INTERNAL:
        snprintf(buf, sizeof(buf), "network internal error %d", errno);
        return buf;
    default:
        snprintf(buf, sizeof(buf), "error %d", h_errno);
        return buf;
    }
}

void reset_dns() {}
