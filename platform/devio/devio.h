// Device calls for the BMC channel nodes and /dev/ipmi0.
//
// On the host these are the plain system calls. When the node is a Unix
// socket (the test bed's BMC), the descriptor is a SOCK_SEQPACKET connection
// to it and the calls keep the driver's rules:
//   - one packet per write and per read; read and the channel receive
//     request (256) return at once with EAGAIN when nothing is queued;
//   - the node's server grants an open with a first one-byte packet (1); a
//     node that refuses the connection, or closes it without the grant, is
//     held by another opener: EBUSY;
//   - IPMICTL_SEND_COMMAND sends one request message and
//     IPMICTL_RECEIVE_MSG_TRUNC takes one reply message (framing below);
//     the reply is queued on the descriptor that sent, poll shows POLLIN
//     while one is queued, an empty queue gives EAGAIN and a reply that does
//     not fit is cut to the caller's buffer with EMSGSIZE.
//
// IPMI message framing (little-endian), the same header both ways:
//   0 u32 kind (request: 0, reply: the driver's receive type)
//   4 i64 msgid
//  12 i32 address type   16 i16 channel   18 u8 lun
//  19 u8 netfn           20 u8 cmd        21 u8 0
//  22 u16 data length    24 data
#pragma once

#include <cstddef>
#include <cstdint>
#include <poll.h>
#include <sys/types.h>

namespace devio {

inline constexpr unsigned long kChannelRecvRequest = 256;
inline constexpr size_t kIpmiHeaderSize = 24;
inline constexpr size_t kMaxPacket = 4096;

// As open(2); flags other than the access mode and O_CLOEXEC do not apply
// to a socket node.
int open(const char* path, int flags);
ssize_t read(int fd, void* buffer, size_t length);
ssize_t write(int fd, const void* buffer, size_t length);
int ioctl(int fd, unsigned long request, void* argument);
int poll(struct pollfd* fds, nfds_t count, int timeoutMs);
int close(int fd);

} // namespace devio
