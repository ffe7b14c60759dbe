/*
 * Turns a TableSpec into a read-only SNMP table and answers requests from its rows. registerTable
 * stacks the net-snmp handlers so that a request meets the cache first, where cacheLoad may refill
 * the container, then the row lookup, and last tableHandler, which passes the found row to
 * answerColumn. One Registered record ties the spec to its container and is shared by the cache
 * callbacks and the handler. A module's load fills the container through the row helpers, and a
 * Column carries the getter that turns a row into a varbind value.
 */
#include "mibTable.h"

#include <cstring>
#include <string>

namespace zav::mib {

namespace detail {

// For a row with RowIndex<2>, the values {2, 5} give len 2 and are copied into the row; three
// values, or none, give nullptr before anything is allocated.
void* allocRow(size_t size, size_t capacity, const oid* values, size_t count) {
    if (count == 0 || count > capacity)
        return nullptr;
    void* row = calloc(1, size);
    if (row == nullptr)
        return nullptr;
    // Every RowIndex<N> lays out its values right after the index record.
    static_assert(offsetof(RowIndex<1>, value) == offsetof(RowIndex<8>, value));
    auto* index = static_cast<netsnmp_index*>(row);
    auto* stored = reinterpret_cast<oid*>(static_cast<char*>(row) + offsetof(RowIndex<1>, value));
    memcpy(stored, values, count * sizeof(oid));
    index->len = count;
    // The index points into its own row, so a row must stay at its address: a byte copy would
    // still refer to the old one's values.
    index->oids = stored;
    return row;
}

// The key borrows the caller's values just for the lookup. Its len counts sub-identifiers, not
// bytes.
void* findRow(netsnmp_container* container, const oid* values, size_t count) {
    netsnmp_index key;
    key.len = count;
    key.oids = const_cast<oid*>(values);
    return CONTAINER_FIND(container, &key);
}

int getIndex(const void* row, const Column& c, netsnmp_variable_list* var) {
    const auto* index = static_cast<const netsnmp_index*>(row);
    // The position is zero-based: position 1 needs an index of at least two values. A negative one
    // turns into a huge size_t and is refused as well.
    if (static_cast<size_t>(c.value) >= index->len)
        return SNMP_NOSUCHINSTANCE;
    return setInteger(var, c.asnType, static_cast<long>(index->oids[c.value]));
}

int getConstant(const void*, const Column& c, netsnmp_variable_list* var) {
    return setInteger(var, c.asnType, c.value);
}

int getConstantData(const void*, const Column& c, netsnmp_variable_list* var) {
    // The size is in bytes for text and OIDs alike; constantText has already left out the closing
    // NUL.
    snmp_set_var_typed_value(var, c.asnType, c.data, c.size);
    return SNMP_ERR_NOERROR;
}

int getNoSuchInstance(const void*, const Column&, netsnmp_variable_list*) {
    return SNMP_NOSUCHINSTANCE;
}

int getRule(const void* row, const Column& c, netsnmp_variable_list* var) {
    return c.rule(row, var);
}

int setCounter64(netsnmp_variable_list* var, uint64_t value) {
    // net-snmp keeps a Counter64 as two 32-bit halves even where u_long is 64 bits wide, hence the
    // mask. 0x100000005 becomes high 1, low 5.
    struct counter64 c64;
    c64.high = static_cast<u_long>(value >> 32);
    c64.low = static_cast<u_long>(value & 0xFFFFFFFFu);
    snmp_set_var_typed_value(var, ASN_COUNTER64, &c64, sizeof c64);
    return SNMP_ERR_NOERROR;
}

int setOid(netsnmp_variable_list* var, const oid* value, size_t count) {
    snmp_set_var_typed_value(var, ASN_OBJECT_ID, value, count * sizeof(oid));
    return SNMP_ERR_NOERROR;
}

} // namespace detail

// Ownership passes to the container on success. After false the row is gone and the caller must
// not touch it.
bool insertRow(netsnmp_container* container, void* row) {
    if (CONTAINER_INSERT(container, row) == 0)
        return true;
    free(row);
    return false;
}

int setInteger(netsnmp_variable_list* var, u_char asnType, long value) {
    snmp_set_var_typed_integer(var, asnType, value);
    return SNMP_ERR_NOERROR;
}

int setText(netsnmp_variable_list* var, const void* text, size_t len, unsigned flags) {
    // Without the flag an empty text is a valid answer, a string of length 0.
    if (len == 0 && (flags & kEmptyNoSuchInstance) != 0)
        return SNMP_NOSUCHINSTANCE;
    snmp_set_var_typed_value(var, ASN_OCTET_STR, text, len);
    return SNMP_ERR_NOERROR;
}

int answerColumn(std::span<const Column> columns, const void* row, unsigned column,
                 netsnmp_variable_list* var) {
    // The first entry with the number wins, so a second declaration of the same column is never
    // reached.
    for (const Column& c : columns)
        if (c.number == column)
            return c.get(row, c, var);
    return SNMP_NOSUCHOBJECT;
}

namespace {

// What the cache and the handler of one registered table carry.
struct Registered {
    const TableSpec* spec;
    netsnmp_container* container;
};

int cacheLoad(netsnmp_cache* cache, void* magic) {
    auto* table = static_cast<Registered*>(magic);
    if (cache == nullptr || table == nullptr || table->container == nullptr) {
        snmp_log(LOG_ERR, "invalid cache for %s_cache_load\n",
                 table != nullptr ? table->spec->name : "");
        return -1;
    }
    // Whatever the load reports, the cache holds what it read, unless the
    // table asks for another try.
    int rc = table->spec->load(table->container);
    // A load returning -1 with retryFailedLoad unset yields 0, so the cache counts as loaded until
    // cacheTimeout runs out.
    return rc < 0 && table->spec->retryFailedLoad ? -1 : 0;
}

// CONTAINER_CLEAR passes just one untyped context, so the spec's rowFree travels in it as a
// pointer and is cast back here.
void freeRow(void* row, void* context) {
    auto rowFree = reinterpret_cast<RowFree>(context);
    if (rowFree != nullptr)
        rowFree(row);
    else
        free(row);
}

void cacheFree(netsnmp_cache* cache, void* magic) {
    auto* table = static_cast<Registered*>(magic);
    if (cache == nullptr || table == nullptr || table->container == nullptr) {
        snmp_log(LOG_ERR, "invalid cache in %s_cache_free\n",
                 table != nullptr ? table->spec->name : "");
        return;
    }
    // Removes and frees the rows but keeps the container itself, which the next load fills again.
    CONTAINER_CLEAR(table->container, freeRow, reinterpret_cast<void*>(table->spec->rowFree));
}

int tableHandler(netsnmp_mib_handler* handler, netsnmp_handler_registration*,
                 netsnmp_agent_request_info* reqinfo, netsnmp_request_info* requests) {
    // A GETNEXT arrives here as a GET, since the container-table handler has already moved it on
    // to the next row.
    if (reqinfo->mode != MODE_GET)
        return SNMP_ERR_NOERROR;
    const TableSpec& spec = *static_cast<Registered*>(handler->myvoid)->spec;
    for (netsnmp_request_info* request = requests; request != nullptr; request = request->next) {
        if (request->processed)
            continue;
        void* row = netsnmp_container_table_row_extract(request);
        netsnmp_table_request_info* info = netsnmp_extract_table_info(request);
        if (row == nullptr || info == nullptr) {
            snmp_log(LOG_ERR, "could not extract table entry or info for %s\n", spec.name);
            snmp_set_var_typed_value(request->requestvb, ASN_NULL, nullptr, 0);
            if (row == nullptr)
                netsnmp_set_request_error(reqinfo, request, SNMP_NOSUCHINSTANCE);
            continue;
        }
        int rc = answerColumn(spec.columns, row, info->colnum, request->requestvb);
        // Only these two exceptions are passed on; other return codes of a getter or rule leave
        // the varbind as it is.
        if (rc == SNMP_NOSUCHOBJECT || rc == SNMP_NOSUCHINSTANCE)
            netsnmp_set_request_error(reqinfo, request, rc);
    }
    return SNMP_ERR_NOERROR;
}

// A lo of 0 means no column seen yet. Columns 1 to 9 with maxColumn 10 give 1 to 10, so column 10
// gets as far as answerColumn and its noSuchObject.
void columnRange(const TableSpec& spec, unsigned* low, unsigned* high) {
    unsigned lo = 0, hi = 0;
    for (const Column& c : spec.columns) {
        if (lo == 0 || c.number < lo)
            lo = c.number;
        if (c.number > hi)
            hi = c.number;
    }
    *low = spec.minColumn != 0 ? spec.minColumn : lo;
    *high = spec.maxColumn != 0 ? spec.maxColumn : hi;
}

} // namespace

netsnmp_container* registerTable(const TableSpec& spec) {
    const char* name = spec.name;
    auto* table = new Registered{&spec, nullptr};
    netsnmp_handler_registration* reg = netsnmp_create_handler_registration(
        name, tableHandler, spec.tableOid.data(), spec.tableOid.size(), HANDLER_CAN_RONLY);
    if (reg == nullptr) {
        snmp_log(LOG_ERR, "error creating handler registration for %s\n", name);
        delete table;
        return nullptr;
    }
    reg->handler->myvoid = table;

    // net-snmp tries the names between the colons in turn, so a container type registered under
    // the table's own name is preferred to the general table_container.
    std::string lookup = std::string(name) + ":table_container";
    netsnmp_container* container = netsnmp_container_find(lookup.c_str());
    if (container == nullptr) {
        snmp_log(LOG_ERR, "error creating container for %s\n", name);
        netsnmp_handler_registration_free(reg);
        delete table;
        return nullptr;
    }
    std::string cname = spec.containerName ? spec.containerName : std::string(name) + " container";
    free(container->container_name);
    container->container_name = strdup(cname.c_str());
    table->container = container;

    // These three are declared ahead of the first goto because C++ forbids jumping past an
    // initialized variable.
    netsnmp_table_registration_info* tinfo = SNMP_MALLOC_TYPEDEF(netsnmp_table_registration_info);
    netsnmp_mib_handler* handler = nullptr;
    netsnmp_cache* cache = nullptr;
    if (tinfo == nullptr) {
        snmp_log(LOG_ERR, "error allocating table registration for %s\n", name);
        goto fail;
    }
    // The order of the types must match the order of the values given to createRow, as both
    // describe the same index.
    for (u_char type : spec.index)
        netsnmp_table_helper_add_index(tinfo, type);
    columnRange(spec, &tinfo->min_column, &tinfo->max_column);

    handler =
        netsnmp_container_table_handler_get(tinfo, container, TABLE_CONTAINER_KEY_NETSNMP_INDEX);
    if (handler == nullptr) {
        snmp_log(LOG_ERR, "error allocating table registration for %s\n", name);
        goto fail;
    }
    // An injected handler goes in front of those already there. The cache handler must therefore
    // be injected after this one, so that it refreshes the container before a row is looked up.
    if (netsnmp_inject_handler(reg, handler) != SNMPERR_SUCCESS) {
        snmp_log(LOG_ERR, "error injecting container_table handler for %s\n", name);
        netsnmp_handler_free(handler);
        goto fail;
    }
    handler = nullptr;

    cache = netsnmp_cache_create(spec.cacheTimeout, cacheLoad, cacheFree, spec.tableOid.data(),
                                 spec.tableOid.size());
    if (cache == nullptr) {
        snmp_log(LOG_ERR, "error creating cache for %s\n", name);
        goto fail;
    }
    // Flags and magic must be set before netsnmp_cache_handler_get, which with
    // NETSNMP_CACHE_PRELOAD runs cacheLoad right away; table->container has to be filled in by
    // then too.
    cache->flags = spec.cacheMode;
    cache->magic = table;
    handler = netsnmp_cache_handler_get(cache);
    if (handler == nullptr) {
        snmp_log(LOG_ERR, "error creating cache handler for %s\n", name);
        netsnmp_cache_free(cache);
        goto fail;
    }
    if (netsnmp_inject_handler(reg, handler) != SNMPERR_SUCCESS) {
        snmp_log(LOG_ERR, "error injecting cache handler for %s\n", name);
        netsnmp_handler_free(handler);
        table = nullptr; // the cache may still point at it
        goto fail;
    }
    if (netsnmp_register_table(reg, tinfo) != SNMPERR_SUCCESS) {
        // net-snmp frees the registration and its handlers on this failure;
        // the cache may stay on its list, so what it points at stays too.
        snmp_log(LOG_ERR, "error registering table handler for %s\n", name);
        return nullptr;
    }
    return container;

// Reached only before netsnmp_register_table is called. The registration and container exist at
// each jump here, so tinfo alone is tested, and deleting a null table does nothing.
fail:
    if (tinfo != nullptr)
        netsnmp_table_registration_info_free(tinfo);
    netsnmp_handler_registration_free(reg);
    CONTAINER_FREE(container);
    delete table;
    return nullptr;
}

} // namespace zav::mib
