// Sections: varints; the writer; the reader; the restore.
#include "pelmora/memory/memory_text_cache.h"

#include <algorithm>
#include <cstring>

#include "pelmora/btree/btree.h"
#include "pelmora/crypto/crc32.h"
#include "pelmora/memory/memory_cache.h"
#include "platform/unicode.h"

namespace pelmora {

namespace {

// Turns the BM25 tokenisation of a memory index into one checksummed record and puts it back into
// an index at load. Loading runs in stages: parse checks the record and reads its document table,
// vouches_for and take mark the entries whose content still matches, and restore hands the
// postings of the marked ones to the index. parse_terms may run apart from the marking because it
// writes only terms_ and terms_parsed_, but it must have finished before restore. Postings name a
// document by its place in the table, and documents_, lengths_ and taken_ all share that
// numbering.
constexpr size_t kMagicLen = 8;
// Id 8, content length 8, CRC 4 and token count 8 bytes; this has to change together with the
// fields the writer puts out for each document.
constexpr size_t kDocumentBytes = 28;

// Over the content and then its content_hash: a vouched entry has both as they were when
// they matched.
uint32_t content_crc(const MemoryEntry& e) {
    const uint32_t content = crc32_dispatch(std::as_bytes(std::span(e.content)));
    return crc32_dispatch(std::as_bytes(std::span(e.content_hash)), content);
}

// --- varints ---

void put_varint(BinaryBuffer& out, uint64_t v) {
    // Seven bits a byte, lowest first, with the top bit set on all but the last: 300 becomes 0xAC
    // 0x02, and 0 still takes one byte.
    while (v >= 0x80) {
        out.push_back(static_cast<uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<uint8_t>(v));
}

// Maps 0, -1, 1, -2 to 0, 1, 2, 3, so a small step backwards stays as short as a small step
// forwards.
uint64_t zigzag(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }
int64_t unzigzag(uint64_t v) { return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1); }

// False at the end of the bytes or past ten bytes.
bool get_varint(std::span<const uint8_t> bytes, size_t& pos, uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (pos >= bytes.size()) return false;
        const uint8_t b = bytes[pos++];
        v |= static_cast<uint64_t>(b & 0x7F) << shift;
        if ((b & 0x80) == 0) return true;
    }
    return false;
}

}  // namespace

// --- the writer ---

DbResult<BinaryBuffer> encode_memory_text_cache(const MemoryIndex& ix) {
    const Bm25Index& text = ix.text_index;
    std::vector<uint64_t> ids;
    ids.reserve(text.document_lengths().size());
    // A document the text index still knows but that has no entry is left out here, and its
    // postings are skipped below for the same reason.
    for (const auto& [id, length] : text.document_lengths())
        if (ix.entries.contains(id)) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    std::unordered_map<uint64_t, uint32_t> place;
    place.reserve(ids.size());

    BinaryBuffer out(kMagicLen);
    std::memcpy(out.data(), kMemoryTextCacheMagic, kMagicLen);
    if (auto r = binary_write_bytes(out, platform::unicode_version(), "unicode_version"); !r) return std::unexpected(r.error());
    if (auto r = binary_write_len(out, ids.size(), "documents"); !r) return std::unexpected(r.error());
    for (uint64_t id : ids) {
        const MemoryEntry& e = ix.entries.at(id);
        // The argument is evaluated before the insertion, so the places run 0, 1, 2 in the order
        // of the sorted ids, matching the rows written here.
        place.emplace(id, static_cast<uint32_t>(place.size()));
        binary_write_u64(out, id);
        binary_write_u64(out, e.content.size());
        binary_write_u32(out, content_crc(e));
        binary_write_u64(out, text.document_lengths().at(id));
    }
    // Terms in byte order, so equal indexes write equal records.
    std::vector<std::pair<const std::string*, const Bm25Index::PostingList*>> terms;
    text.each_term([&](const std::string& term, const Bm25Index::PostingList& list) {
        terms.emplace_back(&term, &list);
    });
    std::sort(terms.begin(), terms.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
    if (auto r = binary_write_len(out, terms.size(), "terms"); !r) return std::unexpected(r.error());
    for (const auto& [term, list] : terms) {
        if (auto r = binary_write_bytes(out, *term, "term"); !r) return std::unexpected(r.error());
        const size_t count_at = out.size();
        // A placeholder: how many postings survive is known only after the walk, so the count is
        // patched in afterwards. Its position is kept as an offset because the buffer may
        // reallocate as it grows.
        binary_write_u32(out, 0);
        uint32_t written = 0;
        int64_t previous = 0;
        for (const Bm25Index::Posting& p : *list) {
            auto at = place.find(p.doc);
            if (at == place.end()) continue;
            // Places 3, 5, 4 are stored as the differences 3, 2, -1, which zigzag to 6, 4, 1. A
            // skipped posting must not move previous, since the reader never sees it.
            put_varint(out, zigzag(static_cast<int64_t>(at->second) - previous));
            put_varint(out, p.tf);
            previous = at->second;
            ++written;
        }
        for (size_t i = 0; i < 4; ++i) out[count_at + i] = static_cast<uint8_t>(written >> (8 * i));
    }
    // The checksum has to come last: it covers everything from the magic on, the patched counts
    // included.
    binary_write_u32(out, crc32_dispatch(std::as_bytes(std::span(out))));
    return out;
}

// --- the reader ---

MemoryTextCache MemoryTextCache::read(const Catalog& catalog, Pager& pager, size_t expected) {
    // Each failure here yields an empty cache, for which vouches_for is false for every id, so the
    // load goes on without it.
    const TableDef* table = catalog.get_table(kMemoryCacheTable);
    if (!table) return {};
    auto bytes = btree_get_large(pager, table->root_page, kMemoryTextCacheKey, expected);
    if (!bytes || !*bytes) return {};
    return parse(std::move(**bytes));
}

// The record is kept as it came (tens of megabytes at 100,000 documents), not copied.
MemoryTextCache MemoryTextCache::parse(LargeBytes record) {
    const std::span<const uint8_t> bytes(record);
    MemoryTextCache c;
    // The length test comes first: it keeps the comparison within the bytes and the subtraction
    // below from wrapping.
    if (bytes.size() < kMagicLen + 4 || std::memcmp(bytes.data(), kMemoryTextCacheMagic, kMagicLen) != 0) return {};
    const size_t body = bytes.size() - 4;
    uint32_t stored_crc = 0;
    for (size_t i = 0; i < 4; ++i) stored_crc |= static_cast<uint32_t>(bytes[body + i]) << (8 * i);
    if (crc32_dispatch(std::as_bytes(bytes.first(body))) != stored_crc) return {};
    // The cursor sees only the bytes before the checksum, so no field can be read out of the CRC.
    BinaryCursor cur{bytes.first(body), kMagicLen};
    auto version = binary_read_string(cur, "unicode_version");
    if (!version || *version != platform::unicode_version()) return {};
    auto count = binary_read_count(cur, kDocumentBytes, "documents");
    if (!count) return {};
    c.documents_.reserve(*count);
    c.lengths_.reserve(*count);
    for (uint32_t i = 0; i < *count; ++i) {
        auto id = binary_read_u64(cur, "id");
        auto length = binary_read_u64(cur, "content_length");
        auto crc = binary_read_u32(cur, "content_crc");
        auto tokens = binary_read_u64(cur, "tokens");
        if (!id || !length || !crc || !tokens) return {};
        // Equal ids count as out of order too. Ids 3, 7, 7 therefore go through the map below,
        // where the second 7 fails to insert and the whole record is refused.
        if (!c.documents_.empty() && *id <= c.documents_.back().id) c.ascending_ = false;
        c.documents_.push_back({*id, *length, *crc, *tokens});
        c.lengths_.push_back(static_cast<uint32_t>(std::min<uint64_t>(*tokens, UINT32_MAX)));
    }
    // The writer lists them by ascending id; any other order is looked up through a map.
    if (!c.ascending_) {
        c.place_.reserve(c.documents_.size());
        for (uint32_t i = 0; i < c.documents_.size(); ++i)
            if (!c.place_.emplace(c.documents_[i].id, i).second) return {};
    }
    c.taken_.assign(c.documents_.size(), false);
    // Both are offsets rather than pointers, so they stay valid when the record moves into bytes_.
    // That move comes last because the views above look into the record.
    c.terms_at_ = cur.pos;
    c.body_end_ = body;
    c.bytes_ = std::move(record);
    return c;
}

std::optional<uint32_t> MemoryTextCache::place_of(uint64_t id) const {
    if (!ascending_) {
        auto at = place_.find(id);
        if (at == place_.end()) return std::nullopt;
        return at->second;
    }
    // Bisection is valid only while the ids strictly ascend, which ascending_ records.
    auto at = std::lower_bound(documents_.begin(), documents_.end(), id,
                               [](const Document& d, uint64_t v) { return d.id < v; });
    if (at == documents_.end() || at->id != id) return std::nullopt;
    return static_cast<uint32_t>(at - documents_.begin());
}

bool MemoryTextCache::vouches_for(const MemoryEntry& e) const {
    const std::optional<uint32_t> at = place_of(e.id);
    if (!at) return false;
    const Document& d = documents_[*at];
    // The length is compared first, so a content of another size is turned down without computing
    // its CRC.
    return d.content_length == e.content.size() && d.content_crc == content_crc(e);
}

void MemoryTextCache::take(uint64_t id) {
    const std::optional<uint32_t> at = place_of(id);
    // A repeated take is not counted again; restore relies on the count equalling the number of
    // marked documents.
    if (!at || taken_[*at]) return;
    taken_[*at] = true;
    ++taken_count_;
}

// --- the restore ---

void MemoryTextCache::parse_terms() {
    // Set before anything can fail, so a bad section is not parsed a second time; failure shows as
    // terms_ staying empty.
    terms_parsed_ = true;
    terms_.reset();
    if (documents_.empty()) return;
    const std::span<const uint8_t> body = std::span(bytes_).first(body_end_);
    BinaryCursor cur{body, terms_at_};
    auto term_count = binary_read_count(cur, 5, "terms");
    if (!term_count) return;
    Bm25Index::RestoredTerms out;
    out.terms.reserve(*term_count);
    out.runs.reserve(*term_count);
    // Every posting takes two bytes at least, which bounds the block; the pages past what is
    // written are never touched.
    out.postings.reserve(cur.remaining() / 2);
    for (uint32_t t = 0; t < *term_count; ++t) {
        auto term = binary_read_string(cur, "term");
        if (!term) return;
        auto count = binary_read_count(cur, 2, "postings");
        if (!count) return;
        const size_t from = out.postings.size();
        // Signed, because a difference may be negative; it starts from 0 for every term, as in the
        // writer.
        int64_t place = 0;
        size_t pos = cur.pos;
        for (uint32_t i = 0; i < *count; ++i) {
            uint64_t delta = 0, tf = 0;
            if (!get_varint(body, pos, delta) || !get_varint(body, pos, tf)) return;
            place += unzigzag(delta);
            // The place is used as an index into lengths_ just below and into ids and taken_ in
            // restore, so it is checked here once for all of them.
            if (place < 0 || static_cast<uint64_t>(place) >= lengths_.size() || tf == 0 || tf > UINT32_MAX) return;
            // The document's place stands in the id until restore, which needs it to leave
            // out what was not taken.
            out.postings.push_back(
                {static_cast<uint64_t>(place), static_cast<uint32_t>(tf), lengths_[static_cast<size_t>(place)]});
        }
        cur.pos = pos;
        // The writer keeps a term even when all its postings were skipped; such a term gets no
        // run.
        if (out.postings.size() == from) continue;
        out.terms.push_back(std::move(*term));
        out.runs.emplace_back(from, out.postings.size());
    }
    // Bytes left over mean the counts do not describe the section, so the result is dropped
    // although each term was readable.
    if (cur.pos != body.size()) return;
    terms_.emplace(std::move(out));
}

bool MemoryTextCache::restore(Bm25Index& index) {
    // With nothing taken there is nothing to add, so even an unreadable term section counts as
    // success.
    if (taken_count_ == 0) return true;
    // The whole term section is read before the index is touched, so a record that does not
    // hold up adds nothing.
    if (!terms_parsed_) parse_terms();
    if (!terms_) return false;
    Bm25Index::RestoredTerms& restored = *terms_;
    // When every document was taken, the test per posting can be skipped.
    const bool all = taken_count_ == documents_.size();
    // The ids apart from the rest of each document's fields: a posting's place is looked up
    // in a small table.
    std::vector<uint64_t> ids(documents_.size());
    for (size_t i = 0; i < documents_.size(); ++i) ids[i] = documents_[i].id;
    Bm25Index::Posting* const postings = restored.postings.data();
    for (auto& [from, to] : restored.runs) {
        // What was not taken leaves its run; the rest closes up in place.
        size_t kept = from;
        // kept never passes i, so no posting is overwritten before it is read. In a run from 10 to
        // 14 with one posting not taken, the other three end up in 10 to 12 and the run ends at
        // 13.
        for (size_t i = from; i < to; ++i) {
            if (!all && !taken_[postings[i].doc]) continue;
            postings[kept] = postings[i];
            postings[kept].doc = ids[postings[i].doc];
            ++kept;
        }
        to = kept;
    }
    std::vector<std::pair<uint64_t, uint64_t>> lengths;
    lengths.reserve(taken_count_);
    // These are the full token counts, whereas the postings carry the ones capped at 32 bits.
    for (size_t i = 0; i < documents_.size(); ++i)
        if (taken_[i]) lengths.emplace_back(documents_[i].id, documents_[i].tokens);
    index.restore(std::move(restored), lengths);
    // The postings have been moved away, so restore works once: a further call with entries taken
    // returns false.
    terms_.reset();
    return true;
}

}  // namespace pelmora
