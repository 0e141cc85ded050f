// Pager: one open database file, its lock file, write-ahead log, page cache, and the single
// write transaction with its savepoints.
//
// Ownership and threads: a Pager has no lock of its own. The database engine calls it under
// its exclusive pager lock, so calls never overlap. Between processes, the lock file beside
// the database ("<name>.pelmo-lock") is held from open until the Pager is destroyed.
//
// Open and close: a writable pager takes a log left with frames into the file at open, and
// again at close, so the log of a closed database holds its header alone and opening it
// writes nothing.
//
// Invariants:
//  - The cache holds decoded images (decrypted, decompressed), page-size bytes each; a cached
//    image is always the newest image of its page, the open transaction's changes included.
//  - Page 1 is read at open and never evicted; its first 100 bytes always carry `header()`.
//  - The cache holds at most its capacity of pages (page 1 and pages being changed aside).
//    An open transaction keeps at most `dirty_limit()` changed pages that storage does not
//    have yet ("unsaved"); past that its oldest unsaved page is spilled: written to the log
//    as a non-commit frame and dropped from the cache. Spilled frames sit after the last
//    commit frame, so recovery and checkpoints never take them; a later spill or the commit
//    of that page rewrites its frame in place (a savepoint set after the frame that would
//    read it back takes a copy of it first).
//  - Rollback drops the transaction's pages and cuts the log back: the committed images are
//    read again from the log or the file. Only page 1's image is kept for it. A savepoint
//    keeps a copy of each page it must restore that storage cannot give back (one that was
//    unsaved when first changed, or spilled into a new frame after it was set); other pages
//    are read again.
//  - Changes touching more than one page (allocation, freeing) run inside a transaction;
//    called without one they run in a transaction of their own, so they reach the log in one
//    commit. Debug builds assert that the caller opened one.
//
// Transaction states:
//   none --begin/savepoint--> active --commit ok / rollback--> none
//   active --commit fails--> active (the caller rolls back)
//   savepoints: a stack inside `active`; release folds, rollback-to undoes and sets again.
#pragma once

#include <atomic>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pelmora/crypto/page_cipher.h"
#include "pelmora/error/db_error.h"
#include "pelmora/pager/db_header.h"
#include "pelmora/pager/page_map.h"
#include "pelmora/pager/storage.h"
#include "pelmora/pager/wal.h"
#include "platform/lock_file.h"

namespace pelmora {

using PageImage = std::vector<std::byte>;

// Page -> the image a rollback gives back to it (none: read again from storage), in the
// order the pages were recorded. A statement savepoint records a page or two per row and is
// cleared when released, so the entries sit in a vector that keeps its storage.
class PreImageMap {
public:
    struct Entry {
        uint32_t page_no = 0;
        std::optional<PageImage> image;
    };
    [[nodiscard]] size_t size() const { return entries_.size(); }
    [[nodiscard]] bool contains(uint32_t page_no) const { return index_.contains(page_no); }
    [[nodiscard]] std::optional<PageImage>* find(uint32_t page_no) {
        const uint32_t* i = index_.find(page_no);
        return i ? &entries_[*i].image : nullptr;
    }
    // Records the page with the image made of `args`, unless it is recorded already (then
    // nothing is made); answers whether it was recorded.
    template <typename... Args>
    bool try_emplace(uint32_t page_no, Args&&... args) {
        if (!index_.try_insert(page_no, static_cast<uint32_t>(entries_.size()))) return false;
        entries_.push_back(Entry{page_no, std::optional<PageImage>(std::forward<Args>(args)...)});
        return true;
    }
    void clear() {
        entries_.clear();
        index_.clear();
    }
    [[nodiscard]] auto begin() { return entries_.begin(); }
    [[nodiscard]] auto end() { return entries_.end(); }
    [[nodiscard]] auto begin() const { return entries_.begin(); }
    [[nodiscard]] auto end() const { return entries_.end(); }

private:
    std::vector<Entry> entries_;
    PageMap<uint32_t> index_;  // page -> its entry
};

struct Transaction {
    PreImageMap pre_images;  // page 1 only: every other page is read again from storage
    PageSet dirty;  // every page the transaction changed
    uint64_t wal_frames_at_begin = 0;
    DbHeader header_snapshot;
    uint32_t page_count_at_begin = 0;
    // Begun by a savepoint rather than by begin_transaction: the release of its outermost
    // savepoint is its commit (the statement layer makes it one).
    bool begun_by_savepoint = false;
};

struct Savepoint {
    std::string name;
    PreImageMap pre_images;  // the pages it must restore, as in record_page_change
    uint64_t wal_frames = 0;
    DbHeader header_snapshot;
};

// Unsaved pages a transaction may hold however small the cache: half the cache, at least this.
inline constexpr size_t kMinDirtyPages = 16;

struct PagerOptions {
    uint16_t page_size = 4096;    // used only when the file is created
    size_t cache_capacity = 0;    // 0 means 256
    std::optional<EncryptionKey> key{};
    // Every change (transactions, writes, allocation, checkpoint) is refused. Recovery at
    // open still writes the log's committed frames into the file.
    bool read_only = false;
    std::shared_ptr<Storage> storage{};  // null: the real file system
};

// "<dir>/<stem>.<ext>": the database file name with its extension replaced (or appended).
[[nodiscard]] std::string side_file_path(const std::string& db_path, const std::string& extension);

// Takes the database's lock file, retrying every 5 ms until `timeout` (0: one attempt).
[[nodiscard]] DbResult<platform::LockFile> acquire_lock_file(const std::string& db_path, const std::string& lock_path,
                                                             std::chrono::milliseconds timeout);

// A stored image (already decrypted) to the decoded page: decompressed when `compressed` and
// n >= 2, zero-padded to the page size.
[[nodiscard]] DbResult<PageImage> load_page_image(uint32_t page_size, bool compressed, uint32_t page_no,
                                                  std::span<const std::byte> stored);

// The failure of a statement its database's interrupt stopped.
[[nodiscard]] inline DbError statement_interrupted() { return DbError::transaction("interrupted"); }

class Pager {
public:
    [[nodiscard]] static DbResult<std::unique_ptr<Pager>> open(const std::string& path, uint16_t page_size,
                                                               size_t cache_capacity,
                                                               std::optional<EncryptionKey> key);
    [[nodiscard]] static DbResult<std::unique_ptr<Pager>> open(const std::string& path, PagerOptions options);
    ~Pager();
    Pager(const Pager&) = delete;
    Pager& operator=(const Pager&) = delete;

    // --- state ---
    [[nodiscard]] const DbHeader& header() const { return header_; }
    // The catalog changes schema_counter and vector_snapshot_root here, then calls store_header.
    [[nodiscard]] DbHeader& mutable_header() { return header_; }
    [[nodiscard]] uint16_t page_size() const { return header_.page_size; }
    [[nodiscard]] uint32_t page_count() const { return header_.page_count; }
    [[nodiscard]] const std::string& path() const { return path_; }
    [[nodiscard]] bool read_only() const { return read_only_; }
    [[nodiscard]] bool concurrent_mode() const { return false; }  // one process per file, always
    [[nodiscard]] bool has_key() const { return key_.has_value(); }
    [[nodiscard]] bool in_transaction() const { return txn_.has_value(); }
    [[nodiscard]] size_t savepoint_count() const { return savepoints_.size(); }
    [[nodiscard]] std::vector<std::string> savepoint_names() const;
    // True while the log is poisoned: the storage needs a reopen (or a successful rollback).
    [[nodiscard]] bool requires_reopen() const { return wal_->poisoned(); }
    // The refusal while it does, naming the failure that poisoned the log.
    [[nodiscard]] DbError requires_reopen_error() const;
    [[nodiscard]] const Wal& wal() const { return *wal_; }
    [[nodiscard]] uint64_t checkpoint_threshold() const { return checkpoint_threshold_; }
    void set_checkpoint_threshold(uint64_t frames) { checkpoint_threshold_ = frames; }
    [[nodiscard]] const Transaction* transaction() const { return txn_ ? &*txn_ : nullptr; }
    // Moves on whenever pages may have changed other than through modify_page: whole-page
    // writes, allocation, freeing, rollbacks. Never the same for two pagers of the process, so
    // a caller that remembers where something lies may trust it while the stamp is unchanged.
    [[nodiscard]] uint64_t layout_stamp() const { return layout_stamp_; }
    void bump_layout_stamp() { layout_stamp_ = next_layout_stamp(); }

    // --- cache and reads ---
    [[nodiscard]] DbResult<void> read_page(uint32_t page_no);
    [[nodiscard]] DbResult<PageImage> get_page(uint32_t page_no);
    // A hint from a caller about to read `upcoming` in that order (a scan's next leaves):
    // the leading run of consecutive page numbers that are neither cached nor in the log is
    // read from the file in one call, at most a quarter of the cache, and cached as the
    // newest pages. It fails never: a run it cannot read is left to the reads that follow,
    // which report what went wrong. Encrypted and compressed files read page by page.
    void read_ahead(std::span<const uint32_t> upcoming);
    // Runs f(page_no, std::span<const std::byte>) on the cached image without copying it and
    // returns f's result (a DbResult). f must not call back into the pager.
    template <typename F>
    auto with_page(uint32_t page_no, F&& f) -> std::invoke_result_t<F, uint32_t, std::span<const std::byte>>;
    void touch_page(uint32_t page_no);
    void lru_remove(uint32_t page_no);
    void evict_pages(std::optional<uint32_t> keep);
    void refresh_header_page();
    [[nodiscard]] size_t cached_page_count() const { return cache_index_.size(); }
    [[nodiscard]] size_t dirty_limit() const { return dirty_limit_; }
    [[nodiscard]] size_t unsaved_page_count() const { return unsaved_count_; }
    [[nodiscard]] bool is_cached(uint32_t page_no) const { return cache_index_.contains(page_no); }
    // Listed pages, oldest first.
    [[nodiscard]] std::vector<uint32_t> lru_order() const;

    // --- writes ---
    [[nodiscard]] DbResult<void> write_page(uint32_t page_no, std::span<const std::byte> data);
    // The same with an image the cache may keep as it is.
    [[nodiscard]] DbResult<void> write_page(uint32_t page_no, PageImage&& data);
    [[nodiscard]] DbResult<void> store_header();
    // Runs f(page_no, std::span<std::byte>) on the cached image in place; f returns a DbResult.
    template <typename F>
    auto modify_page(uint32_t page_no, F&& f) -> std::invoke_result_t<F, uint32_t, std::span<std::byte>>;
    [[nodiscard]] DbResult<uint32_t> allocate_page();
    [[nodiscard]] DbResult<void> free_page(uint32_t page_no);

    // --- transactions ---
    [[nodiscard]] DbResult<void> begin_transaction();
    [[nodiscard]] DbResult<void> commit();
    [[nodiscard]] DbResult<void> rollback();
    [[nodiscard]] DbResult<void> savepoint(const std::string& name);
    [[nodiscard]] DbResult<void> release_savepoint(const std::string& name);
    [[nodiscard]] DbResult<void> rollback_to_savepoint(const std::string& name);
    [[nodiscard]] DbResult<void> record_page_change(uint32_t page_no);

    // --- log ---
    [[nodiscard]] DbResult<uint32_t> checkpoint();
    // Hooks around statements. One pager holds the file for its whole life, so nothing can
    // have changed: they succeed at once and report that nothing was reloaded.
    [[nodiscard]] DbResult<bool> acquire_write_lock() { return false; }
    [[nodiscard]] DbResult<bool> reload_wal() { return false; }
    [[nodiscard]] DbResult<void> release_write_lock() { return {}; }

    // --- copies ---
    [[nodiscard]] DbResult<uint32_t> vacuum_into(const std::string& dest_path, bool replace);

    // --- interrupts ---
    // The flag another thread (or a signal handler) sets to stop the running statement; it
    // is watched only while a statement's own work runs, none while schemas and indexes
    // are read again. Tree scans and the executors' long loops test it and fail with
    // statement_interrupted().
    void watch_interrupt(const std::atomic<bool>* flag) { interrupt_ = flag; }
    [[nodiscard]] const std::atomic<bool>* watched_interrupt() const { return interrupt_; }
    [[nodiscard]] bool interrupt_requested() const {
        return interrupt_ && interrupt_->load(std::memory_order_relaxed);
    }

private:
    // A cached page with its place in the recency order. Every listed page but page 1 is in
    // exactly one of two lists, oldest to newest: `clean_` (may be evicted) or `unsaved_`
    // (an unsaved page other than page 1: may be spilled). Page 1 carries a tick only.
    // Entries live in `slots_` and keep their slot for as long as they are cached; the lists
    // link them by slot, so relinking a page looks nothing up.
    struct CachedPage {
        PageImage image;
        uint64_t tick = 0;     // recency, larger = newer; 0: not listed
        uint32_t page_no = 0;  // 0: the slot is free
        uint32_t slot = 0;     // its own place in slots_
        uint32_t older = 0, newer = 0;  // neighbours in its list, as slot + 1; 0: none
        bool unsaved = false;
    };
    struct Recency {
        uint32_t oldest = 0, newest = 0;  // slot + 1; 0: none
    };

    Pager() = default;
    static uint64_t next_layout_stamp() {
        static std::atomic<uint64_t> last{0};
        return last.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    [[nodiscard]] DbError read_only_error(const char* op) const;
    // The recency list a listed page belongs in (none for page 1).
    [[nodiscard]] Recency* list_of(const CachedPage& c) {
        return c.page_no == 1 ? nullptr : c.unsaved ? &unsaved_ : &clean_;
    }
    [[nodiscard]] CachedPage* cached(uint32_t page_no) {
        const uint32_t* s = cache_index_.find(page_no);
        return s ? &slots_[*s] : nullptr;
    }
    [[nodiscard]] CachedPage& linked(uint32_t link) { return slots_[link - 1]; }
    static uint32_t link_of(const CachedPage& c) { return c.slot + 1; }
    void unlink(CachedPage& c);
    void link_newest(CachedPage& c);
    void touch(CachedPage& c);
    // A slot for a page about to be cached: a free one, or a new one. With `buffer` it
    // brings an image buffer of an earlier page when one is spare.
    [[nodiscard]] CachedPage& take_slot(bool buffer);
    // Gives a slot that holds no page back: kept with its buffer while few are, else freed.
    void give_back_slot(CachedPage& c);
    // Takes a page out of the cache, its recency list and the index, leaving its slot
    // holding no page (its buffer still there).
    void uncache(CachedPage& c);
    // Takes a page out of the cache and its recency list, freeing its image.
    void drop_cached(uint32_t page_no);
    // The same, keeping its slot and image buffer for a later read (a few at most).
    void retire_cached(uint32_t page_no);
    // Stores `image` as the page's cached image (listed as it was, or not yet listed).
    CachedPage& put_cached(uint32_t page_no, PageImage&& image);
    // Caches a slot holding no page, whose image already holds page_no's bytes, as a clean
    // page not yet listed.
    CachedPage& adopt_slot(uint32_t page_no, CachedPage& c);
    // The most pages the cache holds before it evicts (never fewer than four).
    size_t cache_limit() const { return cache_capacity_ < 5 ? 4 : cache_capacity_; }
    // The cached entry of a page, read in first when it is not cached.
    [[nodiscard]] DbResult<CachedPage*> load(uint32_t page_no);
    // Marks a cached page unsaved (not spillable while it is page 1).
    void pin(uint32_t page_no);
    void pin(CachedPage& c);
    void unpin_all();
    void mark_dirty(uint32_t page_no);
    void mark_dirty(CachedPage& c);
    void record_allocation(uint32_t page_no, bool existed);
    void restore_pre_images(const PreImageMap& pre);
    // Spills the oldest unsaved pages other than `keep` while more than dirty_limit() are held.
    [[nodiscard]] DbResult<void> spill_excess(uint32_t keep);
    // Writes a page's cached image to the log: over its frame of this transaction where no
    // savepoint needs that frame, else as a new frame (the commit frame when `commit`).
    // Answers whether it took a new frame.
    [[nodiscard]] DbResult<bool> save_page(uint32_t page_no, bool commit);
    // Whether frame `index` (the page's newest, of this transaction) may be rewritten; copies
    // its image into the savepoints that would read it back.
    [[nodiscard]] DbResult<bool> claim_frame(uint32_t page_no, uint64_t index);
    // After the log was cut: spilled_ forgets frames that are gone.
    void forget_cut_frames();
    [[nodiscard]] DbResult<PageImage> encode_for_storage(uint32_t page_no, std::span<const std::byte> image) const;
    [[nodiscard]] DbResult<void> write_through(uint32_t page_no, std::optional<PageImage> previous);
    [[nodiscard]] DbResult<uint32_t> allocate_in_transaction();
    [[nodiscard]] DbResult<void> free_in_transaction(uint32_t page_no);
    [[nodiscard]] DbResult<std::span<const std::byte>> page_view(uint32_t page_no);
    [[nodiscard]] DbResult<std::span<std::byte>> begin_modify(uint32_t page_no);
    [[nodiscard]] DbResult<void> end_modify(uint32_t page_no);
    [[nodiscard]] std::optional<size_t> find_savepoint(const std::string& name) const;
    [[nodiscard]] DbResult<void> require_writable(const char* op) const;

    // Declared first so it is released last, after the files are closed.
    platform::LockFile lock_file_;
    std::string lock_path_;
    std::shared_ptr<Storage> storage_;
    std::string path_;
    std::unique_ptr<StorageFile> file_;
    std::unique_ptr<Wal> wal_;
    DbHeader header_;
    std::optional<EncryptionKey> key_;
    bool read_only_ = false;

    // The cache: entries in stable slots, found through the index.
    std::deque<CachedPage> slots_;
    PageMap<uint32_t> cache_index_;  // page -> its slot
    // Slots holding no page: with their image buffer (spilled pages' slots, reused by reads
    // while every cached page must stay; a few at most), and without.
    static constexpr size_t kSpareNodes = 8;
    std::vector<uint32_t> spare_slots_, free_slots_;
    // A read-ahead run's slots and their buffers.
    std::vector<uint32_t> read_ahead_slots_;
    // The slots of the pages pinned since the last unpin_all (a slot may come twice, or hold
    // another page by now): every unsaved page's slot is among them.
    std::vector<uint32_t> pinned_slots_;
    std::vector<std::span<std::byte>> read_ahead_spans_;
    Recency clean_, unsaved_;
    size_t unsaved_count_ = 0;  // unsaved pages, page 1 included
    // Page -> its newest frame written by the open transaction.
    PageMap<uint64_t> spilled_;
    uint64_t next_tick_ = 1;
    size_t cache_capacity_ = 256;
    size_t dirty_limit_ = 128;
    uint64_t checkpoint_threshold_ = 1000;

    std::optional<Transaction> txn_;
    std::vector<Savepoint> savepoints_;
    std::vector<Savepoint> spare_savepoints_;  // released ones, kept for their storage
    uint64_t layout_stamp_ = next_layout_stamp();
    const std::atomic<bool>* interrupt_ = nullptr;
};

// The interrupt flag a pager watches for one scope (none: not watched), and the one before
// it again when the scope ends.
class InterruptWatchScope {
public:
    InterruptWatchScope(Pager& pager, const std::atomic<bool>* flag)
        : pager_(pager), before_(pager.watched_interrupt()) {
        pager.watch_interrupt(flag);
    }
    ~InterruptWatchScope() { pager_.watch_interrupt(before_); }
    InterruptWatchScope(const InterruptWatchScope&) = delete;
    InterruptWatchScope& operator=(const InterruptWatchScope&) = delete;

private:
    Pager& pager_;
    const std::atomic<bool>* before_;
};

template <typename F>
auto Pager::with_page(uint32_t page_no, F&& f) -> std::invoke_result_t<F, uint32_t, std::span<const std::byte>> {
    auto view = page_view(page_no);
    if (!view) return std::unexpected(view.error());
    return f(page_no, *view);
}

template <typename F>
auto Pager::modify_page(uint32_t page_no, F&& f) -> std::invoke_result_t<F, uint32_t, std::span<std::byte>> {
    auto view = begin_modify(page_no);
    if (!view) return std::unexpected(view.error());
    auto result = f(page_no, *view);
    if (!result) return result;
    if (auto done = end_modify(page_no); !done) return std::unexpected(done.error());
    return result;
}

}  // namespace pelmora
