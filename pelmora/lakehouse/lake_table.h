// LakeTable: the rows one input file gave, or the rows an exporter writes.
//
// Every row holds one value per column, in column order, and all rows share the one
// column-name list (reference-counted, never changed once built). The executor turns
// each row into a result Row without copying the names.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pelmora/sql/value.h"

namespace pelmora {

using LakeColumns = std::shared_ptr<const std::vector<std::string>>;

struct LakeTable {
    LakeColumns columns;
    std::vector<std::vector<Value>> rows;
};

[[nodiscard]] inline LakeColumns make_lake_columns(std::vector<std::string> names) {
    return std::make_shared<const std::vector<std::string>>(std::move(names));
}

}  // namespace pelmora
