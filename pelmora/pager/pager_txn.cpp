// Pager: transactions and savepoints, page writes, allocation and the freelist.
#include <algorithm>
#include <cstring>

#include "pelmora/pager/lz4_block.h"
#include "pelmora/pager/pager.h"
#include "pelmora/pager/scope_match.h"
#include "platform/ascii_text.h"

namespace pelmora {

namespace {

DbError needs_reopen() { return DbError::transaction("Storage requires reopen after an incomplete I/O recovery"); }

void overlay_header(std::span<std::byte> image, const DbHeader& header) {
    auto hb = header.to_bytes();
    std::memcpy(image.data(), hb.data(), std::min(hb.size(), image.size()));
}

uint32_t trunk_capacity(uint32_t page_size) { return (page_size - 8) / 4; }

}  // namespace

// --- bookkeeping -----------------------------------------------------------------------

DbResult<void> Pager::record_page_change(uint32_t page_no) {
    if (!txn_) return {};
    bool made_txn_entry = false;
    if (!txn_->pre_images.contains(page_no)) {
        std::optional<PageImage> before;
        if (auto it = cache_.find(page_no); it != cache_.end()) {
            before = it->second;
        } else if (page_no <= txn_->page_count_at_begin) {
            auto stored = get_page(page_no);
            if (!stored) return std::unexpected(stored.error());
            before = std::move(*stored);
        }
        txn_->pre_images.emplace(page_no, std::move(before));
        made_txn_entry = true;
        pin(page_no);
    }
    if (!savepoints_.empty() && !savepoints_.back().pre_images.contains(page_no)) {
        std::optional<PageImage> before;
        if (made_txn_entry) {
            before = txn_->pre_images[page_no];
        } else if (auto it = cache_.find(page_no); it != cache_.end()) {
            before = it->second;
        }
        savepoints_.back().pre_images.emplace(page_no, std::move(before));
    }
    return {};
}

void Pager::record_allocation(uint32_t page_no, const std::optional<PageImage>& before) {
    if (!txn_) return;
    txn_->pre_images.try_emplace(page_no, before);
    if (!savepoints_.empty()) savepoints_.back().pre_images.try_emplace(page_no, before);
    pin(page_no);
}

void Pager::mark_dirty(uint32_t page_no) {
    if (!txn_) return;
    txn_->dirty.insert(page_no);
    if (!savepoints_.empty()) savepoints_.back().dirty.insert(page_no);
    pin(page_no);
}

void Pager::restore_pre_images(const PreImageMap& pre) {
    for (const auto& [p, image] : pre) {
        if (image) {
            cache_[p] = *image;
            touch_page(p);
        } else {
            cache_.erase(p);
            lru_remove(p);
        }
    }
}

// --- transactions ----------------------------------------------------------------------

DbResult<void> Pager::begin_transaction() {
    if (read_only_) return std::unexpected(read_only_error("begin transaction"));
    if (wal_->poisoned()) return std::unexpected(needs_reopen());
    if (txn_) return std::unexpected(DbError::transaction("Transaction already in progress"));
    Transaction t;
    t.wal_frames_at_begin = wal_->frame_count();
    t.header_snapshot = header_;
    t.page_count_at_begin = header_.page_count;
    txn_ = std::move(t);
    return {};
}

DbResult<PageImage> Pager::encode_for_storage(uint32_t page_no, std::span<const std::byte> image) const {
    PageImage out;
    if (page_no != 1 && header_.compressed == 1) {
        out = compress_page(image);
        out.resize(header_.page_size, std::byte{0});
    } else {
        out.assign(image.begin(), image.end());
    }
    if (key_) {
        auto sealed = encrypt_page_fresh_nonce(key_->key, page_no, out);
        if (!sealed) return std::unexpected(sealed.error());
        return std::move(*sealed);
    }
    return out;
}

DbResult<void> Pager::commit() {
    if (!txn_) return std::unexpected(DbError::transaction("No active transaction to commit"));
    if (txn_->header_snapshot.commit_seq == UINT32_MAX) {
        return std::unexpected(DbError::transaction("Commit sequence exhausted"));
    }
    header_.commit_seq = txn_->header_snapshot.commit_seq + 1;
    refresh_header_page();
    txn_->dirty.insert(1);

    std::vector<uint32_t> pages;
    pages.reserve(txn_->dirty.size());
    for (uint32_t p : txn_->dirty) {
        if (p <= header_.page_count && cache_.contains(p)) pages.push_back(p);
    }
    std::sort(pages.begin(), pages.end());
    // A commit larger than the cache would hold each page twice until the checkpoint, once
    // cached and once in its log frame: the pages the cache is over by hand their image to
    // the frame instead and are read from the log (or, after the checkpoint, the file).
    const size_t limit = cache_capacity_ < 5 ? 4 : cache_capacity_;
    size_t surplus = cache_.size() > limit ? cache_.size() - limit : 0;
    const bool plain_storage = !key_ && header_.compressed != 1;
    std::vector<uint32_t> handed;
    for (size_t i = 0; i < pages.size(); ++i) {
        const bool last = i + 1 == pages.size();
        const uint32_t p = pages[i];
        DbResult<void> appended;
        if (plain_storage && p != 1 && !last && surplus > 0) {
            appended = wal_->append_frame_owned(p, cache_.at(p), false, header_.page_count);
            if (appended) {
                handed.push_back(p);
                --surplus;
            }
        } else {
            auto stored = encode_for_storage(p, cache_.at(p));
            appended = stored ? wal_->append_frame_owned(p, *stored, last, header_.page_count)
                              : DbResult<void>(std::unexpected(stored.error()));
        }
        if (!appended) {
            // The transaction stays active for the caller's rollback (or another commit): the
            // handed images come back before the log goes back to where the transaction
            // found it.
            for (uint32_t h : handed) cache_.at(h) = *wal_->find_frame(h);
            if (auto cut = wal_->truncate(txn_->wal_frames_at_begin); !cut) return std::unexpected(cut.error());
            return std::unexpected(appended.error());
        }
    }
    Transaction done = std::move(*txn_);
    txn_.reset();
    savepoints_.clear();
    unpin_transaction_pages(done);
    for (uint32_t h : handed) {
        lru_remove(h);
        cache_.erase(h);
    }
    if (wal_->frame_count() >= checkpoint_threshold_) {
        (void)wal_->checkpoint(*file_);  // the commit stands; the next commit tries again
    }
    evict_pages(std::nullopt);
    return {};
}

DbResult<void> Pager::rollback() {
    if (!txn_) return std::unexpected(DbError::transaction("No active transaction to rollback"));
    Transaction t = std::move(*txn_);
    txn_.reset();
    savepoints_.clear();
    restore_pre_images(t.pre_images);
    header_ = t.header_snapshot;
    refresh_header_page();
    unpin_transaction_pages(t);
    auto cut = wal_->truncate(t.wal_frames_at_begin);
    evict_pages(std::nullopt);
    return cut;
}

DbResult<void> Pager::savepoint(const std::string& name) {
    if (!txn_) {
        if (auto r = begin_transaction(); !r) return r;
    }
    Savepoint s;
    s.name = name;
    s.wal_frames = wal_->frame_count();
    s.header_snapshot = header_;
    savepoints_.push_back(std::move(s));
    return {};
}

std::optional<size_t> Pager::find_savepoint(const std::string& name) const {
    for (size_t i = savepoints_.size(); i > 0; --i) {
        if (platform::ascii_equals_ignore_case(savepoints_[i - 1].name, name)) return i - 1;
    }
    return std::nullopt;
}

DbResult<void> Pager::release_savepoint(const std::string& name) {
    auto k = find_savepoint(name);
    if (!k) return std::unexpected(DbError::transaction("Savepoint '" + name + "' does not exist"));
    // Folded into the savepoint below in place: a statement savepoint is released per row.
    if (*k > 0) {
        Savepoint& into = savepoints_[*k - 1];
        for (size_t i = *k; i < savepoints_.size(); ++i) {
            Savepoint& s = savepoints_[i];
            for (auto& [p, image] : s.pre_images) into.pre_images.try_emplace(p, std::move(image));
            into.dirty.insert(s.dirty.begin(), s.dirty.end());
        }
    }
    savepoints_.erase(savepoints_.begin() + static_cast<std::ptrdiff_t>(*k), savepoints_.end());
    return {};
}

DbResult<void> Pager::rollback_to_savepoint(const std::string& name) {
    auto k = find_savepoint(name);
    if (!k) return std::unexpected(DbError::transaction("Savepoint '" + name + "' does not exist"));
    while (savepoints_.size() > *k) {
        Savepoint s = std::move(savepoints_.back());
        savepoints_.pop_back();
        restore_pre_images(s.pre_images);
        header_ = s.header_snapshot;
        refresh_header_page();
        if (auto cut = wal_->truncate(s.wal_frames); !cut) return cut;
    }
    return savepoint(name);
}

// --- writes ----------------------------------------------------------------------------

DbResult<void> Pager::write_page(uint32_t page_no, std::span<const std::byte> data) {
    return write_page(page_no, PageImage(data.begin(), data.end()));
}

DbResult<void> Pager::write_page(uint32_t page_no, PageImage&& data) {
    if (read_only_) return std::unexpected(read_only_error("write page"));
    const uint32_t ps = header_.page_size;
    if (data.size() != ps) {
        return std::unexpected(DbError::corrupted("Invalid page data length: expected " + std::to_string(ps) +
                                                  ", got " + std::to_string(data.size())));
    }
    if (page_no == 0 || page_no > header_.page_count) return std::unexpected(DbError::page_not_found(page_no));
    PageImage copy = std::move(data);
    if (page_no == 1) overlay_header(copy, header_);
    if (auto r = record_page_change(page_no); !r) return r;

    std::optional<PageImage> previous;
    if (!txn_) {
        if (auto it = cache_.find(page_no); it != cache_.end() && page_no == 1) previous = std::move(it->second);
    }
    cache_[page_no] = std::move(copy);
    if (txn_) {
        mark_dirty(page_no);
        touch_page(page_no);
        return {};
    }
    return write_through(page_no, std::move(previous));
}

DbResult<void> Pager::write_through(uint32_t page_no, std::optional<PageImage> previous) {
    touch_page(page_no);
    evict_pages(std::nullopt);
    auto image_it = cache_.find(page_no);
    DbResult<void> appended;
    if (image_it == cache_.end()) {
        appended = std::unexpected(DbError::page_not_found(page_no));
    } else {
        auto stored = encode_for_storage(page_no, image_it->second);
        appended = stored ? wal_->append_frame(page_no, *stored, true, header_.page_count)
                          : DbResult<void>(std::unexpected(stored.error()));
    }
    if (!appended) {
        // Readers must never see an image that did not reach storage: drop it (page 1, which
        // stays pinned, gets its stored image back).
        if (page_no == 1 && previous) {
            cache_[1] = std::move(*previous);
        } else if (page_no != 1) {
            cache_.erase(page_no);
            lru_remove(page_no);
        }
        return appended;
    }
    if (wal_->frame_count() >= checkpoint_threshold_) {
        auto cp = wal_->checkpoint(*file_);
        if (!cp) return std::unexpected(cp.error());
    }
    return {};
}

DbResult<void> Pager::store_header() {
    header_.checksum = db_header_checksum(header_);
    auto page1 = get_page(1);
    if (!page1) return std::unexpected(page1.error());
    overlay_header(*page1, header_);
    return write_page(1, *page1);
}

DbResult<std::span<std::byte>> Pager::begin_modify(uint32_t page_no) {
    if (read_only_) return std::unexpected(read_only_error("modify page"));
    if (auto r = read_page(page_no); !r) return std::unexpected(r.error());
    if (auto r = record_page_change(page_no); !r) return std::unexpected(r.error());
    mark_dirty(page_no);
    auto it = cache_.find(page_no);
    if (it == cache_.end()) return std::unexpected(DbError::page_not_found(page_no));
    return std::span<std::byte>(it->second);
}

DbResult<void> Pager::end_modify(uint32_t page_no) {
    auto it = cache_.find(page_no);
    if (it == cache_.end()) return std::unexpected(DbError::page_not_found(page_no));
    if (page_no == 1) overlay_header(it->second, header_);
    if (!txn_) {
        PageImage copy = it->second;
        return write_page(page_no, copy);
    }
    return {};
}

// --- allocation and the freelist -------------------------------------------------------

DbResult<uint32_t> Pager::allocate_page() {
    if (read_only_) return std::unexpected(read_only_error("allocate page"));
    // Allocation changes page 1 and possibly a trunk: callers open a transaction for it.
    assert(txn_ && "allocate_page outside a transaction");
    if (txn_) return allocate_in_transaction();
    if (auto r = begin_transaction(); !r) return std::unexpected(r.error());
    auto page = allocate_in_transaction();
    if (!page) {
        (void)rollback();
        return page;
    }
    if (auto r = commit(); !r) {
        (void)rollback();
        return std::unexpected(r.error());
    }
    return page;
}

DbResult<uint32_t> Pager::allocate_in_transaction() {
    const uint32_t ps = header_.page_size;
    uint32_t chosen = 0;
    std::optional<PageImage> before;
    if (header_.freelist_head != 0 && header_.free_page_count != 0) {
        const uint32_t head = header_.freelist_head;
        auto trunk = get_page(head);
        if (!trunk) return std::unexpected(trunk.error());
        uint32_t n = load_u32(trunk->data() + 4);
        if (n == 0) {
            chosen = head;
            header_.freelist_head = load_u32(trunk->data());
        } else if (n > trunk_capacity(ps)) {
            return std::unexpected(DbError::corrupted("Freelist slot count exceeds page capacity"));
        } else {
            chosen = load_u32(trunk->data() + 8 + 4 * (n - 1));
            store_u32(trunk->data() + 4, n - 1);
            if (auto r = write_page(head, *trunk); !r) return std::unexpected(r.error());
        }
        if (header_.free_page_count > 0) header_.free_page_count -= 1;
        auto image = get_page(chosen);
        if (!image) return std::unexpected(image.error());
        before = std::move(*image);
    } else {
        if (header_.page_count == UINT32_MAX) {
            return std::unexpected(DbError::corrupted("Database page count exhausted"));
        }
        chosen = header_.page_count + 1;
        header_.page_count = chosen;
    }
    record_allocation(chosen, before);
    cache_[chosen] = PageImage(ps, std::byte{0});
    touch_page(chosen);
    evict_pages(std::nullopt);
    refresh_header_page();
    mark_dirty(1);
    mark_dirty(chosen);
    return chosen;
}

DbResult<void> Pager::free_page(uint32_t page_no) {
    if (read_only_) return std::unexpected(read_only_error("free page"));
    if (page_no == 0 || page_no == 1 || page_no > header_.page_count) {
        return std::unexpected(DbError::corrupted("Invalid page " + std::to_string(page_no) + " to free"));
    }
    assert(txn_ && "free_page outside a transaction");
    if (txn_) return free_in_transaction(page_no);
    if (auto r = begin_transaction(); !r) return r;
    if (auto r = free_in_transaction(page_no); !r) {
        (void)rollback();
        return r;
    }
    if (auto r = commit(); !r) {
        (void)rollback();
        return r;
    }
    return {};
}

DbResult<void> Pager::free_in_transaction(uint32_t page_no) {
    const uint32_t ps = header_.page_size;
    const uint32_t head = header_.freelist_head;
    if (head == 0) {
        if (auto r = write_page(page_no, PageImage(ps, std::byte{0})); !r) return r;
        header_.freelist_head = page_no;
        header_.free_page_count = 1;
    } else {
        auto trunk = get_page(head);
        if (!trunk) return std::unexpected(trunk.error());
        uint32_t n = load_u32(trunk->data() + 4);
        if (n >= trunk_capacity(ps)) {
            PageImage fresh(ps, std::byte{0});
            store_u32(fresh.data(), head);
            if (auto r = write_page(page_no, fresh); !r) return r;
            header_.freelist_head = page_no;
        } else {
            store_u32(trunk->data() + 8 + 4 * n, page_no);
            store_u32(trunk->data() + 4, n + 1);
            if (auto r = write_page(head, *trunk); !r) return r;
        }
        header_.free_page_count += 1;
    }
    refresh_header_page();
    mark_dirty(1);
    return {};
}

}  // namespace pelmora
