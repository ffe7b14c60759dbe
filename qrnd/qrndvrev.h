// qrndvrev, the reverse-mode proxy: notifications from the agent daemon's
// socket and from a reverse BMC-link session become SNMPv1 traps to the host
// SNMP agent's trap targets.
#pragma once

#include "revConfig.h"

#include <cstdint>
#include <netinet/in.h>

namespace qrnd::rev {

inline constexpr const char* kReverseSocket = "/opt/zavdv/sockets/agentx/qrnd";
inline constexpr const char* kIpv4Listing = "/opt/zavdv/tmp/ipv4.txt";

// Process-wide settings, read once per process.
struct HostSettings {
    bool snmpEnabled = false;
    bool targetsRead = false;
    std::vector<Target> targets;
    char agentAddressText[kAddressMax + 1] = "";
    in_addr agentAddress{};
    bool agentAddressKnown = false;
};
HostSettings& hostSettings();

} // namespace qrnd::rev

extern "C" {

// The daemon: start-up, the listener child, the reverse BMC session.
int proxy_bmc_rev(void);
// Forks the listener child; the parent returns its pid (-1 on failure).
int qrn_rev_proxy(void);
// One receive from the agent daemon; 1 when data was taken, 0 at the end of
// the stream, -1 on a receive error.
int proxy_zavd_trap(int fd);
// One packet from the BMC: 1 a BMC-reset trap, -1 sending failed, else 0.
int bmc_recv(int fd);
// 1 for a BMC-reset trap, else 0.
int send_trap_to_host(const uint8_t* pdu, int length);
bool snmpEnabled(void);
void get_host_ipaddress(void);
bool check_qrnrev_restart(void);
void wait_for_qrnrev_restart(void);
}
