// Small SCSI and ATA (through SAT's ATA PASS-THROUGH) queries of one open
// disk, each one SG_IO request. Copies handed out are the caller's to free().
#pragma once

#include <cstddef>
#include <cstdint>
#include <scsi/sg.h>

extern "C" {

// The one place that issues the ioctl (tests replace it at link time).
int zav_sg_io(int fd, sg_io_hdr_t* request);

uint8_t* get_sata_devstat_page(int fd, int page);
long get_sata_poweron_hours(int fd);
// Percentage used; 255 when page 7 is not read.
int get_sata_endurance_used(int fd);
char* get_sata_Diskrev(int fd);
uint64_t get_sata_capacity(int fd);
void send_sata_sct_cmd(int fd);
uint8_t* get_sata_sct_data(int fd);
uint8_t* get_sata_sct_stat(int fd);
// 1 SMART OK, 0 threshold exceeded, 2 device error, -1 undefined.
int get_sata_health(int fd);

// Helpers of the family that no program of the suite calls.
int get_scsi_temperature(int fd);
int get_scsi_info_exception(int fd);
uint8_t* get_scsi_log_page_list(int fd);
int get_scsi_ssd_wear(int fd);
long get_scsi_poweron_hours(int fd);
int get_scsi_rotation_rate(int fd);
int get_scsi_exception_control(int fd);
uint64_t get_scsi_capacity(int fd);
uint8_t* get_scsi_inquiry(int fd, int evpd, int page);
int get_inquiry_device_type(const uint8_t* inquiry);
uint8_t* get_sata_temperature_page(int fd);
}

namespace zav::ata {

// The decoding of SMART RETURN STATUS from its sense data.
int decodeHealthSense(const uint8_t* sense, size_t length);
// True when the request came back done: no host or driver error (the driver's
// sense flag aside) and GOOD status, or sense that reports no error.
bool requestSucceeded(const sg_io_hdr_t& request);
// Capacity in bytes of an IDENTIFY page (words 100-103 times the logical
// sector size of words 106 and 117-118 where the page gives one).
uint64_t identifyCapacity(const uint8_t* identify);
// IDENTIFY words 23-26 in reading order, NUL-terminated (9 bytes).
void identifyFirmware(const uint8_t* identify, char out[9]);

} // namespace zav::ata
