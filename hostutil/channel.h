// Plain-function access to the BMC channel: open, write one request, read one
// reply, close, through an integer channel descriptor.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zav::channel {
inline constexpr const char* kDevicePrefix = "/vmfs/devices/char/vmkdriver/cvvyr-d0ccb";
inline constexpr int kRecvBufferSize = 4096;
inline constexpr unsigned long kRecvRequest = 256;
inline constexpr uint16_t kCmdStatus = 0x0002;
inline constexpr uint16_t kCmdIPv4 = 0x0032;
inline constexpr uint16_t kCmdIPv6 = 0x0120;
inline constexpr uint16_t kCmdRaw = 0x00FF; // caller's own header goes out untouched
inline constexpr uint16_t kCmdError = 0xFFFF;
inline constexpr uint16_t kStampSequence = 0xDEAD;
} // namespace zav::channel

extern "C" {

// Descriptor, or -1 when no channel device opens (or, on generation 7 and
// later, while no vNIC session is held).
int openMP(const char* callerName);
void closeMP(int fd);
int writeMP(int fd, const void* packet, int length);
int readMP(int fd, void* buffer, int length);
int readMPr(int fd, void* buffer, int length);

// 0 when the request went out and a reply came that is not an error reply;
// -1 otherwise. received (optional) gets the number of reply bytes read.
int getResponse(int fd, uint16_t command, void* request, int requestLength, void* reply,
                int replyLength, int* received);

// 0 success, 1 no channel, else getResponse's failure. text: >= 16 bytes.
int get_Vyr_IPv4(char* text);
// 0 success (also for a reply status other than 0, outputs then untouched),
// 1 no channel, else getResponse's failure. text: >= 128 bytes.
int get_Vyr_IPv6(char* text, int* ipv6Enabled, int* ipv4Enabled);

// The BMC's IPv6 text form: four digits per group, the first zero run as "::".
void formatVyrIPv6(const uint8_t address[16], char* text, size_t size);
}
