// Time-travel records: past versions of the rows of versioned tables, one JSON
// TemporalRecord per version in "__sys_time_travel" keyed by record id.
//
// Version stamps are seconds since the epoch, strictly increasing: the engine state keeps
// the last stamp handed out, and recover_last_version_stamp raises it above every stamp in
// the store when a database is opened, so stamps keep increasing across a reopen even when
// the clock is behind. Record ids come from the store table's next row id, which the
// catalog raises above the store's largest key at every load.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pelmora/catalog/catalog.h"
#include "pelmora/json/json_reader.h"
#include "pelmora/sql/value.h"

namespace pelmora {

inline constexpr const char* kTimeTravelTable = "__sys_time_travel";
inline constexpr uint64_t kOpenVersion = UINT64_MAX;

struct TemporalRecord {
    uint64_t id = 0;
    std::string table_name;
    uint64_t row_id = 0;
    uint64_t valid_from = 0;
    uint64_t valid_to = kOpenVersion;
    std::vector<uint8_t> payload;
    friend bool operator==(const TemporalRecord&, const TemporalRecord&) = default;
};

[[nodiscard]] std::string serialize_temporal_record(const TemporalRecord& record);
[[nodiscard]] json::JsonResult<TemporalRecord> deserialize_temporal_record(std::string_view payload);

// Takes the next stamp given the clock's whole seconds (`now`) and the last stamp.
[[nodiscard]] uint64_t next_version_stamp(uint64_t& last_stamp, uint64_t now);
// As above with the system clock (0 before 1970).
[[nodiscard]] uint64_t next_version_stamp(uint64_t& last_stamp);
// The largest stamp stored in the store (0 when none), for the engine state at open.
[[nodiscard]] DbResult<uint64_t> recover_last_version_stamp(const Catalog& catalog, CatalogStorage& store);

// Whether writes to this table are versioned ("__sys_" tables never are).
[[nodiscard]] bool is_versioned(const TableDef& table, bool time_travel_setting);

[[nodiscard]] DbResult<void> write_time_travel_record(Catalog& catalog, CatalogStorage& store,
                                                      std::string_view table, uint64_t row_id,
                                                      std::span<const uint8_t> record, uint64_t valid_from,
                                                      uint64_t valid_to);
[[nodiscard]] DbResult<void> close_time_travel_version(Catalog& catalog, CatalogStorage& store,
                                                       std::string_view table, uint64_t row_id, uint64_t stamp);

// The rows of `table` visible at `read_time`, decoded against its current columns, in key
// order of their versions. No store: no rows. A version that does not decode fails.
[[nodiscard]] DbResult<std::vector<std::vector<Value>>> read_time_travel_rows(
    const Catalog& catalog, CatalogStorage& store, std::string_view table, uint64_t read_time,
    const std::vector<std::string>& column_names);

}  // namespace pelmora
