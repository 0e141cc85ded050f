// B-tree of u64 keys and byte payloads over the pager. A tree is named by its root page,
// which keeps its number for life (a root split rebuilds the root in place above two new
// children). Payloads above max_local_payload keep their head in the leaf cell and the rest
// in an overflow chain.
//
// Every operation needs exclusive use of the Pager (the caller holds the storage lock).
// Changes run inside the caller's transaction, or in one of their own when none is open, so
// a failed insert or delete leaves nothing half done. Deletion never restructures the tree:
// leaves may become empty and stay in place.
//
// Damaged files end in DbError::Corrupted: descents are bounded to 64 levels and overflow
// chains to the database's page count.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "pelmora/btree/page_cells.h"
#include "pelmora/pager/pager.h"
#include "platform/aligned_memory.h"

namespace pelmora {

inline constexpr int kMaxTreeDepth = 64;

struct BTreeSplit {
    uint32_t right_page = 0;  // received the keys above `separator`
    uint64_t separator = 0;   // the largest key left in the split page
};

// Called once per cell with the key and the full payload (a view valid for the call only).
// Answers true to continue, false to stop, or an error that ends the scan. It must not use
// the pager.
using ScanCallback = std::function<DbResult<bool>(uint64_t key, std::span<const uint8_t> payload)>;

// Overflow chains: pages of (u32 next, u16 length, chunk), chunks of ps - 46 bytes.
[[nodiscard]] DbResult<uint32_t> write_overflow_chain(Pager& pager, std::span<const uint8_t> bytes);
[[nodiscard]] DbResult<Bytes> read_overflow_chain(Pager& pager, uint32_t first_page);
// Hands the chain's chunks to `take` in order (each a view valid for the call only),
// stopping after the chunk that brings their total to `limit` bytes or more.
[[nodiscard]] DbResult<void> visit_overflow_chain(Pager& pager, uint32_t first_page, size_t limit,
                                                  const std::function<void(std::span<const uint8_t>)>& take);
// Appends the chain's chunks to `out`, stopping after the chunk that brings it to `limit`
// bytes or more.
[[nodiscard]] DbResult<void> append_overflow_chain(Pager& pager, uint32_t first_page, Bytes& out,
                                                   size_t limit = SIZE_MAX);
[[nodiscard]] DbResult<void> free_overflow_chain(Pager& pager, uint32_t first_page);

// Inserts or replaces the payload of `key`.
[[nodiscard]] DbResult<void> btree_insert(Pager& pager, uint32_t root, uint64_t key,
                                          std::span<const uint8_t> payload);
// Inserts `key` only when the tree does not hold it: false, with nothing changed, when it does.
[[nodiscard]] DbResult<bool> btree_insert_new(Pager& pager, uint32_t root, uint64_t key,
                                              std::span<const uint8_t> payload);
// The full payload of `key`, or none.
[[nodiscard]] DbResult<std::optional<Bytes>> btree_get(Pager& pager, uint32_t root, uint64_t key);
// A payload of megabytes (a cache record) in storage that grows in large blocks, which
// fault in as huge pages rather than one small page at a time.
using LargeBytes = std::vector<uint8_t, platform::LargeBlockAllocator<uint8_t>>;
// The same as btree_get, into such storage, sized for `expected` bytes up front (a length the
// caller knows from elsewhere; a wrong one costs only memory or a regrowth).
[[nodiscard]] DbResult<std::optional<LargeBytes>> btree_get_large(Pager& pager, uint32_t root, uint64_t key,
                                                                  size_t expected = 0);
// At least the first `want` bytes of the payload of `key` (all of it when shorter), reading
// its overflow chain only as far as they reach; none when absent.
[[nodiscard]] DbResult<std::optional<Bytes>> btree_get_prefix(Pager& pager, uint32_t root, uint64_t key,
                                                              size_t want);
// True when the key was present and removed (its overflow chain freed).
[[nodiscard]] DbResult<bool> btree_delete(Pager& pager, uint32_t root, uint64_t key);
// Every key with its full payload in ascending key order (overflow_page always absent);
// only the error when the walk fails.
[[nodiscard]] DbResult<std::vector<LeafCell>> btree_collect_all(Pager& pager, uint32_t root);

// Visits every cell with lo <= key <= hi (absent bounds open) in unsigned key order,
// ascending or descending. Answers false when the callback stopped the walk.
[[nodiscard]] DbResult<bool> btree_scan_range(Pager& pager, uint32_t root, std::optional<uint64_t> lo,
                                              std::optional<uint64_t> hi, bool descending,
                                              const ScanCallback& callback);
// The whole tree ascending; stopped and exhausted are both success.
[[nodiscard]] DbResult<void> btree_scan_all(Pager& pager, uint32_t root, const ScanCallback& callback);
// The largest key <= `hi`, found from keys alone: no payload or overflow chain is read.
// None when the tree has no such key.
[[nodiscard]] DbResult<std::optional<uint64_t>> btree_last_key(Pager& pager, uint32_t root, uint64_t hi);
// Keys read as signed row ids (two's complement), visited in signed order within the
// inclusive bounds (absent: i64 min / max).
// How many leaves the tree has, read from its interior pages (and one leaf) alone; a walk
// that would read more than `max_interior` interior pages answers `cap` instead. Every leaf
// sits at the depth of the first one; a tree that does not keeps to that gives a rough
// figure, never an error of its own beyond what reading its pages gives.
[[nodiscard]] DbResult<uint64_t> btree_leaf_count(Pager& pager, uint32_t root, size_t max_interior, uint64_t cap);

[[nodiscard]] DbResult<void> btree_scan_signed_range(Pager& pager, uint32_t root, std::optional<int64_t> lower,
                                                     std::optional<int64_t> upper, bool descending,
                                                     const ScanCallback& callback);

}  // namespace pelmora
