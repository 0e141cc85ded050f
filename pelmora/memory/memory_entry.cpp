/*
 * Turns memory entries into stored records and back. Writing uses one binary form, which
 * `store_memory_entry` inserts in the memory table under the entry's ID. Reading accepts two: a
 * payload that starts with the record magic goes to the binary decoder, anything else is parsed as
 * JSON. The binary form carries no field names, so encoder and decoder must go through the fields
 * in the same order, and the JSON side depends on field positions in its table. The helpers at the
 * end convert between standard containers and the entry's own text and vector types.
 */
#include "pelmora/memory/memory_entry.h"

#include <bit>
#include <cstring>
#include <limits>
#include <string_view>

#include "pelmora/btree/btree.h"
#include "pelmora/catalog/pager_catalog_storage.h"
#include "pelmora/json/json_reader.h"

namespace pelmora {

namespace {

// Both the encoder's copy and the decoder's comparison take this many bytes of
// `kMemoryRecordMagic`, without a terminating zero.
constexpr size_t kMagicLen = 8;
// The order here is the order in the binary record and must match the pointers in `optional_text`.
// Moving a name in one place only would label errors wrongly; moving both would make existing
// records decode into the wrong fields.
constexpr std::string_view kOptionalTextFields[] = {"namespace", "session_id", "external_id", "source_version",
                                                     "embedding_model"};

// `i` is a position in `kOptionalTextFields`, 0 to 4, and is not checked.
std::optional<MemoryText>* optional_text(MemoryEntry& e, size_t i) {
    std::optional<MemoryText>* fields[] = {&e.namespace_name, &e.session_id, &e.external_id, &e.source_version,
                                           &e.embedding_model};
    return fields[i];
}

// The cast only lets both overloads share one table; the result is const again, so nothing is
// written through it.
const std::optional<MemoryText>& optional_text(const MemoryEntry& e, size_t i) {
    return *optional_text(const_cast<MemoryEntry&>(e), i);
}

// The texts go straight from the payload into the entry's arena, through views.
DbResult<MemoryEntry> decode_record(std::span<const uint8_t> payload, std::pmr::memory_resource* arena) {
    // 16 is the 8 bytes of magic plus the 8 of the ID. With both known to be there, the ID can be
    // read below without testing its result; every later read is tested.
    if (payload.size() < 16) return std::unexpected(DbError::corrupted("Truncated binary payload reading id"));
    MemoryEntry e(arena);
    // Starts past the magic, which `decode_memory_entry` has already compared.
    BinaryCursor cur{payload, kMagicLen};
    e.id = *binary_read_u64(cur, "id");
    auto content = binary_read_text(cur, "content");
    if (!content) return std::unexpected(content.error());
    e.content.assign(*content);
    auto has_vector = binary_read_bool(cur, "has_vector");
    if (!has_vector) return std::unexpected(has_vector.error());
    if (*has_vector) {
        auto v = binary_read_f32_view(cur, "vector");
        if (!v) return std::unexpected(v.error());
        MemoryVector& out = e.vector.emplace(arena);
        // The view counts bytes, four to a float: 12 bytes give 3 elements.
        out.resize(v->size() / 4);
        // Floats are stored with the low byte first. A little-endian machine can copy them whole;
        // any other must put each together from its bytes, so that 00 00 80 3F becomes 0x3F800000,
        // which is 1.0.
        if constexpr (std::endian::native == std::endian::little) {
            // An empty vector may have a null data pointer, which `memcpy` must not be given even
            // for zero bytes.
            if (!v->empty()) std::memcpy(out.data(), v->data(), v->size());
        } else {
            for (size_t i = 0; i < out.size(); ++i) {
                uint32_t bits = 0;
                for (size_t b = 0; b < 4; ++b) bits |= static_cast<uint32_t>((*v)[4 * i + b]) << (8 * b);
                out[i] = std::bit_cast<float>(bits);
            }
        }
    }
    auto timestamp = binary_read_u64(cur, "timestamp");
    if (!timestamp) return std::unexpected(timestamp.error());
    e.timestamp = *timestamp;
    auto last = binary_read_u64(cur, "last_accessed");
    if (!last) return std::unexpected(last.error());
    e.last_accessed = *last;
    auto importance = binary_read_u32(cur, "importance");
    if (!importance) return std::unexpected(importance.error());
    // The float is stored as its 32 bits, so it is reinterpreted, not converted from a number.
    e.importance = std::bit_cast<float>(*importance);
    auto access = binary_read_u32(cur, "access_count");
    if (!access) return std::unexpected(access.error());
    e.access_count = *access;
    auto tag_count = binary_read_count(cur, 4, "tags");
    if (!tag_count) return std::unexpected(tag_count.error());
    e.tags.reserve(*tag_count);
    for (uint32_t i = 0; i < *tag_count; ++i) {
        auto tag = binary_read_text(cur, "tag");
        if (!tag) return std::unexpected(tag.error());
        e.tags.emplace_back(*tag);
    }
    auto assoc_count = binary_read_count(cur, 8, "associations");
    if (!assoc_count) return std::unexpected(assoc_count.error());
    e.associations.reserve(*assoc_count);
    for (uint32_t i = 0; i < *assoc_count; ++i) {
        auto id = binary_read_u64(cur, "association");
        if (!id) return std::unexpected(id.error());
        e.associations.push_back(*id);
    }
    for (size_t i = 0; i < std::size(kOptionalTextFields); ++i) {
        auto text = binary_read_opt_text(cur, kOptionalTextFields[i]);
        if (!text) return std::unexpected(text.error());
        // There are two layers: the outer result is a read error, the inner optional an absent
        // field. An absent text leaves the field unset, while a stored empty text sets it to an
        // empty string.
        if (*text) optional_text(e, i)->emplace(**text, arena);
    }
    auto expires = binary_read_opt_u64(cur, "expires_at");
    if (!expires) return std::unexpected(expires.error());
    e.expires_at = *expires;
    auto revision = binary_read_u64(cur, "revision");
    if (!revision) return std::unexpected(revision.error());
    e.revision = *revision;
    auto updated = binary_read_u64(cur, "updated_at");
    if (!updated) return std::unexpected(updated.error());
    e.updated_at = *updated;
    auto hash = binary_read_text(cur, "content_hash");
    if (!hash) return std::unexpected(hash.error());
    e.content_hash.assign(*hash);
    // The position reached is checked against the payload's size, so fields that all read well are
    // not enough by themselves for the record to be accepted.
    if (auto end = binary_read_finish(payload.size(), cur.pos, "memory entry"); !end) return std::unexpected(end.error());
    return e;
}

// The JSON form, fields in declaration order. `vector` must be given in the array form
// (it may be null); everything after `associations` may be left out.
constexpr json::FieldSpec kJsonFields[] = {
    {"id", json::FieldMode::Required},
    {"content", json::FieldMode::Required},
    {"vector", json::FieldMode::Optional},
    {"timestamp", json::FieldMode::Required},
    {"last_accessed", json::FieldMode::Required},
    {"importance", json::FieldMode::Required},
    {"access_count", json::FieldMode::Required},
    {"tags", json::FieldMode::Required},
    {"associations", json::FieldMode::Required},
    {"namespace", json::FieldMode::Defaulted},
    {"session_id", json::FieldMode::Defaulted},
    {"external_id", json::FieldMode::Defaulted},
    {"source_version", json::FieldMode::Defaulted},
    {"embedding_model", json::FieldMode::Defaulted},
    {"expires_at", json::FieldMode::Defaulted},
    {"revision", json::FieldMode::Defaulted},
    {"updated_at", json::FieldMode::Defaulted},
    {"content_hash", json::FieldMode::Defaulted},
};
// A field's position in `kJsonFields` is the number `read_json_field` switches on. A field
// inserted before another shifts all those after it, and the cases must shift too.
constexpr json::RecordSpec kJsonSpec{"MemoryEntry", kJsonFields};
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// Reads the value of field `i` into the entry, called back by the record reader for a field it
// meets. Fields left out of the JSON keep what the entry was constructed with.
json::JsonResult<void> read_json_field(json::JsonReader& r, MemoryEntry& e, size_t i) {
    auto u64 = [&](uint64_t& out) -> json::JsonResult<void> {
        auto v = r.read_unsigned(kU64Max, "u64");
        if (!v) return std::unexpected(v.error());
        out = *v;
        return {};
    };
    auto text = [&](MemoryText& out) -> json::JsonResult<void> {
        auto v = r.read_string();
        if (!v) return std::unexpected(v.error());
        out = std::move(*v);
        return {};
    };
    switch (i) {
        case 0: return u64(e.id);
        case 1: return text(e.content);
        case 2: {
            if (r.take_null()) {
                e.vector.reset();
                return {};
            }
            // The vector takes the allocator of `content`, so that its floats come from the same
            // memory as the entry's text.
            MemoryVector& v = e.vector.emplace(e.content.get_allocator());
            auto seq = r.read_seq([&]() -> json::JsonResult<void> {
                auto f = r.read_f32();
                if (!f) return std::unexpected(f.error());
                v.push_back(*f);
                return {};
            });
            // A vector that failed part way is dropped, so no half-read one stays in the entry.
            if (!seq) e.vector.reset();
            return seq;
        }
        case 3: return u64(e.timestamp);
        case 4: return u64(e.last_accessed);
        case 5: {
            auto f = r.read_f32();
            if (!f) return std::unexpected(f.error());
            e.importance = *f;
            return {};
        }
        case 6: {
            // The limit given to the reader is what makes the narrowing cast below lossless.
            auto v = r.read_unsigned(std::numeric_limits<uint32_t>::max(), "u32");
            if (!v) return std::unexpected(v.error());
            e.access_count = static_cast<uint32_t>(*v);
            return {};
        }
        case 7:
            return r.read_seq([&]() -> json::JsonResult<void> {
                auto s = r.read_string();
                if (!s) return std::unexpected(s.error());
                e.tags.emplace_back(*s);
                return {};
            });
        case 8:
            return r.read_seq([&]() -> json::JsonResult<void> {
                auto v = r.read_unsigned(kU64Max, "u64");
                if (!v) return std::unexpected(v.error());
                e.associations.push_back(*v);
                return {};
            });
        // These five follow the order of `kOptionalTextFields`: case 9 is its element 0, the
        // namespace, and case 13 its element 4, the embedding model. A JSON null unsets the field,
        // whereas "" sets it to an empty text.
        case 9: case 10: case 11: case 12: case 13: {
            std::optional<MemoryText>& out = *optional_text(e, i - 9);
            if (r.take_null()) {
                out.reset();
                return {};
            }
            auto s = r.read_string();
            if (!s) return std::unexpected(s.error());
            out.emplace(*s, e.content.get_allocator());
            return {};
        }
        case 14: {
            if (r.take_null()) {
                e.expires_at.reset();
                return {};
            }
            auto v = r.read_unsigned(kU64Max, "u64");
            if (!v) return std::unexpected(v.error());
            e.expires_at = *v;
            return {};
        }
        case 15: return u64(e.revision);
        case 16: return u64(e.updated_at);
        // Position 17, the last in `kJsonFields`. A field appended to the table without its own
        // case would land here and overwrite the content hash.
        default: return text(e.content_hash);
    }
}

// Parses the JSON form. `key` serves only to name the record in an error; the entry's ID comes
// from the JSON and is not compared with it here.
DbResult<MemoryEntry> decode_json(uint64_t key, std::span<const uint8_t> payload, std::pmr::memory_resource* arena) {
    const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    MemoryEntry e(arena);
    json::JsonReader r(text);
    auto rec = r.read_record(kJsonSpec, [&](size_t i) { return read_json_field(r, e, i); });
    // Asked only after the record itself read well, so an earlier error is the one reported.
    if (rec) rec = r.finish();
    if (!rec) {
        return std::unexpected(
            DbError::corrupted("Invalid memory record " + std::to_string(key) + ": " + rec.error().message()));
    }
    return e;
}

}  // namespace

// Writes the form `decode_record` reads, field for field; a change to either needs the same change
// in the other. A part that cannot be written ends the encoding with its error, and no partial
// buffer is returned.
DbResult<BinaryBuffer> encode_memory_entry(const MemoryEntry& e) {
    BinaryBuffer out;
    // A first estimate, not a limit: 1000 bytes of content with 384 floats reserve 1000 + 1536 +
    // 128 = 2664. Many tags or long optional texts only make the buffer grow.
    out.reserve(e.content.size() + (e.vector ? 4 * e.vector->size() : 0) + 128);
    out.resize(kMagicLen);
    std::memcpy(out.data(), kMemoryRecordMagic, kMagicLen);
    binary_write_u64(out, e.id);
    auto fail = [](const DbResult<void>& r) { return !r.has_value(); };
    if (auto r = binary_write_bytes(out, e.content, "content"); fail(r)) return std::unexpected(r.error());
    // The flag keeps an empty vector apart from none: the first writes 1 and a vector of no
    // elements, the second just 0.
    out.push_back(e.vector ? 1 : 0);
    if (e.vector) {
        if (auto r = binary_write_f32_vec(out, *e.vector, "vector"); fail(r)) return std::unexpected(r.error());
    }
    binary_write_u64(out, e.timestamp);
    binary_write_u64(out, e.last_accessed);
    binary_write_f32(out, e.importance);
    binary_write_u32(out, e.access_count);
    if (auto r = binary_write_len(out, e.tags.size(), "tags"); fail(r)) return std::unexpected(r.error());
    for (const auto& tag : e.tags) {
        if (auto r = binary_write_bytes(out, tag, "tag"); fail(r)) return std::unexpected(r.error());
    }
    if (auto r = binary_write_len(out, e.associations.size(), "associations"); fail(r))
        return std::unexpected(r.error());
    for (uint64_t id : e.associations) binary_write_u64(out, id);
    // The same loop over the same table as in `decode_record`, which keeps the two orders equal.
    for (size_t i = 0; i < std::size(kOptionalTextFields); ++i) {
        if (auto r = binary_write_opt_bytes(out, optional_text(e, i), kOptionalTextFields[i]); fail(r))
            return std::unexpected(r.error());
    }
    binary_write_opt_u64(out, e.expires_at);
    binary_write_u64(out, e.revision);
    binary_write_u64(out, e.updated_at);
    if (auto r = binary_write_bytes(out, e.content_hash, "content_hash"); fail(r)) return std::unexpected(r.error());
    return out;
}

// Makes sure the table exists, then encodes and inserts the entry. The row's key is the ID that is
// also written inside the record. The first step to fail ends the call with its error.
DbResult<void> store_memory_entry(Catalog& catalog, Pager& pager, const MemoryEntry& entry) {
    PagerCatalogStorage store(pager);
    auto root = catalog.ensure_system_table(store, kMemoryTable, memory_table_columns());
    if (!root) return std::unexpected(root.error());
    auto record = encode_memory_entry(entry);
    if (!record) return std::unexpected(record.error());
    return btree_insert(pager, *root, entry.id, *record);
}

// Picks the decoder by the first bytes. A payload shorter than the magic, even an empty one, goes
// to the JSON parser, whose error names `key`. One that is just the magic goes to the binary
// decoder and is refused as truncated.
DbResult<MemoryEntry> decode_memory_entry(uint64_t key, std::span<const uint8_t> payload,
                                          std::pmr::memory_resource* arena) {
    // The size is tested first, since the comparison would otherwise read past a short payload.
    if (payload.size() >= kMagicLen && std::memcmp(payload.data(), kMemoryRecordMagic, kMagicLen) == 0)
        return decode_record(payload, arena);
    return decode_json(key, payload, arena);
}

// Copies the texts into standard strings, which no longer depend on the arena the originals came
// from.
std::vector<std::string> plain_texts(std::span<const MemoryText> texts) {
    return std::vector<std::string>(texts.begin(), texts.end());
}

// An absent text stays absent and an empty one stays present but empty. No arena is passed, so the
// new text uses the default allocator, as do the results of the two helpers below.
std::optional<MemoryText> memory_text(const std::optional<std::string>& text) {
    return text ? std::optional<MemoryText>(std::in_place, *text) : std::nullopt;
}

std::pmr::vector<MemoryText> memory_texts(std::span<const std::string> texts) {
    return std::pmr::vector<MemoryText>(texts.begin(), texts.end());
}

// A present vector with no elements stays present, the same distinction `encode_memory_entry`
// stores in its flag.
std::optional<MemoryVector> memory_vector(const std::optional<std::vector<float>>& v) {
    return v ? std::optional<MemoryVector>(std::in_place, v->begin(), v->end()) : std::nullopt;
}

}  // namespace pelmora
