#include "zavdv.h"

#include "entityMIB.h"
#include "kvrFca.h"
#include "kvrHost.h"
#include "kvrIde.h"
#include "kvrNic.h"
#include "kvrSePci.h"
#include "kvrSeUsb.h"
#include "kvriScsi.h"
#include "logging.h"
#include "pciDb.h"
#include "smbios.h"
#include "swInstalled.h"

#include <unistd.h>

extern "C" {

void initMibModules(void) {
    logDebug("zavd: ****CALLING INIT_KVRNIC()...****\n");
    init_kvrNic();
    logDebug("zavd: ****CALLING INIT_KVRIDE()...*****\n");
    init_kvrIde();
    logDebug("zavd: ****CALLING INIT_KVRFIBREARRAY()...*****\n");
    init_kvrFibreArray();
    logDebug("zavd: ****CALLING INIT_KVRSTDPCITABLE()...*****\n");
    init_kvrStdPciTable();
    logDebug("zavd: ****CALLING INIT_KVRHOST()...*****\n");
    fillHostOsDistro();
    init_kvrHost();
    update_mem_info();
    logDebug("zavd: *****CALLING INIT_KVRISCSI()...****\n");
    init_kvriScsi();
    logDebug("zavd: ****CALLING INIT_KVRSEUSBPORTTABLE()...****\n");
    initialize_table_kvrSeUSBPortTable();
    netsnmp_arch_usb_init();
    logDebug("zavd:  ****INITIALIZING ENTITY MIB...*****\n");
    init_entityPhysical();
    init_entityLogical();
}

void deinitMibModules(void) {
    kvriScsi_deinit();
    kvrIde_deinit();
    kvrSe_deinit();
    kvrNic_deinit();
    kvrHost_deinit();
    kvrFca_deinit();
    deinit_sw_installed_table();
    PciCommonFree();
    SmBiosFree();
    sleep(2);
}
}
