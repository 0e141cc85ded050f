// The older JSON form of an index bucket, read only:
//   {"entries":[{"value":<stored value>,"row_ids":[n,...]},...]}  or  [[<entries>]]
// Stored values: "Null", {"Integer":n}, {"Real":x}, {"Text":"..."}, {"Blob":[bytes]},
// {"Vector":[floats]}. Any failure is Corrupted "Invalid legacy index bucket: {}".
#pragma once

#include <span>

#include "pelmora/btree/index_bucket.h"

namespace pelmora {

[[nodiscard]] DbResult<IndexBucket> decode_legacy_index_bucket(std::span<const uint8_t> bytes);

}  // namespace pelmora
