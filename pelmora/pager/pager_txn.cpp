// Pager: transactions and savepoints, page writes, allocation and the freelist.
#include <algorithm>
#include <cstring>

#include "pelmora/pager/lz4_block.h"
#include "pelmora/pager/pager.h"
#include "pelmora/pager/scope_match.h"
#include "platform/ascii_text.h"

namespace pelmora {

namespace {

// Keeps the rule that page 1's image begins with the serialized header, whatever bytes a caller
// supplied there; the rest of the image is untouched. The smaller of the two sizes bounds the
// copy, so a short image is never overrun.
void overlay_header(std::span<std::byte> image, const DbHeader& header) {
    auto hb = header.to_bytes();
    std::memcpy(image.data(), hb.data(), std::min(hb.size(), image.size()));
}

// A trunk page holds the next trunk's number in bytes 0-3, its slot count in bytes 4-7, then
// 4-byte page numbers. With 4096-byte pages that gives (4096 - 8) / 4 = 1022 slots.
uint32_t trunk_capacity(uint32_t page_size) { return (page_size - 8) / 4; }

}  // namespace

// --- bookkeeping -----------------------------------------------------------------------

DbResult<void> Pager::record_page_change(uint32_t page_no) {
    // Without a transaction there is nothing to undo later; write_page and write_through deal with
    // a failed write themselves.
    if (!txn_) return {};
    // Rollback reads every page but page 1 back from storage, so only page 1 keeps its image.
    if (page_no == 1 && !txn_->pre_images.contains(1)) txn_->pre_images.try_emplace(1, cached(1)->image);
    // Only the newest savepoint records the change, and only the first one since it was set,
    // because later images already contain changes. Older savepoints get the entry when this one
    // is released into them, or are reached after it has been undone.
    if (!savepoints_.empty() && !savepoints_.back().pre_images.contains(page_no)) {
        // A page storage holds as it now stands is read again after the rollback cuts the log;
        // one only the cache holds is copied.
        std::optional<PageImage> before;
        // A clean page leaves `before` empty, which tells restore_pre_images to drop it so that
        // the next read fetches it again. Page 1 is copied even when clean, since it never leaves
        // the cache to be read again.
        if (const CachedPage* c = cached(page_no); c && (page_no == 1 || c->unsaved)) before = c->image;
        savepoints_.back().pre_images.try_emplace(page_no, std::move(before));
    }
    return {};
}

// Must run before the allocated page is zeroed. A page added at the end of the file has no earlier
// image, so its entry stays empty and a rollback to the savepoint simply drops it from the cache.
void Pager::record_allocation(uint32_t page_no, bool existed) {
    if (!txn_ || savepoints_.empty()) return;
    std::optional<PageImage> before;
    // A reused page the transaction itself freed holds an image storage lacks.
    if (const CachedPage* c = cached(page_no); existed && c && c->unsaved) before = c->image;
    savepoints_.back().pre_images.try_emplace(page_no, std::move(before));
}

void Pager::mark_dirty(uint32_t page_no) {
    if (!txn_) return;
    // An unsaved page is in the dirty set from the change that made it unsaved on.
    CachedPage* c = cached(page_no);
    if (c && c->unsaved) return;
    // The set outlives a spill: a page written to the log early stays in it, and rollback uses it
    // to find each cached image it must drop.
    txn_->dirty.insert(page_no);
    if (c) pin(*c);
}

// For callers that already hold the cache entry, which saves the index lookup.
void Pager::mark_dirty(CachedPage& c) {
    if (!txn_ || c.unsaved) return;
    txn_->dirty.insert(c.page_no);
    pin(c);
}

// An entry with an image becomes the cached page again and is pinned as unsaved, because storage
// does not hold that image. An entry without one is dropped and read again later, which gives the
// right bytes only once the caller has cut the log. Page 1 is never dropped.
void Pager::restore_pre_images(const PreImageMap& pre) {
    for (const auto& [p, image] : pre) {
        if (image) {
            put_cached(p, PageImage(*image));
            pin(p);
            touch_page(p);
        } else if (p != 1) {
            drop_cached(p);
        }
    }
}

// Call it after truncating the log: frame_count() is then the index of the first frame that is
// gone, so entries at or above it are stale.
void Pager::forget_cut_frames() {
    const uint64_t frames = wal_->frame_count();
    const uint64_t begin = txn_ ? txn_->wal_frames_at_begin : frames;
    // Collected first, so that spilled_ is not changed while for_each walks it.
    std::vector<uint32_t> gone;
    spilled_.for_each([&](uint32_t page_no, uint64_t frame) {
        if (frame >= frames) gone.push_back(page_no);
    });
    for (uint32_t page_no : gone) {
        // An earlier frame of the same page may have survived the cut. If the transaction began at
        // frame 10 and the page went to frames 12 and 20, a cut to 15 brings 12 back. A frame
        // below 10 belongs to committed data and must not be recorded, since save_page could then
        // overwrite it.
        auto newest = wal_->frame_index(page_no);
        if (newest && *newest >= begin) spilled_.insert_or_assign(page_no, *newest);
        else spilled_.erase(page_no);
    }
}

DbResult<bool> Pager::save_page(uint32_t page_no, bool commit) {
    const CachedPage* c = cached(page_no);
    if (!c) return std::unexpected(DbError::page_not_found(page_no));
    // With no key and no compression for this page, the cached bytes are logged directly and the
    // encoding copy is avoided.
    const bool plain = !key_ && (page_no == 1 || header_.compressed != 1);
    PageImage encoded;
    std::span<const std::byte> image = c->image;
    if (!plain) {
        auto stored = encode_for_storage(page_no, image);
        if (!stored) return std::unexpected(stored.error());
        encoded = std::move(*stored);
        image = encoded;
    }
    // A commit frame is always appended, never written over an earlier one, so that it is the last
    // frame of its transaction.
    if (const uint64_t* f = commit ? nullptr : spilled_.find(page_no)) {
        const uint64_t frame = *f;
        auto reusable = claim_frame(page_no, frame);
        if (!reusable) return std::unexpected(reusable.error());
        if (*reusable) {
            if (auto r = wal_->overwrite_frame(frame, image); !r) return std::unexpected(r.error());
            return false;
        }
    }
    // Read before the append: the new frame's index is the count as it was until then.
    const uint64_t index = wal_->frame_count();
    if (auto r = wal_->append_frame(page_no, image, commit, header_.page_count); !r) return std::unexpected(r.error());
    spilled_.insert_or_assign(page_no, index);
    return true;
}

DbResult<bool> Pager::claim_frame(uint32_t page_no, uint64_t index) {
    // A savepoint set after the frame that would read the page back from storage at its
    // rollback needs the frame's image: it takes a copy, unless it holds many already (then
    // the page gets a new frame instead).
    std::vector<std::optional<PageImage>*> readers;
    // Walks from the newest savepoint down and stops at the first one set before the frame was
    // written, whose rollback would cut the frame anyway. For frame 12 and savepoints set at 10,
    // 13 and 20, those at 20 and 13 are examined.
    for (size_t i = savepoints_.size(); i > 0 && savepoints_[i - 1].wal_frames > index; --i) {
        auto& pre = savepoints_[i - 1].pre_images;
        std::optional<PageImage>* e = pre.find(page_no);
        // No copy is needed where the savepoint already has an image, or has no entry because the
        // page did not change while it was the newest.
        if (!e || *e) continue;
        // The bound counts recorded pages, with or without an image: at a dirty limit of 128 it is
        // reached at 512 entries. Answering false makes save_page append a new frame and leave
        // this one intact.
        if (pre.size() >= 4 * dirty_limit_) return false;
        readers.push_back(e);
    }
    if (readers.empty()) return true;
    PageImage old(header_.page_size);
    if (auto r = wal_->read_frame_image(index, old); !r) return std::unexpected(r.error());
    // Undoes encode_for_storage in reverse order, decrypting first and decompressing after,
    // because savepoints hold decoded images.
    if (key_ || (page_no != 1 && header_.compressed == 1)) {
        if (key_) {
            auto plain = decrypt_page(key_->key, page_no, old);
            if (!plain) return std::unexpected(plain.error());
            old = std::move(*plain);
        }
        auto loaded = load_page_image(header_.page_size, header_.compressed == 1, page_no, old);
        if (!loaded) return std::unexpected(loaded.error());
        old = std::move(*loaded);
    }
    // Filled in only after reading and decoding have succeeded, so a failure leaves the
    // savepoints' entries as they were.
    for (auto* r : readers) *r = old;
    return true;
}

DbResult<void> Pager::spill_excess(uint32_t keep) {
    while (txn_ && unsaved_count_ > dirty_limit_) {
        // Starts at the oldest unsaved page and steps over `keep`, whose entry the caller is still
        // using.
        uint32_t link = unsaved_.oldest;
        if (link && linked(link).page_no == keep) link = linked(link).newer;
        // The count may still be above the limit here, because page 1 is counted as unsaved but is
        // in no list and cannot be spilled.
        if (link == 0) return {};
        const uint32_t victim = linked(link).page_no;
        auto fresh = save_page(victim, false);
        if (!fresh) return std::unexpected(fresh.error());
        // The newest savepoint must be able to give back the image it saw. With no entry there
        // the page is unchanged since it was set, so a frame rewritten in place (which predates
        // it) gives the image back after its rollback; a new frame is cut by that rollback.
        if (*fresh && !savepoints_.empty()) savepoints_.back().pre_images.try_emplace(victim, linked(link).image);
        // Comes last, since both the log write and the savepoint's copy take their bytes from the
        // cached image.
        retire_cached(victim);
    }
    return {};
}

// --- transactions ----------------------------------------------------------------------

DbResult<void> Pager::begin_transaction() {
    if (read_only_) return std::unexpected(read_only_error("begin transaction"));
    if (wal_->poisoned()) return std::unexpected(requires_reopen_error());
    if (txn_) return std::unexpected(DbError::transaction("Transaction already in progress"));
    Transaction t;
    // This count is where rollback cuts the log: each frame appended from here on belongs to the
    // transaction.
    t.wal_frames_at_begin = wal_->frame_count();
    t.header_snapshot = header_;
    t.page_count_at_begin = header_.page_count;
    txn_ = std::move(t);
    return {};
}

// Compresses first and encrypts second, as encrypted bytes hardly compress. Page 1 is never
// compressed. A compressed image is padded with zeros to the page size, which load_page_image
// allows for when it decodes.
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
    // Adding one to the largest value would wrap the sequence to 0, so the commit is refused
    // before anything has changed.
    if (txn_->header_snapshot.commit_seq == UINT32_MAX) {
        return std::unexpected(DbError::transaction("Commit sequence exhausted"));
    }
    // Counted from the snapshot rather than from header_, so a repeated commit does not skip a
    // number: with 7 at begin, a failed attempt and its retry both use 8.
    header_.commit_seq = txn_->header_snapshot.commit_seq + 1;
    refresh_header_page();
    // Page 1 takes part in each commit because its header carries the new sequence. This also
    // means there is a page to carry the commit mark when nothing else is unsaved.
    txn_->dirty.insert(1);
    pin(1);

    // Spilled pages are in the log already; the unsaved ones follow, page 1 among them.
    std::vector<uint32_t> pages;
    pages.reserve(unsaved_count_);
    // Slots may be listed twice, or may have been emptied or given to another page since they were
    // pinned. The checks here and the sort with unique below leave each unsaved page once.
    for (uint32_t slot : pinned_slots_) {
        const CachedPage& c = slots_[slot];
        if (c.page_no != 0 && c.unsaved && c.page_no <= header_.page_count) pages.push_back(c.page_no);
    }
    std::sort(pages.begin(), pages.end());
    pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
    const uint64_t frames_before = wal_->frame_count();
    for (size_t i = 0; i < pages.size(); ++i) {
        // Only the last page is written as the commit frame. For pages 1, 5 and 9, the frames of 1
        // and 5 count for nothing until 9 is appended.
        if (auto r = save_page(pages[i], i + 1 == pages.size()); !r) {
            // The transaction stays active for the caller's rollback (or another commit); its
            // spilled frames stay, the frames of this attempt go.
            auto cut = wal_->truncate(frames_before);
            // Runs even if the cut failed, so the frame table is matched to the log as it now
            // stands; a failed cut is then reported ahead of the write error.
            forget_cut_frames();
            if (!cut) return cut;
            return std::unexpected(r.error());
        }
    }
    txn_.reset();
    savepoints_.clear();
    // Pages must lose their unsaved mark before evict_pages below, which may only take clean ones.
    unpin_all();
    if (wal_->frame_count() >= checkpoint_threshold_) {
        (void)wal_->checkpoint(*file_);  // the commit stands; the next commit tries again
    }
    evict_pages(std::nullopt);
    return {};
}

DbResult<void> Pager::rollback() {
    bump_layout_stamp();
    if (!txn_) return std::unexpected(DbError::transaction("No active transaction to rollback"));
    Transaction t = std::move(*txn_);
    txn_.reset();
    savepoints_.clear();
    // Covers spilled pages too, as they stay in the dirty set. Later reads find the committed
    // images in the log or the file.
    t.dirty.for_each([&](uint32_t p) {
        if (p != 1) drop_cached(p);
    });
    // There is no image when only allocation or freeing touched page 1. Those change nothing but
    // its header, which refresh_header_page rebuilds from the restored snapshot.
    if (std::optional<PageImage>* one = t.pre_images.find(1); one && *one) cached(1)->image = std::move(**one);
    unpin_all();
    header_ = t.header_snapshot;
    refresh_header_page();
    // The cached state and header are already restored at this point, so they are back at their
    // old values even when the cut fails and its error is returned.
    auto cut = wal_->truncate(t.wal_frames_at_begin);
    evict_pages(std::nullopt);
    return cut;
}

DbResult<void> Pager::savepoint(const std::string& name) {
    if (!txn_) {
        if (auto r = begin_transaction(); !r) return r;
        txn_->begun_by_savepoint = true;
    }
    // A released savepoint's name and map storage serve again: a statement sets one per row.
    Savepoint s;
    if (!spare_savepoints_.empty()) {
        s = std::move(spare_savepoints_.back());
        spare_savepoints_.pop_back();
    }
    // A recycled savepoint still carries its former values, so each field is set anew.
    s.name.assign(name);
    s.pre_images.clear();
    s.wal_frames = wal_->frame_count();
    s.header_snapshot = header_;
    savepoints_.push_back(std::move(s));
    return {};
}

std::optional<size_t> Pager::find_savepoint(const std::string& name) const {
    // Searching from the newest down makes a repeated name mean its latest savepoint. ASCII case
    // is ignored.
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
        // Goes from older to newer so that try_emplace keeps the earliest image. When b is
        // released from a, b, c and both b and c hold page 7, a takes b's image unless it has its
        // own entry.
        for (size_t i = *k; i < savepoints_.size(); ++i) {
            Savepoint& s = savepoints_[i];
            for (auto& [p, image] : s.pre_images) into.pre_images.try_emplace(p, std::move(image));
        }
    }
    while (savepoints_.size() > *k) {
        if (spare_savepoints_.size() < 4) {
            savepoints_.back().pre_images.clear();
            spare_savepoints_.push_back(std::move(savepoints_.back()));
        }
        savepoints_.pop_back();
    }
    return {};
}

DbResult<void> Pager::rollback_to_savepoint(const std::string& name) {
    bump_layout_stamp();
    auto k = find_savepoint(name);
    if (!k) return std::unexpected(DbError::transaction("Savepoint '" + name + "' does not exist"));
    // Undoes the newest savepoint first and the named one last, so a page recorded in several ends
    // with its oldest image.
    while (savepoints_.size() > *k) {
        Savepoint s = std::move(savepoints_.back());
        savepoints_.pop_back();
        restore_pre_images(s.pre_images);
        // Follows the page images, because refresh_header_page lays this header over page 1, which
        // may just have been replaced.
        header_ = s.header_snapshot;
        refresh_header_page();
        auto cut = wal_->truncate(s.wal_frames);
        forget_cut_frames();
        if (!cut) return cut;
    }
    // The named savepoint was popped by the loop, so it is set again at the restored state and can
    // be rolled back to repeatedly.
    return savepoint(name);
}

// --- writes ----------------------------------------------------------------------------

DbResult<void> Pager::write_page(uint32_t page_no, std::span<const std::byte> data) {
    return write_page(page_no, PageImage(data.begin(), data.end()));
}

DbResult<void> Pager::write_page(uint32_t page_no, PageImage&& data) {
    bump_layout_stamp();
    if (read_only_) return std::unexpected(read_only_error("write page"));
    const uint32_t ps = header_.page_size;
    if (data.size() != ps) {
        return std::unexpected(DbError::corrupted("Invalid page data length: expected " + std::to_string(ps) +
                                                  ", got " + std::to_string(data.size())));
    }
    if (page_no == 0 || page_no > header_.page_count) return std::unexpected(DbError::page_not_found(page_no));
    PageImage copy = std::move(data);
    if (page_no == 1) overlay_header(copy, header_);
    // The change must be recorded while the cache still holds the old image; put_cached below
    // replaces it.
    if (auto r = record_page_change(page_no); !r) return r;

    std::optional<PageImage> previous;
    if (!txn_) {
        // Only page 1 needs its old image kept for a failed write. Any other page can be dropped
        // and read again.
        if (CachedPage* c = cached(page_no); c && page_no == 1) previous = std::move(c->image);
    }
    put_cached(page_no, std::move(copy));
    if (txn_) {
        mark_dirty(page_no);
        touch_page(page_no);
        return spill_excess(page_no);
    }
    return write_through(page_no, std::move(previous));
}

// A write outside a transaction is a commit of its own: a single frame carrying the commit mark.
// On failure the cache goes back to what storage holds.
DbResult<void> Pager::write_through(uint32_t page_no, std::optional<PageImage> previous) {
    // Listing the page as the newest keeps the eviction below from choosing it before it has been
    // logged.
    touch_page(page_no);
    evict_pages(std::nullopt);
    const CachedPage* c = cached(page_no);
    DbResult<void> appended;
    if (!c) {
        appended = std::unexpected(DbError::page_not_found(page_no));
    } else {
        auto stored = encode_for_storage(page_no, c->image);
        appended = stored ? wal_->append_frame(page_no, *stored, true, header_.page_count)
                          : DbResult<void>(std::unexpected(stored.error()));
    }
    if (!appended) {
        // Readers must never see an image that did not reach storage: drop it (page 1, which
        // stays pinned, gets its stored image back).
        if (page_no == 1 && previous) {
            cached(1)->image = std::move(*previous);
        } else if (page_no != 1) {
            drop_cached(page_no);
        }
        return appended;
    }
    // The page's frame is already in the log by now, so an error returned from here concerns the
    // checkpoint, not the append.
    if (wal_->frame_count() >= checkpoint_threshold_) {
        auto cp = wal_->checkpoint(*file_);
        if (!cp) return std::unexpected(cp.error());
    }
    return {};
}

DbResult<void> Pager::store_header() {
    // The checksum must be set first, since overlay_header serializes header_ as it stands.
    header_.checksum = db_header_checksum(header_);
    auto page1 = get_page(1);
    if (!page1) return std::unexpected(page1.error());
    overlay_header(*page1, header_);
    return write_page(1, *page1);
}

DbResult<std::span<std::byte>> Pager::begin_modify(uint32_t page_no) {
    if (read_only_) return std::unexpected(read_only_error("modify page"));
    auto c = load(page_no);
    if (!c) return std::unexpected(c.error());
    // Comes before mark_dirty because it uses the unsaved flag to decide on a copy; marked first,
    // a clean page would be copied into the savepoint needlessly.
    if (auto r = record_page_change(page_no); !r) return std::unexpected(r.error());
    mark_dirty(**c);
    // Spilling keeps this page, so its entry stays where it is.
    if (auto r = spill_excess(page_no); !r) return std::unexpected(r.error());
    return std::span<std::byte>((*c)->image);
}

DbResult<void> Pager::end_modify(uint32_t page_no) {
    // Inside a transaction the page stays cached as it is, unsaved (the mutation cannot
    // reach the pager); page 1 alone needs its header laid over it again.
    if (txn_ && page_no != 1) return {};
    CachedPage* c = cached(page_no);
    if (!c) return std::unexpected(DbError::page_not_found(page_no));
    if (page_no == 1) overlay_header(c->image, header_);
    // Outside a transaction the changed page goes through write_page, which logs it as its own
    // commit. A copy is passed because write_page replaces the cached image.
    if (!txn_) {
        PageImage copy = c->image;
        return write_page(page_no, copy);
    }
    return {};
}

// --- allocation and the freelist -------------------------------------------------------

DbResult<uint32_t> Pager::allocate_page() {
    bump_layout_stamp();
    if (read_only_) return std::unexpected(read_only_error("allocate page"));
    // Allocation changes page 1 and possibly a trunk: callers open a transaction for it.
    assert(txn_ && "allocate_page outside a transaction");
    // Builds without assertions also accept a call outside a transaction: the steps below wrap it
    // in one, so page 1 and the trunk are committed together.
    if (txn_) return allocate_in_transaction();
    if (auto r = begin_transaction(); !r) return std::unexpected(r.error());
    auto page = allocate_in_transaction();
    if (!page) {
        (void)rollback();
        return page;
    }
    // A failed commit leaves the transaction active, so it is rolled back here. The rollback's own
    // result is ignored in favour of the commit's error.
    if (auto r = commit(); !r) {
        (void)rollback();
        return std::unexpected(r.error());
    }
    return page;
}

DbResult<uint32_t> Pager::allocate_in_transaction() {
    const uint32_t ps = header_.page_size;
    uint32_t chosen = 0;
    bool existed = false;
    if (header_.freelist_head != 0 && header_.free_page_count != 0) {
        const uint32_t head = header_.freelist_head;
        auto trunk = get_page(head);
        if (!trunk) return std::unexpected(trunk.error());
        uint32_t n = load_u32(trunk->data() + 4);
        // A trunk with no slots left is handed out itself, and the trunk it links to becomes the
        // head.
        if (n == 0) {
            chosen = head;
            header_.freelist_head = load_u32(trunk->data());
        } else if (n > trunk_capacity(ps)) {
            return std::unexpected(DbError::corrupted("Freelist slot count exceeds page capacity"));
        } else {
            // Takes the last slot, so no other entry moves: with n = 3 it reads the number at byte
            // 16 and stores a count of 2. The check above keeps this offset inside the page.
            chosen = load_u32(trunk->data() + 8 + 4 * (n - 1));
            store_u32(trunk->data() + 4, n - 1);
            if (auto r = write_page(head, *trunk); !r) return std::unexpected(r.error());
        }
        if (header_.free_page_count > 0) header_.free_page_count -= 1;
        // Brings the page into the cache, where record_allocation can see whether its image is
        // unsaved and must be copied.
        if (auto r = read_page(chosen); !r) return std::unexpected(r.error());
        existed = true;
    } else {
        if (header_.page_count == UINT32_MAX) {
            return std::unexpected(DbError::corrupted("Database page count exhausted"));
        }
        // The file grows by one page: with 10 pages the new one is 11. Until it is spilled or
        // committed, it exists in the cache alone.
        chosen = header_.page_count + 1;
        header_.page_count = chosen;
    }
    record_allocation(chosen, existed);
    // Zeroed so that a reused page shows nothing of its former content.
    if (CachedPage* c = cached(chosen)) std::fill(c->image.begin(), c->image.end(), std::byte{0});
    else put_cached(chosen, PageImage(ps, std::byte{0}));
    mark_dirty(1);
    mark_dirty(chosen);
    touch_page(chosen);
    evict_pages(std::nullopt);
    refresh_header_page();
    // Passing the new page as `keep` leaves it cached for the caller, who is likely to fill it
    // next.
    if (auto r = spill_excess(chosen); !r) return std::unexpected(r.error());
    return chosen;
}

DbResult<void> Pager::free_page(uint32_t page_no) {
    bump_layout_stamp();
    if (read_only_) return std::unexpected(read_only_error("free page"));
    // Page 1 holds the header and can never be free; 0 stands for "none" in the freelist links.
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
        // An all-zero page is a valid empty trunk: no next trunk and no slots in use.
        if (auto r = write_page(page_no, PageImage(ps, std::byte{0})); !r) return r;
        header_.freelist_head = page_no;
        header_.free_page_count = 1;
    } else {
        auto trunk = get_page(head);
        if (!trunk) return std::unexpected(trunk.error());
        uint32_t n = load_u32(trunk->data() + 4);
        // The freed page becomes a new, empty trunk in front of the full one. With 4096-byte pages
        // this happens once the head lists 1022 pages.
        if (n >= trunk_capacity(ps)) {
            PageImage fresh(ps, std::byte{0});
            store_u32(fresh.data(), head);
            if (auto r = write_page(page_no, fresh); !r) return r;
            header_.freelist_head = page_no;
        } else {
            // Only the trunk is written; the freed page's own bytes stay as they are. With n = 3
            // its number goes to byte 20 and the count becomes 4.
            store_u32(trunk->data() + 8 + 4 * n, page_no);
            store_u32(trunk->data() + 4, n + 1);
            if (auto r = write_page(head, *trunk); !r) return r;
        }
        header_.free_page_count += 1;
    }
    // The freelist fields changed after the page writes above, so page 1's image is brought up to
    // date and marked for the commit.
    refresh_header_page();
    mark_dirty(1);
    return {};
}

}  // namespace pelmora
