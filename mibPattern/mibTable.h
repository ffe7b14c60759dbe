// Tables of a MIB module: rows in a net-snmp container refreshed by a cache,
// answered by one GET handler from a column list the module declares once.
// A module writes its row type, its load and its column list; nothing else.
//
//   struct FanRow {
//       mib::RowIndex<2> head;               // first member: the row's index
//       char name[64];                       // text up to its first NUL
//       char serial[32];                     // text of a stored length ...
//       size_t serialLen;                    // ... cut to the buffer
//       long status;
//       u_long reads;
//       uint8_t date[8];                     // all of its bytes (DateAndTime)
//   };
//
//   constexpr oid kFanOid[] = {1, 3, 6, 1, 4, 1, 232, 99, 1};
//   constexpr u_char kFanIndex[] = {ASN_INTEGER, ASN_INTEGER};
//   constexpr mib::Column kFanColumns[] = {
//       mib::index(1, 0),                    // the first index value
//       mib::index(2, 1),
//       mib::text<&FanRow::name>(3),
//       mib::text<&FanRow::serial, &FanRow::serialLen>(4, mib::kEmptyNoSuchInstance),
//       mib::integer<&FanRow::status>(5),
//       mib::integer<&FanRow::reads>(6, ASN_COUNTER),   // Gauge32, TimeTicks alike
//       mib::bytes<&FanRow::date>(7),
//       mib::constant(8, 2),
//       mib::rule(9, fanHealth),             // int fanHealth(const void* row, var)
//   };                                       // 10: in range, undeclared: noSuchObject
//   int fanLoad(netsnmp_container* container);
//
//   constexpr mib::TableSpec kFanTable = {
//       .name = "kvrFanTable",               // also "<name> container"
//       .tableOid = kFanOid,
//       .index = kFanIndex,
//       .columns = kFanColumns,
//       .maxColumn = 10,                     // 0: the highest declared column
//       .cacheTimeout = 300,
//       .cacheMode = mib::kCacheRebuild,     // or kCacheRebuildPreload, kCacheKeep,
//       .load = fanLoad,                     //    kCacheKeepEmptied
//   };
//   void initialize_table_kvrFanTable(void) { mib::registerTable(kFanTable); }
//
// The load, in the rebuild modes (the container is empty when it runs):
//   FanRow* row = mib::createRow<FanRow>({slot, fan});
//   ...fill it...;  if (!mib::insertRow(container, row)) ...   // refused: row freed
// In the keep modes the rows stay and are updated in place:
//   FanRow* row = mib::findRow<FanRow>(container, {slot, fan});
//   if (row != nullptr) { log "Re-Use old entry"; compare, update; }
//   else { create, fill, insert; }
//
// Rows are allocated zero-filled by createRow, hold only fixed-size fields and
// are freed with free() (TableSpec::rowFree for anything else). The spec and
// its arrays must live as long as the process (constexpr at namespace scope).
#pragma once

#include "snmpIncludes.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <span>
#include <type_traits>

namespace zav::mib {

// Cache modes of the tables.
inline constexpr int kCacheRebuild = NETSNMP_CACHE_DONT_INVALIDATE_ON_SET;
inline constexpr int kCacheRebuildPreload = kCacheRebuild | NETSNMP_CACHE_PRELOAD;
inline constexpr int kCacheKeep = kCacheRebuild | NETSNMP_CACHE_DONT_FREE_BEFORE_LOAD |
                                  NETSNMP_CACHE_DONT_FREE_EXPIRED |
                                  NETSNMP_CACHE_DONT_AUTO_RELEASE | NETSNMP_CACHE_PRELOAD;
inline constexpr int kCacheKeepEmptied = kCacheKeep & ~NETSNMP_CACHE_DONT_FREE_BEFORE_LOAD;
static_assert(kCacheRebuild == 0x01 && kCacheRebuildPreload == 0x11 && kCacheKeep == 0x1F &&
              kCacheKeepEmptied == 0x1D);

// ---------------------------------------------------------------- rows

// The head of every row: net-snmp's index record and room for N index values.
template <size_t N> struct RowIndex {
    netsnmp_index index;
    oid value[N];
};

namespace detail {
template <class T> struct IndexCapacity;
template <size_t N> struct IndexCapacity<RowIndex<N>> {
    static constexpr size_t value = N;
};
void* allocRow(size_t size, size_t capacity, const oid* values, size_t count);
void* findRow(netsnmp_container* container, const oid* values, size_t count);
} // namespace detail

// Zero-filled row with its index set; nullptr when out of memory or when the
// index has more values than the row has room for.
template <class Row> Row* createRow(const oid* values, size_t count) {
    static_assert(std::is_standard_layout_v<Row> && std::is_trivially_copyable_v<Row>);
    static_assert(offsetof(Row, head) == 0, "the row's index comes first");
    constexpr size_t capacity = detail::IndexCapacity<decltype(Row::head)>::value;
    return static_cast<Row*>(detail::allocRow(sizeof(Row), capacity, values, count));
}
template <class Row> Row* createRow(std::initializer_list<oid> values) {
    return createRow<Row>(values.begin(), values.size());
}

// The row of that index, or nullptr.
template <class Row> Row* findRow(netsnmp_container* container, std::initializer_list<oid> values) {
    return static_cast<Row*>(detail::findRow(container, values.begin(), values.size()));
}
template <class Row> Row* findRow(netsnmp_container* container, const oid* values, size_t count) {
    return static_cast<Row*>(detail::findRow(container, values, count));
}

// Inserts the row; a refused row (its index is taken) is freed and false returned.
bool insertRow(netsnmp_container* container, void* row);

namespace detail {
template <class Row, class Fn> void eachRow(void* row, void* context) {
    (*static_cast<Fn*>(context))(*static_cast<Row*>(row));
}
} // namespace detail

// Calls fn(Row&) for every row, in index order.
template <class Row, class Fn> void forEachRow(netsnmp_container* container, Fn fn) {
    CONTAINER_FOR_EACH(container, (detail::eachRow<Row, Fn>), &fn);
}

// ---------------------------------------------------------------- columns

// Column flag: an empty text answers noSuchInstance instead of "".
inline constexpr unsigned kEmptyNoSuchInstance = 1;

struct Column;
// Sets the varbind; returns SNMP_ERR_NOERROR, or SNMP_NOSUCHINSTANCE /
// SNMP_NOSUCHOBJECT to answer with that exception.
using ColumnGet = int (*)(const void* row, const Column& column, netsnmp_variable_list* var);
// A module's own rule for a column whose value is worked out from the row.
using RowRule = int (*)(const void* row, netsnmp_variable_list* var);

struct Column {
    unsigned number;
    ColumnGet get;
    u_char asnType = ASN_INTEGER;
    unsigned flags = 0;
    long value = 0;             // constant, or index position
    const void* data = nullptr; // constant text or OID
    size_t size = 0;            // its length in bytes
    RowRule rule = nullptr;
};

// Helpers for rules.
int setInteger(netsnmp_variable_list* var, u_char asnType, long value);
int setText(netsnmp_variable_list* var, const void* text, size_t len, unsigned flags = 0);

namespace detail {
template <class M> struct Member;
template <class C, class T> struct Member<T C::*> {
    using Row = C;
    using Type = T;
};
template <auto F> using RowOf = typename Member<decltype(F)>::Row;
template <auto F> using TypeOf = typename Member<decltype(F)>::Type;
template <auto F> const TypeOf<F>& field(const void* row) {
    return static_cast<const RowOf<F>*>(row)->*F;
}

int getIndex(const void* row, const Column& c, netsnmp_variable_list* var);
int getConstant(const void* row, const Column& c, netsnmp_variable_list* var);
int getConstantData(const void* row, const Column& c, netsnmp_variable_list* var);
int getNoSuchInstance(const void* row, const Column& c, netsnmp_variable_list* var);
int getRule(const void* row, const Column& c, netsnmp_variable_list* var);
int setCounter64(netsnmp_variable_list* var, uint64_t value);
int setOid(netsnmp_variable_list* var, const oid* value, size_t count);

template <auto F> int getNumber(const void* row, const Column& c, netsnmp_variable_list* var) {
    using T = TypeOf<F>;
    static_assert(std::is_integral_v<T> || std::is_enum_v<T>, "integer column of a number");
    if constexpr (sizeof(T) == 8 && std::is_unsigned_v<T>)
        if (c.asnType == ASN_COUNTER64)
            return setCounter64(var, field<F>(row));
    return setInteger(var, c.asnType, static_cast<long>(field<F>(row)));
}

template <auto F> int getCText(const void* row, const Column& c, netsnmp_variable_list* var) {
    const auto& buf = field<F>(row);
    static_assert(std::is_array_v<std::remove_cvref_t<decltype(buf)>> && sizeof buf[0] == 1,
                  "text column of a character buffer");
    size_t len = 0;
    while (len < sizeof buf && buf[len] != 0)
        ++len;
    return setText(var, buf, len, c.flags);
}

template <auto F, auto L>
int getCountedText(const void* row, const Column& c, netsnmp_variable_list* var) {
    const auto& buf = field<F>(row);
    static_assert(std::is_array_v<std::remove_cvref_t<decltype(buf)>> && sizeof buf[0] == 1,
                  "text column of a byte buffer");
    size_t len = static_cast<size_t>(field<L>(row));
    return setText(var, buf, len < sizeof buf ? len : sizeof buf, c.flags);
}

template <auto F> int getBytes(const void* row, const Column& c, netsnmp_variable_list* var) {
    const auto& buf = field<F>(row);
    static_assert(std::is_array_v<std::remove_cvref_t<decltype(buf)>> && sizeof buf[0] == 1);
    return setText(var, buf, sizeof buf, c.flags);
}

template <auto F, auto L> int getOid(const void* row, const Column&, netsnmp_variable_list* var) {
    const auto& buf = field<F>(row);
    constexpr size_t capacity = std::extent_v<std::remove_cvref_t<decltype(buf)>>;
    static_assert(std::is_same_v<std::remove_cvref_t<decltype(buf[0])>, oid>);
    size_t count = static_cast<size_t>(field<L>(row));
    return setOid(var, buf, count < capacity ? count : capacity);
}
} // namespace detail

// INTEGER of index value `position` (0 = first).
constexpr Column index(unsigned number, unsigned position = 0) {
    return {.number = number, .get = detail::getIndex, .value = static_cast<long>(position)};
}
// A number field as INTEGER, or as ASN_GAUGE, ASN_COUNTER, ASN_TIMETICKS,
// ASN_UNSIGNED, ASN_COUNTER64 (a 64-bit unsigned field).
template <auto F> constexpr Column integer(unsigned number, u_char asnType = ASN_INTEGER) {
    return {.number = number, .get = detail::getNumber<F>, .asnType = asnType};
}
// A character buffer: up to its first NUL, or with L the stored length.
template <auto F> constexpr Column text(unsigned number, unsigned flags = 0) {
    return {.number = number, .get = detail::getCText<F>, .asnType = ASN_OCTET_STR, .flags = flags};
}
template <auto F, auto L> constexpr Column text(unsigned number, unsigned flags = 0) {
    return {.number = number,
            .get = detail::getCountedText<F, L>,
            .asnType = ASN_OCTET_STR,
            .flags = flags};
}
// A fixed-size byte field, all of it.
template <auto F> constexpr Column bytes(unsigned number) {
    return {.number = number, .get = detail::getBytes<F>, .asnType = ASN_OCTET_STR};
}
// An OID buffer with its stored number of sub-identifiers.
template <auto F, auto L> constexpr Column objectId(unsigned number) {
    return {.number = number, .get = detail::getOid<F, L>, .asnType = ASN_OBJECT_ID};
}
// The same value in every row.
constexpr Column constant(unsigned number, long value, u_char asnType = ASN_INTEGER) {
    return {.number = number, .get = detail::getConstant, .asnType = asnType, .value = value};
}
template <size_t N> constexpr Column constantText(unsigned number, const char (&text)[N]) {
    return {.number = number,
            .get = detail::getConstantData,
            .asnType = ASN_OCTET_STR,
            .data = text,
            .size = N - 1};
}
template <size_t N> constexpr Column constantOid(unsigned number, const oid (&value)[N]) {
    return {.number = number,
            .get = detail::getConstantData,
            .asnType = ASN_OBJECT_ID,
            .data = value,
            .size = N * sizeof(oid)};
}
// A column that is registered but has no value in any row.
constexpr Column noSuchInstance(unsigned number) {
    return {.number = number, .get = detail::getNoSuchInstance};
}
// The module's own rule.
constexpr Column rule(unsigned number, RowRule fn) {
    return {.number = number, .get = detail::getRule, .rule = fn};
}

// Answers one column of one row into var, as the table handler does:
// noSuchObject for a column the list does not declare.
int answerColumn(std::span<const Column> columns, const void* row, unsigned column,
                 netsnmp_variable_list* var);

// ---------------------------------------------------------------- tables

using ContainerLoad = int (*)(netsnmp_container*);
using RowFree = void (*)(void* row);

struct TableSpec {
    const char* name;                // table and handler registration name
    std::span<const oid> tableOid;   // rows at tableOid.1.<column>.<index>
    std::span<const u_char> index;   // ASN types of the index values
    std::span<const Column> columns; // in any order
    unsigned minColumn = 0;          // 0: the lowest declared column
    unsigned maxColumn = 0;          // 0: the highest declared column
    int cacheTimeout = 0;            // seconds
    int cacheMode = kCacheRebuild;
    ContainerLoad load = nullptr;     // fills or updates the container
    RowFree rowFree = nullptr;        // nullptr: free()
    const char* containerName = nullptr; // nullptr: "<name> container"
    // A load that returns a negative value leaves the cache invalid, so the
    // next request loads again (otherwise the cache keeps what it holds).
    bool retryFailedLoad = false;
};

// Registers the table (handler, container, table information, container-table
// and cache handlers, table), logging the step that failed and undoing what was
// made. Returns the table's container, or nullptr.
netsnmp_container* registerTable(const TableSpec& spec);

} // namespace zav::mib
