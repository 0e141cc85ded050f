// Pager: open and close, the page cache and page reads.
// Transactions and writes are in pager_txn.cpp, copies in pager_vacuum.cpp.
#include "pelmora/pager/pager.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pelmora/crypto/crc32.h"
#include "pelmora/pager/lz4_block.h"

namespace pelmora {

namespace {

DbError io(platform::OsError e) { return DbError::io(std::move(e)); }

std::optional<uint64_t> file_length(Storage& storage, const std::string& path) {
    auto f = storage.open(path, StorageOpen::ReadOnly);
    if (!f) return std::nullopt;
    auto n = (*f)->size();
    if (!n) return std::nullopt;
    return *n;
}

// Rebuilds the header from the newest committed frame of page 1 in the log, when there is one.
DbResult<DbHeader> restore_header_from_wal(Storage& storage, const std::string& wal_path, const DbError& header_error) {
    auto f = storage.open(wal_path, StorageOpen::ReadOnly);
    if (!f) {
        if (f.error().code == ENOENT) return std::unexpected(header_error);
        return std::unexpected(io(f.error()));
    }
    auto len = (*f)->size();
    if (!len) return std::unexpected(io(len.error()));
    if (*len < kWalHeaderSize) return std::unexpected(header_error);
    std::array<std::byte, kWalHeaderSize> hb{};
    auto n = (*f)->read_at(0, hb);
    if (!n) return std::unexpected(io(n.error()));
    auto wh = decode_wal_header(hb);
    if (!wh) return std::unexpected(wh.error());

    const uint64_t frame = kWalFrameHeaderSize + wh->page_size;
    std::vector<std::byte> buf(frame);
    std::optional<std::vector<std::byte>> latest, committed;
    for (uint64_t off = kWalHeaderSize; off + frame <= *len; off += frame) {
        auto r = (*f)->read_at(off, buf);
        if (!r) return std::unexpected(io(r.error()));
        if (*r != frame) break;
        auto fr = decode_wal_frame(buf, *wh);
        if (!fr) break;
        auto image = std::span<const std::byte>(buf).subspan(kWalFrameHeaderSize);
        if (fr->page_no == 1) latest.emplace(image.begin(), image.end());
        if (fr->is_commit() && latest) committed = latest;
    }
    if (!committed) return std::unexpected(header_error);
    return parse_db_header(*committed);
}

}  // namespace

std::string side_file_path(const std::string& db_path, const std::string& extension) {
    size_t slash = db_path.find_last_of('/');
    size_t name_start = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = db_path.find_last_of('.');
    if (dot != std::string::npos && dot > name_start) return db_path.substr(0, dot + 1) + extension;
    return db_path + "." + extension;
}

DbResult<platform::LockFile> acquire_lock_file(const std::string& db_path, const std::string& lock_path,
                                               std::chrono::milliseconds timeout) {
    auto lock = platform::LockFile::acquire(lock_path, timeout);
    if (lock) return std::move(*lock);
    if (lock.error().kind == platform::LockFileError::Kind::Busy) {
        return std::unexpected(DbError::busy("Database file '" + db_path +
                                             "' is locked by another process (active lockfile: " + lock_path + ")"));
    }
    return std::unexpected(io(lock.error().os));
}

DbResult<PageImage> load_page_image(uint32_t page_size, bool compressed, uint32_t page_no,
                                    std::span<const std::byte> stored) {
    if (page_no >= 2 && compressed) {
        auto out = decompress_page(stored, page_size);
        if (!out) return std::unexpected(out.error());
        if (out->size() < page_size) out->resize(page_size, std::byte{0});
        return out;
    }
    return PageImage(stored.begin(), stored.end());
}

DbResult<std::unique_ptr<Pager>> Pager::open(const std::string& path, uint16_t page_size, size_t cache_capacity,
                                             std::optional<EncryptionKey> key) {
    PagerOptions o;
    o.page_size = page_size;
    o.cache_capacity = cache_capacity;
    o.key = std::move(key);
    return open(path, std::move(o));
}

DbResult<std::unique_ptr<Pager>> Pager::open(const std::string& path, PagerOptions options) {
    std::shared_ptr<Storage> storage = options.storage ? options.storage : posix_storage();
    // The key is wiped on every failure: options (and its key) die with this frame.
    std::optional<EncryptionKey>& key = options.key;
    const std::string lock_path = side_file_path(path, "pelmo-lock");
    const std::string wal_path = side_file_path(path, "pelmo-wal");

    // 1. The lock file; from here on its destructor deletes it on every failure.
    auto lock = acquire_lock_file(path, lock_path, std::chrono::milliseconds(0));
    if (!lock) return std::unexpected(lock.error());

    // 2. Probe the database file.
    bool is_new = false;
    std::optional<DbHeader> header;
    std::optional<DbError> header_error;
    {
        auto probe = storage->open(path, StorageOpen::ReadOnly);
        if (!probe) {
            if (probe.error().code != ENOENT) return std::unexpected(io(probe.error()));
            auto wal_len = file_length(*storage, wal_path);
            if (wal_len && *wal_len > kWalHeaderSize) {
                return std::unexpected(DbError::corrupted("Base database is missing but an orphan WAL exists"));
            }
            is_new = true;
        } else {
            auto len = (*probe)->size();
            if (!len) return std::unexpected(io(len.error()));
            if (*len == 0) {
                // An empty file is what a crash during creation leaves: treat it as new, unless
                // the log holds frames (then the header may still be restored from it).
                auto wal_len = file_length(*storage, wal_path);
                if (wal_len && *wal_len > kWalHeaderSize) {
                    header_error = DbError::corrupted("Database file is shorter than its header");
                } else {
                    is_new = true;
                }
            } else if (*len < kDbHeaderSize) {
                header_error = DbError::corrupted("Database file is shorter than its header");
            } else {
                std::array<std::byte, kDbHeaderSize> hb{};
                auto n = (*probe)->read_at(0, hb);
                if (!n) return std::unexpected(io(n.error()));
                auto h = parse_db_header(hb);
                if (h) {
                    header = *h;
                } else if (h.error().kind() == DbError::Kind::UnsupportedVersion) {
                    return std::unexpected(h.error());
                } else {
                    header_error = h.error();
                }
            }
        }
    }
    // 3. An unreadable header may be restored from the log.
    if (header_error) {
        auto restored = restore_header_from_wal(*storage, wal_path, *header_error);
        if (!restored) return std::unexpected(restored.error());
        header = *restored;
    }
    if (is_new && options.read_only) {
        return std::unexpected(io(platform::OsError{ENOENT, path}));
    }
    if (is_new && !is_valid_page_size(options.page_size)) {
        return std::unexpected(DbError::invalid_page_size(options.page_size));
    }

    // 5. Open for reading and writing, creating when missing.
    auto file = storage->open(path, StorageOpen::CreateReadWrite);
    if (!file) return std::unexpected(io(file.error()));

    // 6. A new database: page 1 with the header, durable before anything else refers to it.
    if (is_new) {
        DbHeader h;
        h.page_size = options.page_size;
        if (key) {
            h.encrypted = 1;
            h.key_salt = key->salt;
            h.key_check = compute_key_check_value(*key);
        }
        PageImage page1(h.page_size, std::byte{0});
        auto hb = h.to_bytes();
        std::memcpy(page1.data(), hb.data(), hb.size());
        if (key) {
            auto sealed = encrypt_page_fresh_nonce(key->key, 1, page1);
            if (!sealed) return std::unexpected(sealed.error());
            page1 = std::move(*sealed);
        }
        if (auto r = (*file)->write_at(0, page1); !r) return std::unexpected(io(r.error()));
        if (auto r = (*file)->sync(); !r) return std::unexpected(io(r.error()));
        if (auto r = storage->sync_parent_directory(path); !r) return std::unexpected(io(r.error()));
        header = h;
    } else {
        // 7. Keys: required and checked for an encrypted file, refused for a plain one.
        if (header->encrypted == 1) {
            if (!key) return std::unexpected(DbError::encryption_key_required());
            if (!check_encryption_key(*key, header->key_check)) return std::unexpected(DbError::decryption_failed(1));
        } else if (key) {
            return std::unexpected(
                DbError::constraint("Database is not encrypted: open it without an encryption key"));
        }
    }

    // 8-9. The log, and recovery of its committed frames into the file. A writer empties
    // the log as it goes, so the open after this one finds nothing to replay and writes
    // nothing; a log holding no frames costs no write at all.
    auto wal = Wal::open(storage, wal_path, header->page_size);
    if (!wal) return std::unexpected(wal.error());
    if (options.read_only) {
        if (auto r = (*wal)->replay(**file); !r) return std::unexpected(r.error());
    } else if ((*wal)->frame_count() > 0) {
        if (auto r = (*wal)->checkpoint(**file, true); !r) return std::unexpected(r.error());
    }

    // 10. The header as the file now holds it.
    std::array<std::byte, kDbHeaderSize> hb{};
    auto n = (*file)->read_at(0, hb);
    if (!n) return std::unexpected(io(n.error()));
    auto final_header = parse_db_header(std::span(hb.data(), *n));
    if (!final_header) return std::unexpected(final_header.error());

    // 11. The pager, with page 1 read and pinned.
    std::unique_ptr<Pager> p(new Pager());
    p->lock_file_ = std::move(*lock);
    p->lock_path_ = lock_path;
    p->storage_ = storage;
    p->path_ = path;
    p->file_ = std::move(*file);
    p->wal_ = std::move(*wal);
    p->header_ = *final_header;
    p->key_ = std::move(key);
    p->read_only_ = options.read_only;
    p->cache_capacity_ = options.cache_capacity == 0 ? 256 : options.cache_capacity;
    p->dirty_limit_ = std::max<size_t>(kMinDirtyPages, p->cache_limit() / 2);
    if (auto r = p->read_page(1); !r) return std::unexpected(r.error());
    return p;
}

Pager::~Pager() {
    // A clean close cuts what an open transaction spilled, then takes the committed frames
    // into the database file and empties the log (database synced before the log is reset,
    // as in every checkpoint). When that fails the log keeps them for the next open.
    if (wal_ && file_ && !read_only_) {
        if (txn_) (void)rollback();
        if (!wal_->poisoned() && (wal_->frame_count() > 0 || wal_->kept_length())) (void)wal_->checkpoint(*file_, true);
    }
    txn_.reset();
    savepoints_.clear();
    slots_.clear();
    pinned_slots_.clear();
    cache_index_.clear();
    wal_.reset();
    file_.reset();
    if (key_) key_->wipe();
    lock_file_.release();
}

std::vector<std::string> Pager::savepoint_names() const {
    std::vector<std::string> out;
    for (const auto& s : savepoints_) out.push_back(s.name);
    return out;
}

DbError Pager::requires_reopen_error() const {
    std::string text = "Storage requires reopen after an incomplete I/O recovery";
    if (!wal_->first_failure().empty()) text += " (first failure: " + wal_->first_failure() + ")";
    return DbError::transaction(std::move(text));
}

DbError Pager::read_only_error(const char* op) const {
    return DbError::transaction(std::string("Database is opened read-only: cannot ") + op);
}

DbResult<void> Pager::require_writable(const char* op) const {
    if (read_only_) return std::unexpected(read_only_error(op));
    return {};
}

// --- recency list and slots ---------------------------------------------------------------

void Pager::unlink(CachedPage& c) {
    Recency* list = c.tick == 0 ? nullptr : list_of(c);
    if (!list) return;
    if (c.older) linked(c.older).newer = c.newer;
    else list->oldest = c.newer;
    if (c.newer) linked(c.newer).older = c.older;
    else list->newest = c.older;
    c.older = c.newer = 0;
}

void Pager::link_newest(CachedPage& c) {
    Recency* list = list_of(c);
    if (!list) return;
    c.older = list->newest;
    c.newer = 0;
    if (list->newest) linked(list->newest).newer = link_of(c);
    else list->oldest = link_of(c);
    list->newest = link_of(c);
}

void Pager::touch(CachedPage& c) {
    if (c.tick != 0 && c.tick == next_tick_ - 1) return;  // already the newest
    unlink(c);
    c.tick = next_tick_++;
    link_newest(c);
}

void Pager::touch_page(uint32_t page_no) {
    if (CachedPage* c = cached(page_no)) touch(*c);
}

void Pager::lru_remove(uint32_t page_no) {
    CachedPage* c = cached(page_no);
    if (!c) return;
    unlink(*c);
    c->tick = 0;
}

Pager::CachedPage& Pager::take_slot(bool buffer) {
    std::vector<uint32_t>* from = buffer && !spare_slots_.empty() ? &spare_slots_
                                  : !free_slots_.empty()          ? &free_slots_
                                  : !spare_slots_.empty()         ? &spare_slots_
                                                                  : nullptr;
    if (from) {
        const uint32_t s = from->back();
        from->pop_back();
        return slots_[s];
    }
    CachedPage& c = slots_.emplace_back();
    c.slot = static_cast<uint32_t>(slots_.size() - 1);
    return c;
}

void Pager::give_back_slot(CachedPage& c) {
    c.page_no = 0;
    c.tick = 0;
    c.older = c.newer = 0;
    c.unsaved = false;
    if (spare_slots_.size() < kSpareNodes && c.image.size() == header_.page_size) {
        spare_slots_.push_back(c.slot);
        return;
    }
    c.image = PageImage{};
    free_slots_.push_back(c.slot);
}

void Pager::uncache(CachedPage& c) {
    unlink(c);
    if (c.unsaved) --unsaved_count_;
    cache_index_.erase(c.page_no);
    c.page_no = 0;
    c.tick = 0;
    c.unsaved = false;
}

void Pager::drop_cached(uint32_t page_no) {
    CachedPage* c = cached(page_no);
    if (!c) return;
    uncache(*c);
    c->image = PageImage{};
    free_slots_.push_back(c->slot);
}

void Pager::retire_cached(uint32_t page_no) {
    CachedPage* c = cached(page_no);
    if (!c) return;
    if (spare_slots_.size() >= kSpareNodes) return drop_cached(page_no);
    uncache(*c);
    spare_slots_.push_back(c->slot);
}

Pager::CachedPage& Pager::adopt_slot(uint32_t page_no, CachedPage& c) {
    c.page_no = page_no;
    c.tick = 0;
    c.older = c.newer = 0;
    c.unsaved = false;
    cache_index_.insert_or_assign(page_no, c.slot);
    return c;
}

Pager::CachedPage& Pager::put_cached(uint32_t page_no, PageImage&& image) {
    CachedPage* c = cached(page_no);
    if (!c) c = &adopt_slot(page_no, take_slot(false));
    c->image = std::move(image);
    return *c;
}

void Pager::pin(uint32_t page_no) {
    if (CachedPage* c = cached(page_no)) pin(*c);
}

void Pager::pin(CachedPage& c) {
    if (c.unsaved) return;
    // Pages are pinned as they become the newest, so the unsaved list stays in tick order.
    unlink(c);
    c.unsaved = true;
    ++unsaved_count_;
    pinned_slots_.push_back(c.slot);
    // A long transaction pins pages again as they come back from the log: past twice the
    // slots the list is made again from them, so it stays a few bytes per cached page.
    if (pinned_slots_.size() > 2 * slots_.size() + 64) {
        pinned_slots_.clear();
        for (const CachedPage& s : slots_)
            if (s.page_no != 0 && s.unsaved) pinned_slots_.push_back(s.slot);
    }
    if (c.tick != 0) link_newest(c);
}

void Pager::unpin_all() {
    // Both lists are in tick order: each unsaved page goes back into the clean list at its
    // place, found by one walk from the newest ends, so a commit costs what it changed and
    // not what the cache holds.
    uint32_t at = clean_.newest;  // the clean page the next one goes after (0: the front)
    for (uint32_t u = unsaved_.newest; u != 0;) {
        CachedPage& c = linked(u);
        u = c.older;
        while (at != 0 && linked(at).tick > c.tick) at = linked(at).older;
        c.unsaved = false;
        c.older = at;
        c.newer = at != 0 ? linked(at).newer : clean_.oldest;
        if (c.newer != 0) linked(c.newer).older = link_of(c);
        else clean_.newest = link_of(c);
        if (at != 0) linked(at).newer = link_of(c);
        else clean_.oldest = link_of(c);
    }
    unsaved_ = {};
    // Page 1 and the unsaved pages no list holds.
    for (uint32_t slot : pinned_slots_) slots_[slot].unsaved = false;
    pinned_slots_.clear();
    unsaved_count_ = 0;
    spilled_.clear();
}

std::vector<uint32_t> Pager::lru_order() const {
    std::vector<std::pair<uint64_t, uint32_t>> v;
    for (const CachedPage& c : slots_)
        if (c.page_no != 0 && c.tick != 0) v.emplace_back(c.tick, c.page_no);
    std::sort(v.begin(), v.end());
    std::vector<uint32_t> out;
    for (const auto& e : v) out.push_back(e.second);
    return out;
}

void Pager::evict_pages(std::optional<uint32_t> keep) {
    const size_t limit = cache_limit();
    while (cache_index_.size() > limit) {
        uint32_t victim = clean_.oldest;
        if (victim && keep && linked(victim).page_no == *keep) victim = linked(victim).newer;
        if (victim == 0) return;  // everything left must stay
        drop_cached(linked(victim).page_no);
    }
}

void Pager::refresh_header_page() {
    header_.checksum = db_header_checksum(header_);
    auto hb = header_.to_bytes();
    CachedPage* c = cached(1);
    // Page 1 is pinned from open on; it is never rebuilt from nothing.
    assert(c);
    if (!c) return;
    PageImage& image = c->image;
    std::memcpy(image.data(), hb.data(), std::min(hb.size(), image.size()));
}

// --- reads ---------------------------------------------------------------------------------

DbResult<void> Pager::read_page(uint32_t page_no) {
    auto c = load(page_no);
    if (!c) return std::unexpected(c.error());
    return {};
}

DbResult<Pager::CachedPage*> Pager::load(uint32_t page_no) {
    if (wal_->poisoned()) return std::unexpected(requires_reopen_error());
    if (page_no == 0 || page_no > header_.page_count) return std::unexpected(DbError::page_not_found(page_no));
    if (CachedPage* c = cached(page_no)) {
        touch(*c);
        return c;
    }
    const uint32_t ps = header_.page_size;
    // A full cache gives up its oldest evictable page first, and the page read in takes over
    // that page's slot and buffer: a miss then allocates nothing. When the read fails the old
    // page goes back as it was, unless the failed read had already written into its buffer;
    // then it stays evicted (it was clean, so it is read again when next needed).
    const size_t limit = cache_limit();
    CachedPage* slot = nullptr;
    uint32_t victim = 0;  // the page whose slot this is, 0: a slot that held none
    uint64_t victim_tick = 0;
    if (cache_index_.size() >= limit && clean_.oldest != 0) {
        slot = &linked(clean_.oldest);
        victim = slot->page_no;
        victim_tick = slot->tick;
        uncache(*slot);
    } else {
        slot = &take_slot(true);
    }
    bool buffer_written = false;
    auto fail = [&](DbError e) -> DbResult<CachedPage*> {
        if (victim != 0 && !buffer_written) {
            // Back as the oldest clean page, where it was.
            adopt_slot(victim, *slot);
            slot->tick = victim_tick;
            slot->newer = clean_.oldest;
            if (clean_.oldest) linked(clean_.oldest).older = link_of(*slot);
            else clean_.newest = link_of(*slot);
            clean_.oldest = link_of(*slot);
        } else {
            give_back_slot(*slot);
        }
        return std::unexpected(std::move(e));
    };
    auto short_read = [&] {
        return io(platform::OsError{EIO, path_ + ": short read of page " + std::to_string(page_no)});
    };
    PageImage& image = slot->image;
    const bool plain = !key_ && !(page_no >= 2 && header_.compressed == 1);
    const auto frame = wal_->frame_index(page_no);
    if (plain && frame) {
        image.resize(ps);
        buffer_written = true;
        if (auto r = wal_->read_frame_image(*frame, image); !r) return fail(r.error());
    } else if (plain) {
        image.resize(ps);
        buffer_written = true;
        auto n = file_->read_at(uint64_t(page_no - 1) * ps, image);
        if (!n) return fail(io(n.error()));
        if (*n != ps) return fail(short_read());
    } else {
        PageImage stored;
        if (frame) {
            stored.resize(ps);
            if (auto r = wal_->read_frame_image(*frame, stored); !r) return fail(r.error());
        } else {
            stored.resize(ps);
            auto n = file_->read_at(uint64_t(page_no - 1) * ps, stored);
            if (!n) return fail(io(n.error()));
            if (*n != ps) return fail(short_read());
        }
        if (key_) {
            auto plain_bytes = decrypt_page(key_->key, page_no, stored);
            if (!plain_bytes) return fail(plain_bytes.error());
            stored = std::move(*plain_bytes);
        }
        auto loaded = load_page_image(ps, header_.compressed == 1, page_no, stored);
        if (!loaded) return fail(loaded.error());
        buffer_written = true;
        image = std::move(*loaded);
    }
    CachedPage& c = adopt_slot(page_no, *slot);
    touch(c);
    evict_pages(page_no);
    return &c;
}

void Pager::read_ahead(std::span<const uint32_t> upcoming) {
    // 32 pages in one call cost about what two single-page reads cost.
    constexpr size_t kReadAheadPages = 32;
    if (upcoming.empty() || key_ || header_.compressed == 1 || wal_->poisoned()) return;
    const size_t limit = cache_limit();
    const size_t most = std::min({kReadAheadPages, limit / 4, upcoming.size()});
    const uint32_t first = upcoming[0];
    size_t n = 0;
    while (n < most && upcoming[n] == first + n && first + n >= 2 && first + n <= header_.page_count &&
           !cache_index_.contains(first + static_cast<uint32_t>(n)) &&
           !wal_->frame_index(first + static_cast<uint32_t>(n)))
        ++n;
    if (n < 2) return;  // one page is read as any other
    const uint32_t ps = header_.page_size;
    // As in load: a full cache gives up its oldest evictable pages, whose slots and buffers the
    // run's pages take over; the file is read straight into those buffers, all in one call.
    // Nothing of the run is cached before the read, so no page of it is given up for another.
    std::vector<uint32_t>& taken = read_ahead_slots_;
    taken.clear();
    for (size_t i = 0; i < n; ++i) {
        if (cache_index_.size() + taken.size() >= limit) {
            if (clean_.oldest == 0) break;
            CachedPage& victim = linked(clean_.oldest);
            uncache(victim);
            taken.push_back(victim.slot);
        } else {
            taken.push_back(take_slot(true).slot);
        }
    }
    n = taken.size();
    auto give_back_all = [&] {
        for (uint32_t s : taken) give_back_slot(slots_[s]);
    };
    if (n < 2) return give_back_all();
    read_ahead_spans_.clear();
    for (uint32_t s : taken) {
        slots_[s].image.resize(ps);
        read_ahead_spans_.emplace_back(slots_[s].image);
    }
    auto got = file_->read_into_at(uint64_t(first - 1) * ps, read_ahead_spans_);
    // The pages given up were clean: read again when needed.
    if (!got || *got != n * ps) return give_back_all();
    for (size_t i = 0; i < n; ++i) touch(adopt_slot(first + static_cast<uint32_t>(i), slots_[taken[i]]));
}

DbResult<PageImage> Pager::get_page(uint32_t page_no) {
    auto c = load(page_no);
    if (!c) return std::unexpected(c.error());
    return (*c)->image;
}

DbResult<std::span<const std::byte>> Pager::page_view(uint32_t page_no) {
    auto c = load(page_no);
    if (!c) return std::unexpected(c.error());
    return std::span<const std::byte>((*c)->image);
}

DbResult<uint32_t> Pager::checkpoint() {
    if (read_only_) return std::unexpected(read_only_error("checkpoint"));
    auto n = wal_->checkpoint(*file_);
    // Inside a transaction (VACUUM after BEGIN) the frames it began after are gone from the
    // log: its rollback and its savepoints must cut from where the log now starts, or frames
    // it spills later would survive them.
    if (txn_) {
        const uint64_t frames = wal_->frame_count();
        txn_->wal_frames_at_begin = std::min(txn_->wal_frames_at_begin, frames);
        for (Savepoint& s : savepoints_) s.wal_frames = std::min(s.wal_frames, frames);
    }
    return n;
}

}  // namespace pelmora
