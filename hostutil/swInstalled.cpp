#include "swInstalled.h"

#include "logging.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <initializer_list>

sw_installed_table_t sw_installed_table;

namespace {

bool g_mutexReady = false;

// Copies the text between 'from' and 'until' (same line) into the field.
// A value without its end on the line is not taken.
void takeBetween(const char* from, const char* until, char* field, size_t size) {
    const char* end = strstr(from, until);
    if (end == nullptr)
        return;
    size_t n = static_cast<size_t>(end - from);
    if (n >= size)
        n = size - 1;
    memset(field, 0, size);
    memcpy(field, from, n);
}

void takeAttribute(const char* line, const char* tag, const char* attr, size_t skip, char* field,
                   size_t size) {
    if (strstr(line, tag) == nullptr)
        return;
    const char* at = strstr(line, attr);
    if (at == nullptr || strlen(at) < skip)
        return;
    takeBetween(at + skip, "\"", field, size);
}

void takeElement(const char* line, const char* open, const char* close, char* field, size_t size) {
    const char* at = strstr(line, open);
    if (at == nullptr || strstr(line, close) == nullptr)
        return;
    takeBetween(at + strlen(open), close, field, size);
}

void componentLine(const char* line, sw_installed_entry* row) {
    takeAttribute(line, "<componentNameSpec", "name=", 6, row->name, sizeof row->name);
    takeAttribute(line, "<componentVersionSpec", "version=", 9, row->version, sizeof row->version);
    takeElement(line, "<vendor>", "</vendor>", row->vendor, sizeof row->vendor);
    takeElement(line, "<summary>", "</summary>", row->summary, sizeof row->summary);
    takeElement(line, "<description>", "</description>", row->description, sizeof row->description);
    takeElement(line, "<releaseDate>", "</releaseDate>", row->releaseDate, sizeof row->releaseDate);
}

void bulletinLine(const char* line, sw_installed_entry* row) {
    takeElement(line, "<name>", "</name>", row->name, sizeof row->name);
    takeElement(line, "<version>", "</version>", row->version, sizeof row->version);
    for (const char* kind : {"module", "driver"}) {
        char tag[16];
        snprintf(tag, sizeof tag, "<tag>%s", kind);
        if (strstr(line, tag) != nullptr)
            snprintf(row->kind, sizeof row->kind, "%s", kind);
    }
    takeElement(line, "<vendor>", "</vendor>", row->vendor, sizeof row->vendor);
    takeElement(line, "<summary>", "</summary>", row->summary, sizeof row->summary);
    takeElement(line, "<description>", "</description>", row->description, sizeof row->description);
    takeElement(line, "<release-date>", "</release-date>", row->releaseDate,
                sizeof row->releaseDate);
    takeElement(line, "<installdate>", "</installdate>", row->installDate, sizeof row->installDate);
    takeElement(line, "<acceptance-level>", "</acceptance-level>", row->acceptanceLevel,
                sizeof row->acceptanceLevel);
}

// One row per listed file that opens (and passes the skip rule), its lines
// read by the layout's parser.
uint32_t parseFiles(dirent** list, int n, const char* dir, sw_installed_entry* rows,
                    bool (*skip)(const char* name, const char* path),
                    void (*parseLine)(const char*, sw_installed_entry*)) {
    uint32_t count = 0;
    for (int i = 0; i < n; ++i) {
        const char* name = list[i]->d_name;
        char path[256];
        snprintf(path, sizeof path, "%s%s", dir, name);
        if (skip(name, path))
            continue;
        FILE* file = fopen(path, "re");
        if (file == nullptr)
            continue;
        char line[4096];
        while (fgets(line, sizeof line, file) != nullptr)
            parseLine(line, &rows[count]);
        fclose(file);
        ++count;
    }
    return count;
}

bool skipComponent(const char* name, const char* path) {
    return name[0] == '.' || strstr(path, "unstable") != nullptr;
}

// "." and ".." open as folders: they are no bulletin.
bool skipBulletin(const char* name, const char* /*path*/) {
    return name[0] == '.' || strstr(name, "orig") != nullptr || strstr(name, ".sig") != nullptr;
}

uint32_t parse_component_xml_files(dirent** list, int n, const char* dir,
                                   sw_installed_entry* rows) {
    return parseFiles(list, n, dir, rows, skipComponent, componentLine);
}

} // namespace

namespace zav::swinst {

uint32_t parse_bulletin_xml_files(dirent** list, int n, const char* dir, sw_installed_entry* rows) {
    return parseFiles(list, n, dir, rows, skipBulletin, bulletinLine);
}

sw_installed_entry* buildFrom(const char* dir, uint32_t* count) {
    free_software_installed_table();
    dirent** list = nullptr;
    int n = scandir(dir, &list, nullptr, alphasort);
    if (n > 0) {
        logDebug("swCount [%d]. Allocating mem...\n", n);
        auto* rows = static_cast<sw_installed_entry*>(calloc(n, sizeof(sw_installed_entry)));
        if (rows != nullptr) {
            sw_installed_table.count = parse_component_xml_files(list, n, dir, rows);
            sw_installed_table.entries = rows;
            if (sw_installed_table.count == 0)
                free_software_installed_table(); // only "." and "..": no rows
        }
    }
    for (int i = 0; i < n; ++i)
        free(list[i]);
    free(list);
    if (count != nullptr)
        *count = sw_installed_table.count;
    return sw_installed_table.entries;
}

} // namespace zav::swinst

extern "C" {

void init_sw_installed_table(void) {
    if (!g_mutexReady) {
        pthread_mutexattr_init(&sw_installed_table.mutexAttr);
        pthread_mutexattr_settype(&sw_installed_table.mutexAttr, PTHREAD_MUTEX_ERRORCHECK);
        pthread_mutex_init(&sw_installed_table.mutex, &sw_installed_table.mutexAttr);
        g_mutexReady = true;
    }
    if (get_software_installed_table(nullptr) == nullptr)
        logInfo(" init_sw_installed_table(): get_software_installed_table() returned NULL "
                "table.\n");
}

sw_installed_entry* get_software_installed_table(uint32_t* count) {
    return zav::swinst::buildFrom(zav::swinst::kBulletinsDir, count);
}

int lock_swtbl_mutex(void) {
    return pthread_mutex_lock(&sw_installed_table.mutex);
}

int unlock_swtbl_mutex(void) {
    return pthread_mutex_unlock(&sw_installed_table.mutex);
}

int get_software_installed_entry(const char* name, sw_installed_entry* out) {
    if (name == nullptr || out == nullptr)
        return 0;
    if (lock_swtbl_mutex() != 0)
        return 0;
    int found = 0;
    for (uint32_t i = 0; sw_installed_table.entries != nullptr && i < sw_installed_table.count;
         ++i) {
        if (strcmp(sw_installed_table.entries[i].name, name) == 0) {
            *out = sw_installed_table.entries[i];
            found = 1;
            break;
        }
    }
    unlock_swtbl_mutex();
    return found;
}

void free_software_installed_table(void) {
    free(sw_installed_table.entries);
    sw_installed_table.entries = nullptr;
    sw_installed_table.count = 0;
}

void deinit_sw_installed_table(void) {
    free_software_installed_table();
    if (g_mutexReady) {
        pthread_mutex_destroy(&sw_installed_table.mutex);
        pthread_mutexattr_destroy(&sw_installed_table.mutexAttr);
        g_mutexReady = false;
    }
}
}
