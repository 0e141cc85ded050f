// LakeTable: the rows one input file gave, or the rows an exporter writes.
//
// Every row holds one value per column, in column order, and all rows share the one
// column-name list (reference-counted, never changed once built). The executor turns
// each row into a result Row without copying the names.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pelmora/error/db_error.h"
#include "pelmora/sql/value.h"

namespace pelmora {

using LakeColumns = std::shared_ptr<const std::vector<std::string>>;

struct LakeTable {
    LakeColumns columns;
    std::vector<std::vector<Value>> rows;
};

// Takes one batch of one file's rows, and may move the rows out (not the columns); its
// error ends the reading.
// Each file gives at least one batch (maybe without rows) and its batches share one
// column list.
using LakeBatchSink = std::function<DbResult<void>(LakeTable& batch)>;

// Names of the columns whose CSV and TSV fields are kept as the text they are (empty and
// null fields aside) instead of being typed: the TEXT columns a COPY writes into. ASCII
// case is ignored.
using LakeTextColumns = std::vector<std::string>;

[[nodiscard]] inline LakeColumns make_lake_columns(std::vector<std::string> names) {
    return std::make_shared<const std::vector<std::string>>(std::move(names));
}

}  // namespace pelmora
