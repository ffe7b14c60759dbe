// The link check and the link traps of the NIC module.
#include "nicData.h"

#include "hostFacts.h"
#include "logging.h"
#include "mibPattern.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Time in seconds before which a link check returns at once; zero lets the first call scan.
uint32_t g_nextScan = 0;

// The three words move together: 2 for link up, 4 for a link lost after it was up, 1 for a NIC not
// yet seen up.
void setWords(PhysNic* nic, uint32_t word) {
    nic->condition = nic->status = nic->state = word;
}

} // namespace

extern "C" {

void nicLinkUpdate(int position, PhysNic* nic, uint32_t current) {
    // The first remap only sets a baseline, so a NIC that is already down then sends no trap.
    if (nic->linkSeen == -1) {
        nic->linkSeen = static_cast<int32_t>(current);
        nic->savedLink = current == 1 ? 1 : 2;
        setWords(nic, current == 1 ? 2 : 1);
        return;
    }
    if (current == 1) {
        nic->linkSeen = 1;
        // Moving savedLink from 2 to 1 here limits a restored link to one trap; the next remap
        // finds 1 and skips this block.
        if (nic->savedLink == 2) {
            nic->savedLink = 1;
            logDebug("kvrNic: Sending Connectivity Restored Trap [18011] for %s\n", nic->name);
            send_kvrnic_trap(18011, position);
            nic->lastChange = getSysUpTime();
        }
        nic->savedLink = 1;
        setWords(nic, 2);
    } else if (nic->linkSeen == 1) {
        // linkSeen stays 1 once the NIC has been up, so a link still down on the next remap keeps
        // word 4 but sends no second trap.
        if (nic->savedLink == 1) {
            nic->savedLink = 2;
            logDebug("kvrNic: Sending Connectivity Lost Trap [18012] for %s\n", nic->name);
            send_kvrnic_trap(18012, position);
            nic->lastChange = getSysUpTime();
        }
        nic->savedLink = 2;
        setWords(nic, 4);
    } else {
        nic->savedLink = static_cast<uint32_t>(nic->linkSeen);
        setWords(nic, 1);
    }
}

void check_nic_link_status(void) {
    uint32_t now = static_cast<uint32_t>(time(nullptr));
    if (now < g_nextScan)
        return;
    logDebug("kvrNic2: check_nic_link_status() inside timeToScan...\n");
    // Set before the work, so a failed lock also waits: a scan at 1000 allows the next at 1030.
    g_nextScan = now + 30;
    if (!nicRecordsReady()) {
        logDebug("kvrNic2: check_nic_link_status().  NicMibVars not yet initialized.  Try to "
                 "initialize...\n");
        if (lock_mibvar_mutex() == 0) {
            pStrGetNicMibVariables();
            unlock_mibvar_mutex();
        }
        if (!nicRecordsReady()) {
            logDebug("kvrNic2: check_nic_link_status().  NicMibVars STILL NOT initialized after "
                     "call to pstrGetNicMibVariables(). Try again later...\n");
            return;
        }
    }
    if (lock_mibvar_mutex() != 0)
        return;
    NicMibVarsT* v = pStrGetNicMibVariablesNoRebuild();
    int changed = -1;
    for (int i = 0; i < v->physCount; ++i) {
        int current = get_phys_link_status_native_common(&v->phys[i]);
        logDebug("kvrNic2: NIC [%s] current link state [%d], saved [%u]\n", v->phys[i].name,
                 current, v->phys[i].savedLink);
        if (static_cast<uint32_t>(current) != v->phys[i].savedLink) {
            changed = i;
            // One difference is enough, because the forced rebuild remaps the link states.
            break;
        }
    }
    if (changed >= 0) {
        logDebug("kvrNic2: Detected at least one link status changed or iLoop [%d].\n", changed);
        logDebug("kvrNic: statusChange Detected.\n");
        // Must precede the getter, which could otherwise return the records without rebuilding
        // them.
        nicSetNextRebuild(0);
        pStrGetNicMibVariables();
    }
    unlock_mibvar_mutex();
}
}
