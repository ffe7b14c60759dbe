#include "scsiAta.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kData = 512;
constexpr unsigned kSenseSize = 32;
constexpr unsigned kLongTimeout = 60000;
constexpr unsigned kShortTimeout = 20000;

// One request; the data (length bytes at buffer) moves as direction says.
bool request(int fd, const uint8_t* cdb, uint8_t cdbLength, int direction, void* buffer,
             unsigned length, unsigned timeoutMs, uint8_t* sense = nullptr, bool checkStatus = true) {
    uint8_t senseBuffer[kSenseSize] = {};
    sg_io_hdr_t r;
    memset(&r, 0, sizeof r);
    r.interface_id = 'S';
    r.dxfer_direction = direction;
    r.cmd_len = cdbLength;
    r.mx_sb_len = kSenseSize;
    r.dxfer_len = length;
    r.dxferp = buffer;
    r.cmdp = const_cast<uint8_t*>(cdb);
    r.sbp = sense != nullptr ? sense : senseBuffer;
    r.timeout = timeoutMs;
    if (zav_sg_io(fd, &r) < 0)
        return false;
    return !checkStatus || zav::ata::requestSucceeded(r);
}

uint8_t* readPage(int fd, const uint8_t* cdb, uint8_t cdbLength, unsigned timeoutMs,
                  unsigned length = kData) {
    auto* data = static_cast<uint8_t*>(calloc(1, length));
    if (data == nullptr)
        return nullptr;
    if (!request(fd, cdb, cdbLength, SG_DXFER_FROM_DEV, data, length, timeoutMs)) {
        free(data);
        return nullptr;
    }
    return data;
}

bool identify(int fd, uint8_t* page) {
    static const uint8_t cdb[16] = {0x85, 0x08, 0x0E, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xEC, 0};
    return request(fd, cdb, 16, SG_DXFER_FROM_DEV, page, kData, kLongTimeout);
}

uint8_t* smartReadLog(int fd, uint8_t log) {
    const uint8_t cdb[16] = {0x85, 0x08, 0x0E, 0, 0xD5, 0, 1, 0, log, 0, 0x4F, 0, 0xC2, 0, 0xB0, 0};
    return readPage(fd, cdb, 16, kShortTimeout);
}

// LOG SENSE (10) of a page with cumulative values.
uint8_t* logSense(int fd, uint8_t page, unsigned length) {
    const uint8_t cdb[10] = {0x4D, 0, static_cast<uint8_t>(0x40 | page), 0, 0, 0,
                             static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 0};
    return readPage(fd, cdb, 10, kLongTimeout, length);
}

} // namespace

namespace zav::ata {

bool requestSucceeded(const sg_io_hdr_t& r) {
    if (r.host_status != 0)
        return false;
    if ((r.driver_status & ~0x08) != 0) // 0x08: sense data came back
        return false;
    if (r.status == 0) // GOOD
        return true;
    // CHECK CONDITION: only sense that says nothing went wrong counts as done.
    if (r.sb_len_wr == 0 || r.sbp == nullptr)
        return false;
    const uint8_t* s = r.sbp;
    uint8_t code = s[0] & 0x7F;
    uint8_t key = code >= 0x72 ? (r.sb_len_wr > 1 ? s[1] & 0x0F : 0xFF)
                               : (r.sb_len_wr > 2 ? s[2] & 0x0F : 0xFF);
    return key == 0 || key == 1; // NO SENSE, RECOVERED ERROR
}

int decodeHealthSense(const uint8_t* s, size_t length) {
    if (length < kSenseSize)
        return -1;
    uint8_t code = s[0] & 0x7F, key = 0, mid = 0, high = 0, status = 0;
    if (code >= 0x72) {
        key = s[1] & 0x0F;
        mid = s[17];
        high = s[19];
        status = s[21];
    } else if (code == 0x70 || code == 0x71) {
        key = s[2] & 0x0F;
        if (s[7] > 7) {
            mid = s[10];
            high = s[11];
        }
    }
    if (key == 3 || key == 4 || key == 5)
        return 2;
    if (status & 0x20)
        return 2;
    if (mid == 0x4F && high == 0xC2)
        return 1;
    if (mid == 0xF4 && high == 0x2C)
        return 0;
    return -1;
}

uint64_t identifyCapacity(const uint8_t* p) {
    auto word = [p](int w) { return static_cast<uint32_t>(p[2 * w] | p[2 * w + 1] << 8); };
    uint64_t sectors = static_cast<uint64_t>(word(100)) | static_cast<uint64_t>(word(101)) << 16 |
                       static_cast<uint64_t>(word(102)) << 32 |
                       static_cast<uint64_t>(word(103)) << 48;
    uint64_t sectorBytes = 512;
    uint32_t w106 = word(106);
    // Word 106 valid (bit 14 set, bit 15 clear) and "logical sector longer than 256 words".
    if ((w106 & 0xC000) == 0x4000 && (w106 & 0x1000)) {
        uint64_t words = word(117) | static_cast<uint64_t>(word(118)) << 16;
        if (words >= 256)
            sectorBytes = words * 2;
    }
    return sectors * sectorBytes;
}

void identifyFirmware(const uint8_t* p, char out[9]) {
    for (int i = 0; i < 8; i += 2) {
        out[i] = static_cast<char>(p[46 + i + 1]);
        out[i + 1] = static_cast<char>(p[46 + i]);
    }
    out[8] = '\0';
}

} // namespace zav::ata

extern "C" {

uint8_t* get_sata_devstat_page(int fd, int page) {
    const uint8_t cdb[16] = {0x85, 0x09, 0x0E, 0, 0, 0, 1, 0, 0x04, 0,
                             static_cast<uint8_t>(page), 0, 0, 0, 0x2F, 0};
    return readPage(fd, cdb, 16, kLongTimeout);
}

long get_sata_poweron_hours(int fd) {
    uint8_t* page = get_sata_devstat_page(fd, 1);
    if (page == nullptr)
        return -1;
    long hours = static_cast<long>(static_cast<uint32_t>(page[16] | page[17] << 8 | page[18] << 16 |
                                                         static_cast<uint32_t>(page[19]) << 24));
    free(page);
    return hours;
}

int get_sata_endurance_used(int fd) {
    uint8_t* page = get_sata_devstat_page(fd, 7);
    if (page == nullptr)
        return 255;
    int used = page[8];
    free(page);
    return used;
}

char* get_sata_Diskrev(int fd) {
    uint8_t page[kData] = {};
    if (!identify(fd, page))
        return nullptr;
    auto* text = static_cast<char*>(malloc(9));
    if (text != nullptr)
        zav::ata::identifyFirmware(page, text);
    return text;
}

uint64_t get_sata_capacity(int fd) {
    uint8_t page[kData] = {};
    if (!identify(fd, page))
        return 0;
    return zav::ata::identifyCapacity(page);
}

void send_sata_sct_cmd(int fd) {
    static const uint8_t cdb[16] = {0x85, 0x0A, 0x06, 0, 0xD6, 0,    1, 0,
                                    0xE0, 0,    0x4F, 0, 0xC2, 0, 0xB0, 0};
    uint8_t block[kData] = {};
    block[0] = 5; // action: data table
    block[2] = 1; // function: read table
    block[4] = 2; // table: temperature history
    request(fd, cdb, 16, SG_DXFER_TO_DEV, block, kData, kShortTimeout);
}

uint8_t* get_sata_sct_data(int fd) { return smartReadLog(fd, 0xE1); }
uint8_t* get_sata_sct_stat(int fd) { return smartReadLog(fd, 0xE0); }

int get_sata_health(int fd) {
    static const uint8_t cdb[16] = {0x85, 0x06, 0x2C, 0, 0xDA, 0, 0, 0, 0, 0, 0x4F, 0, 0xC2, 0, 0xB0, 0};
    uint8_t sense[kSenseSize] = {};
    if (!request(fd, cdb, 16, SG_DXFER_NONE, nullptr, 0, kShortTimeout, sense, false))
        return -1;
    return zav::ata::decodeHealthSense(sense, sizeof sense);
}

int get_scsi_temperature(int fd) {
    uint8_t* p = logSense(fd, 0x2F, 98);
    if (p == nullptr)
        return -1;
    int t = (p[0] & 0x3F) == 0x2F && p[10] < 255 ? p[10] : -1;
    free(p);
    return t;
}

int get_scsi_info_exception(int fd) {
    uint8_t* p = logSense(fd, 0x2F, 98);
    if (p == nullptr)
        return -1;
    int v = (p[0] & 0x3F) == 0x2F ? (p[8] << 8 | p[9]) : -1;
    free(p);
    return v;
}

uint8_t* get_scsi_log_page_list(int fd) { return logSense(fd, 0, 16); }

int get_scsi_ssd_wear(int fd) {
    uint8_t* p = logSense(fd, 0x11, 16);
    if (p == nullptr)
        return -1;
    int v = (p[0] & 0x3F) == 0x11 && p[3] == 8 ? p[11] : 255;
    free(p);
    return v;
}

long get_scsi_poweron_hours(int fd) {
    uint8_t* p = logSense(fd, 0x15, 32);
    if (p == nullptr)
        return -1;
    long v = (p[0] & 0x3F) == 0x15
                 ? static_cast<long>((static_cast<uint32_t>(p[8]) << 24 | p[9] << 16 | p[10] << 8 |
                                      p[11]) / 60)
                 : -1;
    free(p);
    return v;
}

int get_scsi_rotation_rate(int fd) {
    const uint8_t cdb[10] = {0x5A, 0, 0x04, 0, 0, 0, 0, 0x10, 0x00, 0};
    uint8_t* p = readPage(fd, cdb, 10, kLongTimeout, 4096);
    if (p == nullptr)
        return 0;
    int v = p[36] | p[37] << 8;
    free(p);
    return v;
}

int get_scsi_exception_control(int fd) {
    const uint8_t cdb[6] = {0x1A, 0x08, 0x1C, 0, 252, 0};
    uint8_t* p = readPage(fd, cdb, 6, kLongTimeout, 252);
    if (p == nullptr)
        return -1;
    // Mode parameter header (4 bytes), then the page: DEXCPT is bit 3 of byte 2.
    int v = (p[4 + 2] & 0x08) ? 0 : 1;
    free(p);
    return v;
}

uint64_t get_scsi_capacity(int fd) {
    const uint8_t cdb10[10] = {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    uint8_t d[32] = {};
    if (!request(fd, cdb10, 10, SG_DXFER_FROM_DEV, d, 8, kLongTimeout))
        return 0;
    uint64_t last = static_cast<uint32_t>(d[0]) << 24 | d[1] << 16 | d[2] << 8 | d[3];
    uint64_t block = static_cast<uint32_t>(d[4]) << 24 | d[5] << 16 | d[6] << 8 | d[7];
    if (last == 0xFFFFFFFF) {
        const uint8_t cdb16[16] = {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0};
        if (!request(fd, cdb16, 16, SG_DXFER_FROM_DEV, d, 32, kLongTimeout))
            return 0;
        last = 0;
        for (int i = 0; i < 8; ++i)
            last = last << 8 | d[i];
        block = static_cast<uint32_t>(d[8]) << 24 | d[9] << 16 | d[10] << 8 | d[11];
    }
    return (last + 1) * block;
}

uint8_t* get_scsi_inquiry(int fd, int evpd, int page) {
    const uint8_t cdb[6] = {0x12, static_cast<uint8_t>(evpd ? 1 : 0), static_cast<uint8_t>(page), 0,
                            252, 0};
    return readPage(fd, cdb, 6, kLongTimeout, 252);
}

int get_inquiry_device_type(const uint8_t* inquiry) { return inquiry ? inquiry[0] & 31 : -1; }

uint8_t* get_sata_temperature_page(int fd) { return get_sata_devstat_page(fd, 5); }
}
