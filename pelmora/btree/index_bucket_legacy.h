// The older JSON form of an index bucket, read only, with the strict reader of stored records:
//   {"entries":[{"value":<stored value>,"row_ids":[n,...]},...]}, each record also in its
//   array form ([[<entries>]], [<value>,[n,...]]). Values in their stored JSON form.
// Any failure is Corrupted "Invalid legacy index bucket: {}" with the reader's message.
#pragma once

#include <span>

#include "pelmora/btree/index_bucket.h"

namespace pelmora {

[[nodiscard]] DbResult<IndexBucket> decode_legacy_index_bucket(std::span<const uint8_t> bytes);

}  // namespace pelmora
