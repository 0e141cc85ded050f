// The index's structure: limits, admission and the per-entry functions.
#include "pelmora/memory/memory_index.h"

#include <sodium.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "pelmora/memory/memory_lookups.h"
#include "platform/unicode.h"

namespace pelmora {

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
// Tag limits are fixed constants, not fields of MemoryLimits, and count bytes, not characters. The
// error texts in validate_entry_fields repeat 256 and 512 literally, so a new value here must be
// written there too.
constexpr size_t kMaxTags = 256;
constexpr size_t kMaxTagBytes = 256;
constexpr size_t kMaxIdentifierBytes = 512;

// Compares against the room left before adding, because an unsigned sum would wrap to a small
// number and slip under a budget. A clamped result still exceeds every limit below 2^64-1.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }
uint64_t sat_mul(uint64_t a, uint64_t b) {
    uint64_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? kU64Max : r;
}

// U+0000..U+001F, U+007F..U+009F. On valid UTF-8 the C1 range is exactly the pairs
// C2 80..C2 9F, and C2 never continues another sequence, so the bytes decide.
bool has_control_char(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x20 || b == 0x7F) return true;
        // A C2 in last place has no partner to inspect, hence the bound. C2 85 (U+0085) is
        // refused, while C2 A0 (the no-break space) passes.
        if (b == 0xC2 && i + 1 < s.size()) {
            const auto n = static_cast<unsigned char>(s[i + 1]);
            if (n >= 0x80 && n <= 0x9F) return true;
        }
    }
    return false;
}

DbError constraint_error(const char* text) { return DbError::constraint(text); }

constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;

struct Fnv {
    uint64_t h = kFnvOffset;
    void byte(uint8_t b) {
        h ^= b;
        h *= kFnvPrime;
    }
    template <typename T>
    void le(T v) {
        // Feeds the low byte first by shifting, so the hash does not depend on the host's byte
        // order: the uint32 0x01020304 goes in as 04, 03, 02, 01. The batch form in
        // memory_record_hashes relies on this order.
        for (size_t i = 0; i < sizeof(T); ++i) byte(static_cast<uint8_t>(v >> (8 * i)));
    }
};

// The order of the arguments matters, so a namespace and a session id with swapped texts normally
// hash apart.
size_t mix(size_t seed, size_t v) { return seed ^ (v + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2)); }
// std::hash of a string_view is std::hash of a std::string with the same bytes.
size_t hash_text(std::string_view s) { return std::hash<std::string_view>{}(s); }
// None gets a fixed value of its own. Should a text hash to the same value, the key's equality
// still tells them apart, so the cost is one more comparison.
size_t hash_opt(const std::optional<MemoryText>& s) { return s ? hash_text(*s) : 0x51ed270b27ull; }

// The lower-cased form of a text into `arena`; most keys are lower-case ASCII already and
// are copied as they are.
MemoryKey lowered_key(KeyKind kind, std::string_view text, MemoryArenaPtr arena) {
    // Any byte from 0x80 up goes the slow way as well, because a non-ASCII letter may have a
    // lower-case form that a byte test cannot see.
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x80 && !(b >= 'A' && b <= 'Z');
    });
    if (plain) return MemoryKey(kind, text, arena);
    return MemoryKey(kind, platform::to_lower(text), arena);
}

}  // namespace

bool MemoryLimits::usable() const {
    const uint64_t counts[] = {max_documents,       max_resident_bytes,  max_document_bytes, max_dimensions,
                               max_vector_spaces,   max_batch_documents, max_candidates};
    // The three HNSW fields are not in the list because the ranges below already exclude zero:
    // ef_construction, for one, must be at least hnsw_m, which is at least 2.
    if (std::any_of(std::begin(counts), std::end(counts), [](uint64_t v) { return v == 0; })) return false;
    return hnsw_m >= 2 && hnsw_m <= 128 && ef_construction >= hnsw_m && ef_construction <= 4096 && ef_search >= 1 &&
           ef_search <= 65536;
}

MemoryLimits MemoryLimits::from_values(std::span<const uint64_t, 10> v) {
    // Filled by position, and every field is a uint64_t, so reordering the fields of MemoryLimits
    // would still compile but put the values in the wrong places.
    return MemoryLimits{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9]};
}

// The kind seeds the hash, so the same word used as a namespace and as a tag makes two different
// keys.
size_t MemoryKeyHash::operator()(const MemoryKey& k) const { return mix(static_cast<size_t>(k.kind), hash_text(k.text)); }
size_t MemoryKeyHash::operator()(const SpaceKey& k) const { return mix(hash_opt(k.model), k.dims); }
size_t MemoryKeyHash::operator()(const ExternalKey& k) const {
    return mix(mix(hash_opt(k.namespace_lower), hash_opt(k.session_id)), hash_text(k.external_id));
}

MemoryIndex::MemoryIndex(MemoryLimits l) : limits(l) {
    text_index.k1 = 1.2f;
    text_index.b = 0.75f;
}

DbResult<void> MemoryIndex::validate_entry(const MemoryEntry& e) const { return validate_entry(e, external_key(e)); }

DbResult<void> MemoryIndex::validate_entry(const MemoryEntry& e, const std::optional<ExternalKey>& key) const {
    // The entry's own fields go first, so when several checks would fail, the caller sees a field
    // error before one that depends on what the index holds.
    if (auto r = validate_entry_fields(e); !r) return r;
    return validate_entry_in_index(e, key);
}

DbResult<void> MemoryIndex::validate_entry_fields(const MemoryEntry& e) const {
    // Trimming serves the emptiness test alone: content of spaces is refused, but the size limit
    // counts the untrimmed bytes.
    if (platform::trim_white_space(e.content).empty() || e.content.size() > limits.max_document_bytes)
        return std::unexpected(constraint_error("Memory content is empty or exceeds max_document_bytes"));
    // NaN needs the isfinite test, since both range comparisons are false for it and would let it
    // through.
    if (!std::isfinite(e.importance) || e.importance < 0.0f || e.importance > 1.0f)
        return std::unexpected(constraint_error("Memory importance must be between zero and one"));
    if (e.tags.size() > kMaxTags || std::any_of(e.tags.begin(), e.tags.end(), [](const MemoryText& t) {
            return t.empty() || t.size() > kMaxTagBytes || has_control_char(t);
        }))
        return std::unexpected(
            constraint_error("Memory tags must be nonempty, at most 256 bytes each and 256 per document"));
    // Walks pointers to the five optional fields to avoid copying them. An absent one is fine; a
    // present one has to hold something besides white space.
    for (const auto* id : {&e.namespace_name, &e.session_id, &e.external_id, &e.source_version, &e.embedding_model}) {
        if (!*id) continue;
        const MemoryText& s = **id;
        if (platform::trim_white_space(s).empty() || s.size() > kMaxIdentifierBytes || has_control_char(s))
            return std::unexpected(constraint_error(
                "Memory identifiers must be nonempty, at most 512 bytes and contain no control characters"));
    }
    if (e.embedding_model && !e.vector)
        return std::unexpected(constraint_error("embedding_model requires an embedding"));
    if (e.vector) {
        const auto& v = *e.vector;
        // A vector that is present but empty is refused, so an admitted entry's space has at least
        // one dimension.
        if (v.empty() || v.size() > limits.max_dimensions ||
            std::any_of(v.begin(), v.end(), [](float x) { return !std::isfinite(x); }))
            return std::unexpected(constraint_error("Embedding dimensions/components exceed memory limits"));
    }
    return {};
}

DbResult<void> MemoryIndex::validate_entry_in_index(const MemoryEntry& e, const std::optional<ExternalKey>& key) const {
    if (auto r = validate_entry_space(e); !r) return r;
    if (key) {
        auto it = external_ids.find(*key);
        // Finding the key under the entry's own id is no conflict; without that exception an entry
        // could not be replaced while keeping its external id.
        if (it != external_ids.end() && it->second != e.id) return std::unexpected(duplicate_external_id_error());
    }
    return validate_entry_budgets(e);
}

DbError MemoryIndex::duplicate_external_id_error() {
    return constraint_error("Duplicate external_id within namespace/session");
}

DbResult<void> MemoryIndex::validate_entry_space(const MemoryEntry& e) const {
    if (e.vector) {
        const auto& v = *e.vector;
        // Vectors without a model skip this test, so unnamed vectors of 128 and 256 components can
        // coexist as two spaces, each counting towards max_vector_spaces.
        if (e.embedding_model) {
            if (auto conflict = find_space_dimension_conflict(space_registry, *e.embedding_model, v.size()))
                return std::unexpected(DbError::vector_dimension_mismatch(conflict->dims, v.size()));
        }
        // A space already registered costs nothing more. With 32 spaces held and a limit of 32, a
        // vector for one of them passes and one that needs a new space is refused.
        if (!space_registry.contains(SpaceKey(e.embedding_model, v.size())) &&
            space_registry.size() >= limits.max_vector_spaces)
            return std::unexpected(constraint_error("Memory vector-space budget exceeded"));
    }
    return {};
}

DbResult<void> MemoryIndex::validate_entry_budgets(const MemoryEntry& e) const {
    // Replacing a held id adds no document, so an index filled to max_documents still accepts
    // updates.
    if (static_cast<uint64_t>(entries.size()) + (entries.contains(e.id) ? 0 : 1) > limits.max_documents)
        return std::unexpected(constraint_error("Memory document budget exceeded"));
    uint64_t resident = resident_bytes;
    // Takes off what the replaced entry was counted for, stopping at zero so the subtraction
    // cannot wrap. With 10,000 held, an old estimate of 3,000 and a new one of 4,000, the limit is
    // compared with 11,000.
    if (auto it = key_records.find(e.id); it != key_records.end())
        resident = resident > it->second ? resident - it->second : 0;
    if (sat_add(resident, resident_estimate(e)) > limits.max_resident_bytes)
        return std::unexpected(constraint_error("Memory estimated-resident-byte budget exceeded"));
    return {};
}

std::string compute_content_hash(std::string_view content) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(content.data()), content.size());
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * sizeof digest);
    for (unsigned char b : digest) {
        // High half first, so the byte 0x3A becomes "3a" and the 32 digest bytes become 64 digits.
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
    }
    return out;
}

std::optional<ExternalKey> external_key(const MemoryEntry& e, MemoryArenaPtr arena) {
    if (!e.external_id) return std::nullopt;
    ExternalKey k(std::nullopt, e.session_id, *e.external_id, arena);
    // The optional is still empty, so this move-constructs the string, which brings its arena
    // along. Lowering makes "Docs" and "docs" one namespace for duplicates; session and external
    // ids keep their case.
    if (e.namespace_name) k.namespace_lower = std::move(lowered_key(KeyKind::Namespace, *e.namespace_name, arena).text);
    return k;
}

namespace {

// The fingerprint's state once it has taken everything before the vector's components.
Fnv record_hash_head(const MemoryEntry& e) {
    Fnv f;
    f.le(e.id);
    f.le(e.revision);
    if (!e.embedding_model) {
        // The marker byte separates no model from an empty one, and the length written after a 1
        // fixes where the model's bytes end.
        f.byte(0);
    } else {
        f.byte(1);
        f.le(static_cast<uint32_t>(e.embedding_model->size()));
        for (char c : *e.embedding_model) f.byte(static_cast<uint8_t>(c));
    }
    if (e.vector) f.le(static_cast<uint32_t>(e.vector->size()));
    return f;
}

}  // namespace

uint64_t memory_record_hash(const MemoryEntry& e) {
    Fnv f = record_hash_head(e);
    if (e.vector) {
        // Hashes the bit pattern, not the value, so 0.0 and -0.0 give different fingerprints.
        for (float x : *e.vector) f.le(std::bit_cast<uint32_t>(x));
    }
    return f.h;
}

namespace {

constexpr uint64_t kWideMul = 0x9e3779b97f4a7c15ull;

uint64_t wide_step(uint64_t h, uint64_t w) {
    h = (h ^ w) * kWideMul;
    // The multiply carries changes only upwards; the shift brings the high bits back down for the
    // next step.
    return h ^ (h >> 29);
}

// `bytes` eight at a time into `h`, the last word zero-padded and the length after it.
uint64_t wide_bytes(uint64_t h, const uint8_t* bytes, size_t length) {
    size_t at = 0;
    // Copying through memcpy avoids any alignment demand on the source. Thirteen bytes take three
    // steps: one full word, one word of five bytes and three zeros, then the length 13, which
    // keeps trailing zero bytes distinct from padding.
    for (; at + 8 <= length; at += 8) {
        uint64_t w = 0;
        std::memcpy(&w, bytes + at, 8);
        h = wide_step(h, w);
    }
    if (at < length) {
        uint64_t w = 0;
        std::memcpy(&w, bytes + at, length - at);
        h = wide_step(h, w);
    }
    return wide_step(h, length);
}

}  // namespace

uint64_t memory_record_wide_hash(const MemoryEntry& e) {
    // The words are read in the host's byte order, so a big-endian machine would compute other
    // fingerprints for the same entry.
    static_assert(std::endian::native == std::endian::little);
    uint64_t h = wide_step(0x6a09e667f3bcc908ull, e.id);
    h = wide_step(h, e.revision);
    if (!e.embedding_model) {
        h = wide_step(h, 0);
    } else {
        h = wide_step(h, 1);
        h = wide_bytes(h, reinterpret_cast<const uint8_t*>(e.embedding_model->data()), e.embedding_model->size());
    }
    if (!e.vector) return wide_step(h, 0);
    const auto* bytes = reinterpret_cast<const uint8_t*>(e.vector->data());
    const size_t length = 4 * e.vector->size();
    // Adding 1 keeps a present vector apart from the 0 stepped for none. A vector of 128
    // components steps 513 here.
    h = wide_step(h, 1 + length);
    // Four chains over the words of the components, word k in chain k mod 4, folded in order.
    uint64_t lane[4] = {h, h ^ 1, h ^ 2, h ^ 3};
    size_t at = 0;
    // With 100 components there are 400 bytes: twelve rounds take 384, and the closing wide_bytes
    // takes the other 16 as two words.
    for (; at + 32 <= length; at += 32) {
        uint64_t w[4];
        std::memcpy(w, bytes + at, 32);
        for (size_t l = 0; l < 4; ++l) lane[l] = wide_step(lane[l], w[l]);
    }
    for (uint64_t l : lane) h = wide_step(h, l);
    return wide_bytes(h, bytes + at, length - at);
}

uint64_t memory_record_hash(const MemoryEntry& entry, MemoryFingerprint kind) {
    return kind == MemoryFingerprint::Wide ? memory_record_wide_hash(entry) : memory_record_hash(entry);
}

void memory_record_hashes(std::span<const MemoryEntry* const> entries, std::span<uint64_t> out,
                          MemoryFingerprint kind) {
    if (kind == MemoryFingerprint::Wide) {
        for (size_t i = 0; i < entries.size(); ++i) out[i] = memory_record_wide_hash(*entries[i]);
        return;
    }
    // Each byte of FNV-1a waits for the multiply before it, so one entry at a time keeps the
    // multiplier mostly idle; four chains side by side keep it busy. The components' bytes,
    // little-endian, are the vector's bytes in memory.
    static_assert(std::endian::native == std::endian::little);
    constexpr size_t kLanes = 4;
    size_t i = 0;
    for (; i + kLanes <= entries.size(); i += kLanes) {
        uint64_t h[kLanes];
        const uint8_t* body[kLanes];
        size_t length[kLanes];
        for (size_t l = 0; l < kLanes; ++l) {
            const MemoryEntry& e = *entries[i + l];
            h[l] = record_hash_head(e).h;
            // A null body goes with length 0, so neither loop below reads through it.
            body[l] = e.vector ? reinterpret_cast<const uint8_t*>(e.vector->data()) : nullptr;
            length[l] = e.vector ? 4 * e.vector->size() : 0;
        }
        // The chains run together only as far as the shortest vector; the rest of each is finished
        // alone. One entry without a vector makes this 0, which costs speed but leaves the hashes
        // equal to memory_record_hash.
        const size_t common = std::min({length[0], length[1], length[2], length[3]});
        for (size_t k = 0; k < common; ++k) {
            for (size_t l = 0; l < kLanes; ++l) h[l] = (h[l] ^ body[l][k]) * kFnvPrime;
        }
        for (size_t l = 0; l < kLanes; ++l) {
            for (size_t k = common; k < length[l]; ++k) h[l] = (h[l] ^ body[l][k]) * kFnvPrime;
            out[i + l] = h[l];
        }
    }
    // Takes the last entries that do not fill a group: of ten, eight go in two groups and two come
    // here.
    for (; i < entries.size(); ++i) out[i] = memory_record_hash(*entries[i]);
}

uint64_t resident_estimate(const MemoryEntry& e) {
    uint64_t text = 0;
    for (const auto& t : e.tags) text = sat_add(text, t.size());
    for (const auto* id : {&e.namespace_name, &e.session_id, &e.external_id, &e.source_version, &e.embedding_model})
        if (*id) text = sat_add(text, (*id)->size());
    // For 1,000 bytes of content, 128 components and 50 bytes of tags and identifiers this gives
    // 6,000 + 2,048 + 200 + 2,048 = 10,296.
    uint64_t est = sat_mul(6, e.content.size());
    est = sat_add(est, sat_mul(16, e.vector ? e.vector->size() : 0));
    est = sat_add(est, sat_mul(4, text));
    return sat_add(est, 2048);
}

std::vector<float> normalize_for_space(std::span<const float> v) {
    std::vector<float> out(v.size());
    normalize_into(v, out.data());
    return out;
}

void normalize_into(std::span<const float> v, float* out) {
    double sum = 0;
    // Squaring in double keeps large floats from overflowing and tiny ones from vanishing, as they
    // could in float.
    for (float x : v) sum += static_cast<double>(x) * static_cast<double>(x);
    // Written as a negation so that a NaN sum also ends in zeros instead of reaching the division.
    if (!(sum > 0)) {
        std::fill_n(out, v.size(), 0.0f);
        return;
    }
    const double norm = std::sqrt(sum);
    // The vector (3, 4) has norm 5 and becomes (0.6, 0.8). The sum is complete and each component
    // is read before its place is written, so `out` may be the input's own storage.
    for (size_t i = 0; i < v.size(); ++i) out[i] = static_cast<float>(static_cast<double>(v[i]) / norm);
}

std::pmr::vector<MemoryKey> entry_index_keys(const MemoryEntry& e, MemoryArenaPtr arena) {
    std::pmr::vector<MemoryKey> keys(arena);
    // Room for every tag plus the namespace and the session, so the pushes below never reallocate.
    keys.reserve(e.tags.size() + 2);
    if (e.namespace_name) keys.push_back(lowered_key(KeyKind::Namespace, *e.namespace_name, arena));
    if (e.session_id) keys.push_back(MemoryKey(KeyKind::Session, *e.session_id, arena));
    for (const auto& t : e.tags) keys.push_back(lowered_key(KeyKind::Tag, t, arena));
    if (keys.size() >= 2) {
        auto less = [](const MemoryKey& a, const MemoryKey& b) {
            if (a.kind != b.kind) return a.kind < b.kind;
            return a.text < b.text;
        };
        // A handful of keys (the usual case) is sorted in place by insertion, which needs no
        // buffer of its own; equal keys keep their order either way.
        if (keys.size() <= 16) {
            for (size_t i = 1; i < keys.size(); ++i)
                for (size_t j = i; j > 0 && less(keys[j], keys[j - 1]); --j) std::swap(keys[j], keys[j - 1]);
        } else {
            std::stable_sort(keys.begin(), keys.end(), less);
        }
        // unique drops only neighbours, so it depends on the sort above. Tags "B", "a" and "b" are
        // lowered to b, a, b, sorted to a, b, b and end as a, b.
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    }
    return keys;
}

std::optional<SpaceKey> entry_space(const MemoryEntry& e, MemoryArenaPtr arena) {
    if (!e.vector) return std::nullopt;
    // The model's name is kept as given, unlike namespaces and tags, so names differing in case
    // alone belong to different spaces.
    return SpaceKey(e.embedding_model, e.vector->size(), arena);
}

}  // namespace pelmora
