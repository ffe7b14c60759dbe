// The procedural SMBIOS reader on an arbitrary image: entry point search,
// record walk, typed records and the OEM lookups.
#include "smbios.h"

#include <cstdio>
#include <initializer_list>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char* path = "/tmp/fuzz-smbios.bin";
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return 0;
    if (write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return 0;
    }
    close(fd);
    SmBiosFree();
    if (zav::smbios::initFromPath(path) != 0)
        return 0;

    const SmBiosHeader* cursor = nullptr;
    unsigned walked = 0;
    while (SmbNextRecord(&cursor) && walked++ < 4096)
        for (int n = 0; n < 4; ++n)
            (void)SmbGetString(cursor, n);
    for (int type : {0, 1, 9, 195, 204, 222}) {
        void* records = nullptr;
        int count = 0;
        if (getSmBiosRecordsByType(type, &records, &count) == 0)
            free(records);
    }
    // Lookup keys from the input's first bytes, so the fuzzer can reach matches.
    uint8_t k[4] = {0, 0, 0, 0};
    for (size_t i = 0; i < 4 && i < size; ++i)
        k[i] = data[i];
    char* location = SmbGetPciLocation(k[0], k[1], k[2] & 0x1F, k[3] & 7);
    free(location);
    (void)SmbGetPartNumber(k[0], k[1], k[2] & 0x1F, k[3] & 7);
    (void)SmbGetPciName(k[0], k[1], k[2] & 0x1F, k[3] & 7);
    (void)SmbGetFwVersion(k[0], k[1], k[2] & 0x1F, k[3] & 7);
    (void)SmbGetNicPortNum(k[0], k[1], k[2]);
    (void)SmbFindSlotRecord(k[0], k[1]);
    (void)SmbFindOnboardDevice(k[0], k[1], k[2] & 0x1F, k[3] & 7);
    (void)SmbGetHdModel("SN0001");
    (void)SmbGetHdLoc("SN0001");
    SmBiosFree();
    return 0;
}
