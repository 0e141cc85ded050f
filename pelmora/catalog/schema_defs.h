// IndexDef, ViewDef and TriggerDef: the stored definitions of indexes, views and triggers,
// with their exact JSON forms (catalog row payloads).
//
// Readers refuse a row that lacks a required key rather than defaulting it: the catalog
// tells row kinds apart by which reader accepts the text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelmora/json/json_reader.h"
#include "pelmora/sql/statement.h"

namespace pelmora {

struct IndexDef {
    std::string name;
    std::string table;
    std::string column;                // first key term
    std::vector<std::string> columns;  // key terms; empty: `column` alone
    uint32_t root_page = 0;
    bool unique = false;
    std::optional<std::string> predicate_sql;

    // The key terms index upkeep uses.
    [[nodiscard]] std::vector<std::string> key_terms() const {
        return columns.empty() ? std::vector<std::string>{column} : columns;
    }
    friend bool operator==(const IndexDef&, const IndexDef&) = default;
};

struct ViewDef {
    std::string name;
    std::string query_sql;
    friend bool operator==(const ViewDef&, const ViewDef&) = default;
};

struct TriggerDef {
    std::string name;
    std::string table;
    TriggerTiming timing = TriggerTiming::Before;
    TriggerEvent event = TriggerEvent::Insert;
    std::optional<std::string> when_sql;
    std::string body_sql;
    friend bool operator==(const TriggerDef&, const TriggerDef&) = default;
};

[[nodiscard]] std::string serialize_index_def(const IndexDef& def);
[[nodiscard]] std::string serialize_view_def(const ViewDef& def);
[[nodiscard]] std::string serialize_trigger_def(const TriggerDef& def);
[[nodiscard]] json::JsonResult<IndexDef> deserialize_index_def(std::string_view payload);
[[nodiscard]] json::JsonResult<ViewDef> deserialize_view_def(std::string_view payload);
[[nodiscard]] json::JsonResult<TriggerDef> deserialize_trigger_def(std::string_view payload);

}  // namespace pelmora
