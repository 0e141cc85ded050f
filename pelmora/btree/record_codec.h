// Record: the stored form of a row. varint(n), n type tags, then each value's payload:
//   0 Null, 1 Integer 0, 2 Integer 1, 3/4/5/6 Integer in 1/2/4/8 bytes (smallest width that
//   holds it), 7 Real (8 bytes, bit for bit), 8 Text / 9 Blob (varint length + bytes),
//   10 Vector (u16 count + count f32). Little-endian throughout.
// Decoding checks every length before use; damage is DbError::Corrupted.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pelmora/btree/varint.h"
#include "pelmora/error/db_error.h"
#include "pelmora/sql/value.h"

namespace pelmora {

inline constexpr size_t kMaxRecordVectorLen = 65535;

using ColumnNames = std::shared_ptr<const std::vector<std::string>>;

// A decoded record with its column names; the executors turn it into their result Row.
struct RecordRow {
    std::vector<Value> values;
    ColumnNames columns;
};

// A Vector longer than 65,535 elements cannot be stored (its count is 16 bits): Constraint.
[[nodiscard]] DbResult<Bytes> encode_record(std::span<const Value> values);
// Empties `out` (keeping its storage), then writes the record into it.
[[nodiscard]] DbResult<void> encode_record_into(std::span<const Value> values, Bytes& out);

// Empties `out`, then appends one value per stored value; mask[i] false (where the mask
// reaches) appends Null and skips the payload unread. An empty mask decodes everything.
// On failure `out` holds the values decoded so far.
[[nodiscard]] DbResult<void> decode_record(std::span<const uint8_t> bytes, const std::vector<bool>& mask,
                                           std::vector<Value>& out);
// decode_record's masked columns where every one of them holds an Integer and the record
// decodes without error: true with their values in `out` (which must have a slot for every
// column the mask covers; only the masked slots are written). False when decode_record
// would give anything else (an error, a NULL or another kind in a masked column), and also
// for records it reads the long way (a value count other than the mask's, a Vector, long
// varints): the caller then decodes. Nothing is built and no text is read, so a walk
// testing the row id touches only the record's header and that column.
[[nodiscard]] bool decode_integer_columns(std::span<const uint8_t> bytes, const std::vector<bool>& mask,
                                          std::span<Value> out);
// One stored value of a record as it lies: its tag, and its bytes after the header (`at`,
// `size`: the length prefix of a Text or Blob included; `data`: where the text or blob
// itself starts); for an Integer (tags 1 to 6), its value.
struct RecordField {
    uint8_t tag = 0;
    uint32_t at = 0, size = 0, data = 0;
    int64_t integer = 0;
};
// The values of a record that is exactly what encode_record_into writes for the values
// decode_record reads from it: true with one field per value in `out`. False for anything
// else (damage of any kind, a Vector, a count of 128 or more, a length of 2^14 or more, a
// wider form than needed, bytes after the last value); the caller then decodes. The UTF-8
// of texts is not checked here. So a record that splits can be rewritten value by value,
// the values kept copied byte for byte, and come out as the encoder would write it.
[[nodiscard]] bool split_record(std::span<const uint8_t> bytes, std::vector<RecordField>& out);
// decode_record with every column decoded, but the UTF-8 of texts where the mask is false
// left unchecked: their positions in `out` go to `unchecked`, in order, for
// check_deferred_texts. Every other check is made for every column, as decode_record makes
// it, so a record that decodes this way and passes that check decodes in full.
[[nodiscard]] DbResult<void> decode_record_deferring(std::span<const uint8_t> bytes, const std::vector<bool>& mask,
                                                     std::vector<Value>& out, std::vector<size_t>& unchecked);
// The error decode_record would give for the first of those texts that is not UTF-8.
[[nodiscard]] DbResult<void> check_deferred_texts(std::span<const Value> values, std::span<const size_t> unchecked);
// For a record decode_record has read with `mask`: the error a decode without the mask would
// give, which is that of the first text the mask skipped that is not UTF-8. The texts are
// checked where they lie, nothing is decoded.
[[nodiscard]] DbResult<void> check_skipped_texts(std::span<const uint8_t> bytes, const std::vector<bool>& mask);
// Decodes everything, padding with Null up to the column count (never truncating).
[[nodiscard]] DbResult<RecordRow> decode_row(std::span<const uint8_t> bytes, const ColumnNames& columns);
// decode_row's values into the caller's list, whose storage is reused: a scan decoding
// row after row into one list allocates nothing for values of the kinds it held before.
[[nodiscard]] DbResult<void> decode_row_values(std::span<const uint8_t> bytes, size_t column_count,
                                               std::vector<Value>& out);
// As decode_row, with masked-out columns left Null.
[[nodiscard]] DbResult<RecordRow> decode_record_into(std::span<const uint8_t> bytes, const ColumnNames& columns,
                                               const std::vector<bool>& mask);
// The record of which `head` holds the first bytes, cut after its first `count` values (all
// of them when it has fewer): none when `head` does not reach that far or a tag is unknown,
// and the caller then decodes the whole record.
[[nodiscard]] std::optional<Bytes> record_head(std::span<const uint8_t> head, size_t count);
[[nodiscard]] DbResult<RecordRow> decode_record_columns(std::span<const uint8_t> bytes,
                                                  const std::vector<std::string>& columns);

}  // namespace pelmora
