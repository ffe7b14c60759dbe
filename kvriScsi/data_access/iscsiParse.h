// Readers of the localcli iSCSI listings. Each takes one output line at a
// time (with or without its line feed); every text is cut to its field.
#pragma once

#include "iscsiRecords.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zav::iscsi {

// Copies the text into the field, cut to size - 1 characters.
void copyCut(char* field, size_t size, const char* text);

// Next blank-separated word from *cursor, cut to the field (the rest of a
// longer word is passed over, never taken as the next word). False when the
// line has no further word; the field is then empty.
bool nextWord(const char** cursor, char* field, size_t size);

uint32_t truthValue(const char* value);    // 1 with "true" in it, else 2
uint32_t digestValue(const char* value);   // 1 with "NONE" in it, else 4
uint32_t addressType(const char* address); // 1 with a '.' in it, else 2
uint32_t numberValue(const char* value);

// Column at which "Description" starts in the adapter list's header, 0 when
// the header has none.
size_t descriptionColumn(const char* header);

struct AdapterLine {
    char name[kNameSize];
    char driver[kTextSize];
    char state[kTextSize];
    char description[kTextSize];
};

// Four words (name, driver, state, one more) and the description from the
// column on. False when the line has fewer than four words.
bool parseAdapterLine(const char* line, size_t column, AdapterLine* out);

// "localcli iscsi adapter get -A <name>": the vendor two lines below a line
// holding the adapter's name, the driver version eight lines further.
class AdapterGetScan {
  public:
    AdapterGetScan(const char* name, char* vendor, size_t vendorSize, char* driverVersion,
                   size_t driverVersionSize);
    void feed(const char* line);

  private:
    const char* m_name;
    char* m_vendor;
    size_t m_vendorSize;
    char* m_driverVersion;
    size_t m_driverVersionSize;
    int m_sinceName = -1; // lines since the name line, -1 while scanning for it
};

// One line of the portal list: adapter, target, address, port, group tag.
bool parsePortalLine(const char* line, PortalRecord* out);

// Session and connection lists: each line holding "Adapter:" starts the
// next record (its second word is the adapter name) and the lines after it
// are taken by position. At most limit records are made.
template <class Record> class RecordListReader {
  public:
    explicit RecordListReader(size_t limit) : m_limit(limit) {}
    // False only when a record cannot be allocated.
    bool feed(const char* line);
    bool sawAdapterLine() const { return m_sawAdapter; }
    std::vector<Record>& records() { return m_records; }

  private:
    size_t m_limit;
    std::vector<Record> m_records;
    int m_position = -1; // line after the current "Adapter:" line; -1 outside a record
    bool m_sawAdapter = false;
};

using SessionListReader = RecordListReader<SessionRecord>;
using ConnectionListReader = RecordListReader<ConnectionRecord>;

} // namespace zav::iscsi
