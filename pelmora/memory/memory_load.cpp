// Filling a fresh index from the stored rows, with the text cache and the index cache.
//
// A store of 100,000 entries is a few hundred megabytes of rows. The B-tree walk and the
// inserts stay on the caller's thread, in key order; decoding, checking and completing the
// rows is spread over a few decoder threads; both cache records are parsed while the rows
// are walked and restored, each on a thread of its own, while the caller fills the key
// indexes.
#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>

#include "pelmora/btree/btree.h"
#include "pelmora/memory/memory_cache.h"
#include "pelmora/memory/memory_index.h"
#include "pelmora/memory/memory_load.h"
#include "pelmora/memory/memory_text_cache.h"
#include "platform/named_thread.h"
#include "platform/system_info.h"

namespace pelmora {

namespace {

// The row's place goes in front of the failure, so a bad row can be found and removed.
DbError at_memory_row(uint64_t key, const DbError& e) {
    const std::string where = fmt::format("{} row {}: ", kMemoryTable, key);
    switch (e.kind()) {
        case DbError::Kind::Corrupted: return DbError::corrupted(where + e.text());
        case DbError::Kind::Constraint: return DbError::constraint(where + e.text());
        default: return DbError::corrupted(where + e.message());
    }
}

}  // namespace

void prepare_memory_row(const MemoryIndex& index, const MemoryTextCache& text, uint64_t key,
                        std::span<const uint8_t> payload, LoadedRow& row, MemoryArenaPtr arena) {
    row.key = key;
    row.status = {};
    row.entry.reset();
    row.record.reset();
    row.vouched = false;
    row.fingerprint = 0;
    auto entry = decode_memory_entry(key, payload, arena);
    if (!entry) {
        row.status = std::unexpected(entry.error());
        return;
    }
    if (entry->id != key) {
        row.status = std::unexpected(
            DbError::corrupted(fmt::format("Memory record key {} does not match payload ID {}", key, entry->id)));
        return;
    }
    row.vouched = text.vouches_for(*entry);
    if (!row.vouched && !entry->content_hash.empty() && compute_content_hash(entry->content) != std::string_view(entry->content_hash)) {
        row.status = std::unexpected(
            DbError::corrupted(fmt::format("Memory record {} content does not match its content_hash", key)));
        return;
    }
    // The record lives only until the row goes in, so it is made on the heap, whose memory
    // the next rows take again; the arena keeps what stays.
    auto record = index.prepare_loaded_entry(*entry);
    if (!record) {
        row.status = std::unexpected(record.error());
        return;
    }
    row.entry.emplace(std::move(*entry));
    row.record.emplace(std::move(*record));
}

DbResult<void> add_memory_row(MemoryIndex& index, MemoryTextCache& text, LoadedRow& row, LoadedKeys& keys,
                              MemoryArenaPtr arena) {
    if (!row.status) return row.status;
    if (auto r = index.add_prepared_entry(std::move(*row.entry), std::move(*row.record), !row.vouched, keys, arena); !r)
        return r;
    row.entry.reset();
    row.record.reset();
    if (row.vouched) text.take(row.key);
    return {};
}

namespace {

constexpr size_t kBatchRows = 256;

// Rows as the walk met them (payloads one after another), and what a decoder made of them.
struct RowBatch {
    std::vector<uint8_t> bytes;
    std::vector<std::pair<uint64_t, size_t>> rows;  // key, where its payload ends in bytes
    std::vector<LoadedRow> out;
    bool ready = false;  // under RowDecoders::mutex_

    void clear() {
        bytes.clear();
        rows.clear();
        ready = false;
    }
};

// Decoder threads, started with the first batch, that prepare batches in the order given.
// Each thread, the caller's included, makes its entries in an arena of its own (the index's).
class RowDecoders {
public:
    RowDecoders(MemoryIndex& index, const MemoryTextCache& text, std::optional<MemoryFingerprint> fingerprints,
                MemoryArenaPtr callers_arena)
        : index_(index), text_(text), fingerprints_(fingerprints), callers_arena_(callers_arena) {}
    RowDecoders(const RowDecoders&) = delete;
    RowDecoders& operator=(const RowDecoders&) = delete;
    ~RowDecoders() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        queued_cv_.notify_all();
        for (auto& t : threads_) t.join();
    }

    // Decoder threads start with the first batch that has more behind it; a store of one
    // batch is prepared on the caller's thread.
    void submit(RowBatch* batch, bool more_to_come) {
        if (!started_ && more_to_come) start();
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(batch);
        }
        queued_cv_.notify_one();
    }

    [[nodiscard]] bool ready(const RowBatch* batch) {
        std::lock_guard lock(mutex_);
        return batch->ready;
    }

    // Whether no decoder thread runs (one processor), so that the caller prepares every batch.
    [[nodiscard]] bool alone() const { return threads_.empty(); }

    // Until `batch` is prepared; one no decoder took yet is prepared here.
    void wait(RowBatch* batch) {
        std::unique_lock lock(mutex_);
        if (batch->ready) return;
        if (auto at = std::find(queue_.begin(), queue_.end(), batch); at != queue_.end()) {
            queue_.erase(at);
            lock.unlock();
            prepare(*batch, callers_arena_);
            return;
        }
        ready_cv_.wait(lock, [&] { return batch->ready; });
    }

private:
    void start() {
        started_ = true;
        // The caller's thread walks and inserts; a few others decode.
        const uint64_t cpus = platform::logical_processor_count();
        const size_t count = cpus > 1 ? static_cast<size_t>(std::min<uint64_t>(cpus - 1, 3)) : 0;
        for (size_t i = 0; i < count; ++i) {
            MemoryArenaPtr arena = index_.arenas.add();
            auto t = platform::NamedThread::start("pelmora-rows", 0, [this, arena] { run(arena); });
            if (t) threads_.push_back(std::move(*t));
        }
    }

    void run(MemoryArenaPtr arena) {
        std::unique_lock lock(mutex_);
        for (;;) {
            queued_cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
            if (queue_.empty()) return;
            RowBatch* batch = queue_.front();
            queue_.pop_front();
            lock.unlock();
            prepare(*batch, arena);
            lock.lock();
        }
    }

    void prepare(RowBatch& batch, MemoryArenaPtr arena) {
        batch.out.resize(batch.rows.size());
        size_t from = 0;
        for (size_t i = 0; i < batch.rows.size(); ++i) {
            const auto [key, end] = batch.rows[i];
            prepare_memory_row(index_, text_, key, std::span(batch.bytes).subspan(from, end - from), batch.out[i],
                               arena);
            from = end;
        }
        if (fingerprints_) fingerprint(batch, *fingerprints_);
        {
            std::lock_guard lock(mutex_);
            batch.ready = true;
        }
        ready_cv_.notify_all();
    }

    // The fingerprints of the batch's entries with a vector, a batch at once.
    static void fingerprint(RowBatch& batch, MemoryFingerprint kind) {
        std::vector<const MemoryEntry*> entries;
        entries.reserve(batch.out.size());
        for (const LoadedRow& row : batch.out)
            if (row.status && row.entry->vector) entries.push_back(&*row.entry);
        std::vector<uint64_t> hashes(entries.size());
        memory_record_hashes(entries, hashes, kind);
        size_t next = 0;
        for (LoadedRow& row : batch.out)
            if (row.status && row.entry->vector) row.fingerprint = hashes[next++];
    }

    // The decoders read it only; the caller adds their arenas before they start.
    MemoryIndex& index_;
    const MemoryTextCache& text_;
    const std::optional<MemoryFingerprint> fingerprints_;
    const MemoryArenaPtr callers_arena_;
    bool started_ = false;
    std::mutex mutex_;
    std::condition_variable queued_cv_, ready_cv_;
    std::deque<RowBatch*> queue_;
    bool stop_ = false;
    std::vector<platform::NamedThread> threads_;
};

// Work that starts now and finishes once the rows are in, on a thread of its own; without
// a thread both halves run when the walk is over, on the caller's.
class BesideTheWalk {
public:
    BesideTheWalk(const char* name, std::function<void()> first, std::function<void()> then)
        : first_(std::move(first)), then_(std::move(then)) {
        auto thread = platform::NamedThread::start(name, 0, [this] {
            first_();
            walked_.wait();
            if (rows_in_) then_();
        });
        if (thread) thread_ = std::move(*thread);
    }
    BesideTheWalk(const BesideTheWalk&) = delete;
    BesideTheWalk& operator=(const BesideTheWalk&) = delete;
    ~BesideTheWalk() {
        walked(false);
        join();
    }

    // The walk is over; with `rows_in`, the second half runs.
    void walked(bool rows_in) {
        if (walked_once_) return;
        walked_once_ = true;
        rows_in_ = rows_in;
        if (thread_.joinable()) {
            walked_.count_down();
        } else {
            first_();
            if (rows_in_) then_();
        }
    }
    // Returns once both halves are done.
    void join() {
        if (thread_.joinable()) thread_.join();
    }

private:
    std::function<void()> first_, then_;
    std::latch walked_{1};
    bool rows_in_ = false;
    bool walked_once_ = false;
    platform::NamedThread thread_;
};

}  // namespace

DbResult<void> MemoryIndex::load(const Catalog& catalog, Pager& pager) {
    // Once the load is over, its threads gone, what changes the entries takes its memory
    // from the heap.
    struct SealArenas {
        MemoryArenas& arenas;
        ~SealArenas() { arenas.seal_all(); }
    } seal_arenas{arenas};
    const TableDef* table = catalog.get_table(kMemoryTable);
    // The index cache first, so its parse overlaps the text cache's read.
    const MemoryCacheLengths lengths = MemoryCacheLengths::read(catalog, pager);
    std::optional<LargeBytes> cache_bytes = MemoryCacheRecord::read(catalog, pager, lengths.index);
    // Taken before the cache's thread moves the bytes out; a record of no known version will
    // not parse, so nothing is hashed for it.
    const std::optional<MemoryFingerprint> cache_kind =
        cache_bytes ? memory_cache_fingerprint(*cache_bytes) : std::nullopt;
    const bool with_cache = cache_kind.has_value();
    // Fingerprints (the record's kind) of the entries with a vector, ascending id, made by the
    // decoders for the cache's restore.
    std::vector<std::pair<uint64_t, uint64_t>> fingerprints;
    // The caller's thread decodes into this arena when no decoder is free, and makes the
    // index's maps in it; the cache's thread has one of its own.
    MemoryArenaPtr arena = arenas.add();
    MemoryArenaPtr cache_arena = arenas.add();
    std::optional<MemoryCacheRecord> cache;
    BesideTheWalk cache_beside(
        "pelmora-cache", [&] { if (cache_bytes) cache.emplace(std::move(*cache_bytes), limits); },
        [&] { if (cache) std::move(*cache).restore_into(*this, fingerprints, cache_arena); });
    MemoryTextCache text = table ? MemoryTextCache::read(catalog, pager, lengths.text) : MemoryTextCache{};
    bool restored = true;
    LoadedKeys loaded_keys;
    BesideTheWalk text_beside("pelmora-text", [&] { text.parse_terms(); }, [&] { restored = text.restore(text_index); });
    if (table) {
        use_arena(entries, arena);
        use_arena(key_records, arena);
        use_arena(external_ids, arena);
        // The record's document count is what the rows most likely hold.
        entries.reserve(text.documents());
        key_records.reserve(text.documents());
        external_ids.reserve(text.documents());
        if (with_cache) fingerprints.reserve(text.documents());
        std::deque<std::unique_ptr<RowBatch>> in_flight;
        std::vector<std::unique_ptr<RowBatch>> spare;
        auto current = std::make_unique<RowBatch>();
        // Declared after the batches, so its threads are gone before the batches go.
        RowDecoders decoders(*this, text, cache_kind, arena);
        // One bad row costs its own entry, not the database: it is left out, counted, and
        // its key kept clear of new ids so its row is never written over.
        auto add_oldest = [&] {
            std::unique_ptr<RowBatch> batch = std::move(in_flight.front());
            in_flight.pop_front();
            decoders.wait(batch.get());
            for (LoadedRow& row : batch->out) {
                const uint64_t fp = row.fingerprint;
                const bool with_vector = row.status && row.entry->vector.has_value();
                if (auto r = add_memory_row(*this, text, row, loaded_keys, arena); !r) {
                    if (unreadable.count++ == 0) unreadable.first_error = at_memory_row(row.key, r.error()).message();
                    if (row.key >= next_id && row.key != UINT64_MAX) next_id = row.key + 1;
                } else if (with_vector && with_cache) {
                    fingerprints.emplace_back(row.key, fp);
                }
            }
            batch->clear();
            spare.push_back(std::move(batch));
        };
        auto hand_over = [&](bool more_to_come) {
            decoders.submit(current.get(), more_to_come);
            in_flight.push_back(std::move(current));
            if (spare.empty()) {
                current = std::make_unique<RowBatch>();
            } else {
                current = std::move(spare.back());
                spare.pop_back();
            }
            // Whatever is ready goes in now; the rest waits, up to a bound on what is held. With
            // no decoder to wait for, each batch goes in at once, while its rows are still in the
            // processor's cache, and one or two batches' memory is all the walk ever touches.
            while (!in_flight.empty() &&
                   (decoders.alone() || in_flight.size() > 16 || decoders.ready(in_flight.front().get())))
                add_oldest();
        };
        auto walk = btree_scan_range(pager, table->root_page, std::nullopt, std::nullopt, false,
                                     [&](uint64_t key, std::span<const uint8_t> payload) -> DbResult<bool> {
                                         current->bytes.insert(current->bytes.end(), payload.begin(), payload.end());
                                         current->rows.emplace_back(key, current->bytes.size());
                                         if (current->rows.size() == kBatchRows) hand_over(true);
                                         return true;
                                     });
        if (!walk) return std::unexpected(walk.error());
        if (!current->rows.empty()) hand_over(false);
        while (!in_flight.empty()) add_oldest();
    }
    // Every entry has its one key record, so the cache's restore needs no key-index rebuild.
    text_beside.walked(true);
    cache_beside.walked(true);
    index_loaded_keys(loaded_keys, arena);
    text_beside.join();
    cache_beside.join();
    // Whether the text cache gave every entry's tokenisation; if not, the next save writes it.
    bool text_whole = text.taken() == entries.size();
    if (!restored) {
        // The term section did not hold up: what it was to give is tokenised after all.
        text_whole = false;
        for (const auto& [id, e] : entries)
            if (!text_index.document_lengths().contains(id)) text_index.index_document(id, e.content);
    }
    // What the cache did not place waits for the upkeep; an entry without a vector has no
    // placement to refresh.
    for (const auto& [id, e] : entries)
        if (e.vector && !placements.contains(id)) pending.insert(id);
    cache_current = cache_current && pending.empty() && text_whole;
    return {};
}

}  // namespace pelmora
