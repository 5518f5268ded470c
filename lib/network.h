// Thin helpers over the BSD socket interface and the resolver.
#ifndef LARKSPINDLE_NETWORK_H
#define LARKSPINDLE_NETWORK_H

#include <sys/socket.h>

// Creates a stream socket of the given family into fd (also when negative).
// 0, or ERR_SOCKET. The descriptor is close-on-exec.
int korva_socket(int& fd, int family = AF_INET);
int korva_close_socket(int fd);
// Sets or clears O_NONBLOCK; 0 or ERR_FCNTL.
int korva_socket_asynch(int fd, bool nonblocking);
// The socket's pending error (SO_ERROR).
int get_socket_error(int fd);

// IPv4 lookup; 0, or the resolver's own nonzero error code.
int resolve_hostname(const char* hostname, sockaddr_storage& ip_addr);
// Literal IPv4 or IPv6 addresses are converted directly; other names are looked up.
int resolve_hostname_or_ip_addr(const char* hostname, sockaddr_storage& ip_addr);

bool is_localhost(const sockaddr_storage& s);
bool same_ip_addr(const sockaddr_storage& a, const sockaddr_storage& b);

// A text for the resolver's last error (h_errno).
const char* socket_error_str();
void reset_dns();

#endif
