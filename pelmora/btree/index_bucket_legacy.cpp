/*
 * Streams the JSON text of a bucket through one JsonReader into an IndexBucket. read_bucket walks
 * the entries and hands the same reader to read_entry for each one, so every callback must consume
 * exactly its own value before the next runs. The first reader error ends the walk, and
 * decode_legacy_index_bucket turns it into a DbError.
 */
#include "pelmora/btree/index_bucket_legacy.h"

#include <fmt/format.h>

#include "pelmora/json/json_reader.h"
#include "pelmora/json/stored_value.h"

namespace pelmora {
namespace {

using json::FieldMode;
using json::JsonReader;
using json::JsonResult;

constexpr json::FieldSpec kBucketFields[] = {{"entries", FieldMode::Required}};
constexpr json::RecordSpec kBucketSpec{"IndexBucket", kBucketFields};
// The callback in read_entry gets a field's position in this array: 0 is the value, the other the
// row ids. Reordering the fields means changing that test too.
constexpr json::FieldSpec kEntryFields[] = {{"value", FieldMode::Required}, {"row_ids", FieldMode::Required}};
constexpr json::RecordSpec kEntrySpec{"IndexPostingEntry", kEntryFields};

JsonResult<IndexPostingEntry> read_entry(JsonReader& r) {
    IndexPostingEntry entry;
    auto res = r.read_record(kEntrySpec, [&](size_t field) -> JsonResult<void> {
        if (field == 0) {
            auto v = deserialize_value(r);
            if (!v) return std::unexpected(v.error());
            entry.value = std::move(*v);
            return {};
        }
        // Row ids are appended in text order, duplicates included.
        return r.read_seq([&]() -> JsonResult<void> {
            auto id = r.read_unsigned(UINT64_MAX, "u64");
            if (!id) return std::unexpected(id.error());
            entry.row_ids.push_back(*id);
            return {};
        });
    });
    if (!res) return std::unexpected(res.error());
    return entry;
}

JsonResult<IndexBucket> read_bucket(std::string_view text) {
    JsonReader r(text);
    IndexBucket bucket;
    auto res = r.read_record(kBucketSpec, [&](size_t) -> JsonResult<void> {
        return r.read_seq([&]() -> JsonResult<void> {
            auto e = read_entry(r);
            if (!e) return std::unexpected(e.error());
            bucket.entries.push_back(std::move(*e));
            return {};
        });
    });
    if (!res) return std::unexpected(res.error());
    if (auto end = r.finish(); !end) return std::unexpected(end.error());
    return bucket;
}

}  // namespace

DbResult<IndexBucket> decode_legacy_index_bucket(std::span<const uint8_t> bytes) {
    // The text is viewed in place, not copied, so `bytes` must stay valid until read_bucket
    // returns.
    auto bucket = read_bucket(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!bucket) {
        return std::unexpected(DbError::corrupted(fmt::format("Invalid legacy index bucket: {}", bucket.error().message())));
    }
    return std::move(*bucket);
}

}  // namespace pelmora
