// The memory index cache's place: the payload of key 1 in "__sys_memory_index", a record of
// every vector space with a CRC-32 (zlib's) of all bytes before it. Written only by
// MemoryIndex::save, read only by the memory index load; a missing, stale or damaged cache
// is never an error. Two versions are read, laid out alike and told apart by their magic
// and the fingerprint each document carries: "PMIDX001" (memory_record_hash) and
// "PMIDX002" (memory_record_wide_hash), the one written.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "pelmora/btree/btree.h"
#include "pelmora/memory/memory_index.h"

namespace pelmora {

inline constexpr const char* kMemoryCacheTable = "__sys_memory_index";
inline constexpr char kMemoryCacheMagic[] = "PMIDX002";
inline constexpr char kMemoryCacheFirstMagic[] = "PMIDX001";

// The fingerprint a record's documents carry, by its magic; none for anything else.
[[nodiscard]] std::optional<MemoryFingerprint> memory_cache_fingerprint(std::span<const uint8_t> record);

// Key 3 of "__sys_memory_index": the lengths of the records of keys 1 and 2 as the last save
// wrote them, so that an open reads each into storage sized once. Only a hint: missing,
// stale or damaged, it changes nothing but how that storage grows.
//   "PMLEN001", u64 length of key 1's record, u64 length of key 2's, CRC-32 (zlib's) of the
//   bytes before it.
inline constexpr uint64_t kMemoryCacheLengthsKey = 3;
inline constexpr char kMemoryCacheLengthsMagic[] = "PMLEN001";

struct MemoryCacheLengths {
    uint64_t index = 0;
    uint64_t text = 0;
    // Zeros when the record is missing or damaged; neither more than the file holds.
    [[nodiscard]] static MemoryCacheLengths read(const Catalog& catalog, Pager& pager);
};

// One stored index cache read into the form the restore takes. Parsing reads only the
// record's own bytes, so it may run on another thread while the rows are walked.
class MemoryCacheRecord {
public:
    // The bytes of key 1; none when the table or the row is missing or cannot be read.
    // `expected`: the length they most likely have (MemoryCacheLengths).
    [[nodiscard]] static std::optional<LargeBytes> read(const Catalog& catalog, Pager& pager, size_t expected = 0);
    // A record that vouches for nothing when the bytes are damaged. `limits` are the index's
    // the record will be restored into.
    MemoryCacheRecord(LargeBytes bytes, const MemoryLimits& limits);
    MemoryCacheRecord(MemoryCacheRecord&&) noexcept;
    MemoryCacheRecord& operator=(MemoryCacheRecord&&) noexcept;
    ~MemoryCacheRecord();

    // The restore half of the load (MemoryIndex::restore_cache), once the rows are in.
    // `fingerprints` may give the fingerprints (the record's kind, memory_cache_fingerprint)
    // of entries (ascending id) already made;
    // any other entry is hashed here. The placements and space maps are made from `arena`.
    void restore_into(MemoryIndex& index, std::span<const std::pair<uint64_t, uint64_t>> fingerprints = {},
                      MemoryArenaPtr arena = std::pmr::get_default_resource()) &&;

    struct Parsed;

private:
    LargeBytes bytes_;
    std::unique_ptr<Parsed> parsed_;  // none when the bytes did not parse
};

}  // namespace pelmora
