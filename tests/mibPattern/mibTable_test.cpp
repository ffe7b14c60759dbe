// Column declarations answered as the table handler answers them, and the
// row helpers over a real net-snmp table container.
#include "mibPattern.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace zav;

namespace {

struct Row {
    mib::RowIndex<2> head;
    char name[8];
    char full[4];    // no terminating zero
    char serial[6];
    size_t serialLen;
    char empty[4];
    long level;
    u_long reads;
    uint64_t octets;
    uint8_t date[8];
    oid id[4];
    size_t idLen;
};

int doubleLevel(const void* data, netsnmp_variable_list* var) {
    return mib::setInteger(var, ASN_GAUGE, 2 * static_cast<const Row*>(data)->level);
}

constexpr oid kZeroDotZero[] = {0, 0};

constexpr mib::Column kColumns[] = {
    mib::index(1, 0),
    mib::index(2, 1),
    mib::text<&Row::name>(3),
    mib::text<&Row::full>(4),
    mib::text<&Row::serial, &Row::serialLen>(5),
    mib::text<&Row::empty>(6, mib::kEmptyNoSuchInstance),
    mib::text<&Row::empty>(7),
    mib::integer<&Row::level>(8),
    mib::integer<&Row::reads>(9, ASN_COUNTER),
    mib::integer<&Row::octets>(10, ASN_COUNTER64),
    mib::bytes<&Row::date>(11),
    mib::objectId<&Row::id, &Row::idLen>(12),
    mib::constant(13, -1),
    mib::constantText(14, "n/a"),
    mib::constantOid(15, kZeroDotZero),
    mib::noSuchInstance(16),
    mib::rule(17, doubleLevel),
    mib::index(18, 2), // the row has only two index values
};

struct VarFree {
    void operator()(netsnmp_variable_list* v) const { snmp_free_var(v); }
};
using Var = std::unique_ptr<netsnmp_variable_list, VarFree>;

struct Answer {
    int rc;
    u_char type;
    std::string bytes; // value as stored: text, or the raw integer/OID words
};

Answer answer(const Row* row, unsigned column) {
    Var var(SNMP_MALLOC_TYPEDEF(netsnmp_variable_list));
    int rc = mib::answerColumn(kColumns, row, column, var.get());
    return {rc, var->type, std::string(reinterpret_cast<const char*>(var->val.string), var->val_len)};
}

std::string longBytes(long v) {
    return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

std::string oidBytes(std::vector<oid> v) {
    return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(oid));
}

Row* sampleRow() {
    Row* row = mib::createRow<Row>({7, 42});
    memcpy(row->name, "fan", 3);
    memcpy(row->full, "abcd", 4);
    memcpy(row->serial, "SN1234", 6);
    row->serialLen = 99; // longer than the buffer: cut to it
    row->level = -5;
    row->reads = 4000000000UL;
    row->octets = 0x100000002ULL;
    const uint8_t date[8] = {0x07, 0xE8, 2, 29, 23, 59, 58, 0};
    memcpy(row->date, date, 8);
    const oid id[3] = {1, 3, 6};
    memcpy(row->id, id, sizeof id);
    row->idLen = 3;
    return row;
}

TEST(MibColumns, EachKindAnswersItsSyntaxAndValue) {
    std::unique_ptr<Row, decltype(&free)> row(sampleRow(), &free);
    struct Case {
        unsigned column;
        int rc;
        u_char type;
        std::string value;
    };
    const Case cases[] = {
        {1, SNMP_ERR_NOERROR, ASN_INTEGER, longBytes(7)},
        {2, SNMP_ERR_NOERROR, ASN_INTEGER, longBytes(42)},
        {3, SNMP_ERR_NOERROR, ASN_OCTET_STR, "fan"},
        {4, SNMP_ERR_NOERROR, ASN_OCTET_STR, "abcd"},
        {5, SNMP_ERR_NOERROR, ASN_OCTET_STR, "SN1234"},
        {6, SNMP_NOSUCHINSTANCE, 0, ""},
        {7, SNMP_ERR_NOERROR, ASN_OCTET_STR, ""},
        {8, SNMP_ERR_NOERROR, ASN_INTEGER, longBytes(-5)},
        {9, SNMP_ERR_NOERROR, ASN_COUNTER, longBytes(4000000000L)},
        {11, SNMP_ERR_NOERROR, ASN_OCTET_STR, std::string("\x07\xE8\x02\x1D\x17\x3B\x3A\x00", 8)},
        {12, SNMP_ERR_NOERROR, ASN_OBJECT_ID, oidBytes({1, 3, 6})},
        {13, SNMP_ERR_NOERROR, ASN_INTEGER, longBytes(-1)},
        {14, SNMP_ERR_NOERROR, ASN_OCTET_STR, "n/a"},
        {15, SNMP_ERR_NOERROR, ASN_OBJECT_ID, oidBytes({0, 0})},
        {16, SNMP_NOSUCHINSTANCE, 0, ""},
        {17, SNMP_ERR_NOERROR, ASN_GAUGE, longBytes(-10)},
        {18, SNMP_NOSUCHINSTANCE, 0, ""},
        {19, SNMP_NOSUCHOBJECT, 0, ""},
        {0, SNMP_NOSUCHOBJECT, 0, ""},
    };
    for (const Case& c : cases) {
        Answer a = answer(row.get(), c.column);
        EXPECT_EQ(a.rc, c.rc) << "column " << c.column;
        if (c.rc != SNMP_ERR_NOERROR)
            continue;
        EXPECT_EQ(a.type, c.type) << "column " << c.column;
        EXPECT_EQ(a.bytes, c.value) << "column " << c.column;
    }
}

TEST(MibColumns, Counter64SplitsIntoHighAndLowWords) {
    std::unique_ptr<Row, decltype(&free)> row(sampleRow(), &free);
    Var var(SNMP_MALLOC_TYPEDEF(netsnmp_variable_list));
    ASSERT_EQ(mib::answerColumn(kColumns, row.get(), 10, var.get()), SNMP_ERR_NOERROR);
    ASSERT_EQ(var->type, ASN_COUNTER64);
    EXPECT_EQ(var->val.counter64->high, 1u);
    EXPECT_EQ(var->val.counter64->low, 2u);
}

TEST(MibRows, IndexIsCheckedAndKeptInTheRow) {
    EXPECT_EQ(mib::createRow<Row>({1, 2, 3}), nullptr); // room for two
    EXPECT_EQ(mib::createRow<Row>({}), nullptr);
    Row* row = mib::createRow<Row>({5});
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->head.index.len, 1u);
    EXPECT_EQ(row->head.index.oids, row->head.value);
    EXPECT_EQ(row->head.value[0], 5u);
    EXPECT_EQ(row->level, 0);
    free(row);
}

TEST(MibRows, ContainerFindsRowsByIndexAndRefusesATakenOne) {
    netsnmp_container_init_list();
    netsnmp_container* container = netsnmp_container_find("mibTableTest:table_container");
    ASSERT_NE(container, nullptr);
    const std::vector<std::vector<oid>> indexes = {{2, 1}, {1, 9}, {1, 10}, {2}};
    for (const auto& index : indexes) {
        Row* row = mib::createRow<Row>(index.data(), index.size());
        row->level = static_cast<long>(index.size() * 100 + index[0] * 10 + index.back());
        EXPECT_TRUE(mib::insertRow(container, row));
    }
    EXPECT_FALSE(mib::insertRow(container, mib::createRow<Row>({1, 9}))); // freed
    EXPECT_EQ(CONTAINER_SIZE(container), 4u);

    Row* found = mib::findRow<Row>(container, {1, 10});
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->level, 220);
    EXPECT_EQ(mib::findRow<Row>(container, {1}), nullptr);
    EXPECT_EQ(mib::findRow<Row>(container, {3, 1}), nullptr);

    std::vector<long> order;
    mib::forEachRow<Row>(container, [&](Row& r) { order.push_back(r.level); });
    // Index order: 1.9, 1.10, 2, 2.1.
    EXPECT_EQ(order, (std::vector<long>{219, 220, 122, 221}));

    CONTAINER_CLEAR(container, [](void* r, void*) { free(r); }, nullptr);
    CONTAINER_FREE(container);
}

} // namespace
