// The memory index's text cache: the BM25 tokenisation of every entry, one "PMTXT001" record
// under key 2 of "__sys_memory_index", beside the index cache of key 1, so an open need not
// tokenise every content again. Like the index cache it only spares work and is never an
// error: an entry's stored tokenisation is used only while its content has the byte length
// it had when the record was written and its content and content_hash the same CRC-32, and
// only when the record was written under the running Unicode version (the tokeniser's case
// mapping depends on it); everything else is tokenised from its content.
//
// The record is written only from an index whose every content matched its content_hash
// (the load checks each one it does not take from here), so a content the record vouches
// for needs no hash check at the next open.
//
// Layout, little-endian, closed by a CRC-32 (zlib's) of all bytes before it:
//   "PMTXT001"; the Unicode version (u32 length, bytes);
//   u32 document count, then per document in ascending id: id u64, content length u64,
//     CRC-32 u32 of the content followed by its content_hash, token count u64;
//   u32 term count, then per term: the term (u32 length, bytes), u32 posting count, and per
//     posting the document's place in the table above as a zigzag varint of its difference
//     from the previous posting's place (the first from 0), then its term count as a varint.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "pelmora/btree/btree.h"
#include "pelmora/memory/binary_codec.h"
#include "pelmora/memory/memory_index.h"

namespace pelmora {

inline constexpr char kMemoryTextCacheMagic[] = "PMTXT001";
inline constexpr uint64_t kMemoryTextCacheKey = 2;

// The record for the index's entries as they are now.
[[nodiscard]] DbResult<BinaryBuffer> encode_memory_text_cache(const MemoryIndex& index);

// A stored text cache being used by one load.
class MemoryTextCache {
public:
    // The record of key 2; one that vouches for nothing when it is missing, damaged or of
    // another Unicode version. `expected`: the length it most likely has.
    [[nodiscard]] static MemoryTextCache read(const Catalog& catalog, Pager& pager, size_t expected = 0);
    // Keeps the record's bytes.
    [[nodiscard]] static MemoryTextCache parse(LargeBytes bytes);

    // Whether the stored tokenisation is this content's.
    [[nodiscard]] bool vouches_for(const MemoryEntry& entry) const;
    // The index took this entry (one vouches_for accepted) without tokenising it.
    void take(uint64_t id);
    [[nodiscard]] size_t taken() const { return taken_count_; }
    [[nodiscard]] size_t documents() const { return documents_.size(); }
    // Reads the term section for every stored document. It reads only the record, so it
    // may run on another thread while the rows are walked (vouches_for, take).
    void parse_terms();
    // Adds the stored tokenisation of every entry taken (parsing the term section first
    // unless parse_terms did). False (nothing added) when the record's term section does
    // not hold up; the caller then tokenises them.
    [[nodiscard]] bool restore(Bm25Index& index);

private:
    [[nodiscard]] std::optional<uint32_t> place_of(uint64_t id) const;

    struct Document {
        uint64_t id = 0;
        uint64_t content_length = 0;
        uint32_t content_crc = 0;
        uint64_t tokens = 0;
    };
    LargeBytes bytes_;  // the whole record
    std::vector<Document> documents_;
    // Each document's token count as a posting keeps it (saturated), apart from the rest,
    // so that reading the postings touches a small table.
    std::vector<uint32_t> lengths_;
    // Whether documents_ is in strictly ascending id (as written), so that a document's place
    // is found by bisection; else place_ maps id -> index in documents_.
    bool ascending_ = true;
    std::unordered_map<uint64_t, uint32_t> place_;
    std::vector<bool> taken_;
    size_t taken_count_ = 0;
    size_t terms_at_ = 0;  // where the term section starts
    size_t body_end_ = 0;  // where the closing CRC starts
    // The term section as parse_terms read it: each term's postings for every stored
    // document, in one block; none when it did not hold up.
    std::optional<Bm25Index::RestoredTerms> terms_;
    bool terms_parsed_ = false;
};

}  // namespace pelmora
