// Installed-software inventory: one row per bulletin file of the host's
// image database, behind an error-checking mutex.
#pragma once

#include <cstdint>
#include <dirent.h>
#include <pthread.h>

extern "C" {

typedef struct {
    char name[128];
    char version[128];
    char installDate[128];
    char releaseDate[128];
    char vendor[128];
    char acceptanceLevel[128];
    char summary[256];
    char description[256];
    char kind[64];
} sw_installed_entry;

typedef struct {
    sw_installed_entry* entries;
    uint32_t count;
    pthread_mutex_t mutex;
    pthread_mutexattr_t mutexAttr;
} sw_installed_table_t;

extern sw_installed_table_t sw_installed_table;

void init_sw_installed_table(void);
sw_installed_entry* get_software_installed_table(uint32_t* count);
int lock_swtbl_mutex(void);
int unlock_swtbl_mutex(void);
int get_software_installed_entry(const char* name, sw_installed_entry* out);
void free_software_installed_table(void);
void deinit_sw_installed_table(void);
}

namespace zav::swinst {
inline constexpr const char* kBulletinsDir = "/var/db/esximg/bulletins/";
// get_software_installed_table over another folder (tests).
sw_installed_entry* buildFrom(const char* dir, uint32_t* count);
// The parser of the older bulletin layout, which nothing calls: the listed
// files (dir ends in "/") into consecutive rows; the number of rows.
uint32_t parse_bulletin_xml_files(dirent** list, int n, const char* dir, sw_installed_entry* rows);
} // namespace zav::swinst
