// inet_address.h: an IP socket address as text and port, for what names a
// peer: the server's log and listening line, nc_tcp.so's key of a kept TLS
// session. Header only: nc_tcp.so takes no engine code.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace inetaddress {

// The host part of `a` into `host` ("?" when it cannot be written) and its
// port: IPv6 for AF_INET6, IPv4 for anything else (callers that take other
// families look at ss_family first).
inline uint16_t HostAndPort(const sockaddr_storage& a, char (&host)[INET6_ADDRSTRLEN]) {
  host[0] = '?';
  host[1] = '\0';
  if (a.ss_family == AF_INET6) {
    const auto& a6 = reinterpret_cast<const sockaddr_in6&>(a);
    inet_ntop(AF_INET6, &a6.sin6_addr, host, sizeof host);
    return ntohs(a6.sin6_port);
  }
  const auto& a4 = reinterpret_cast<const sockaddr_in&>(a);
  inet_ntop(AF_INET, &a4.sin_addr, host, sizeof host);
  return ntohs(a4.sin_port);
}

}  // namespace inetaddress
