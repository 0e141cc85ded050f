#include "pelmora/pager/wal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pelmora/crypto/crc32.h"
#include "pelmora/pager/db_header.h"

namespace pelmora {

namespace {

constexpr std::array<std::byte, 8> kWalMagic = {std::byte{'P'}, std::byte{'E'}, std::byte{'L'}, std::byte{'M'},
                                                std::byte{'O'}, std::byte{'W'}, std::byte{'A'}, std::byte{'L'}};

DbError io(platform::OsError e) { return DbError::io(std::move(e)); }

// The symbol of the errors a log write, sync or truncate meets, for the reopen message.
std::string wal_errno_symbol(int code) {
    switch (code) {
        case EIO: return "EIO";
        case ENOSPC: return "ENOSPC";
#ifdef EDQUOT
        case EDQUOT: return "EDQUOT";
#endif
        case EROFS: return "EROFS";
        case EFBIG: return "EFBIG";
        case EBADF: return "EBADF";
        case EINVAL: return "EINVAL";
        case EACCES: return "EACCES";
        case EPERM: return "EPERM";
        case ENOMEM: return "ENOMEM";
        default: return "errno " + std::to_string(code);
    }
}

}  // namespace

WalHeader WalHeader::fresh(uint32_t page_size) {
    WalHeader h;
    h.magic = kWalMagic;
    h.page_size = page_size;
    h.checksum = wal_header_checksum(h);
    return h;
}

std::array<std::byte, kWalHeaderSize> WalHeader::to_bytes() const {
    std::array<std::byte, kWalHeaderSize> b{};
    std::memcpy(b.data(), magic.data(), 8);
    store_u32(&b[8], version);
    store_u32(&b[12], page_size);
    store_u32(&b[16], checkpoint_generation);
    store_u32(&b[20], salt1);
    store_u32(&b[24], salt2);
    store_u32(&b[28], checksum);
    return b;
}

uint32_t wal_header_checksum(const WalHeader& header) {
    auto b = header.to_bytes();
    return crc32_dispatch(std::span(b.data(), 28));
}

uint32_t wal_frame_checksum(uint32_t page_no, uint32_t page_count, uint32_t commit_seq, uint32_t salt1, uint32_t salt2,
                            std::span<const std::byte> image) {
    std::byte h[20];
    store_u32(h, page_no);
    store_u32(h + 4, page_count);
    store_u32(h + 8, commit_seq);
    store_u32(h + 12, salt1);
    store_u32(h + 16, salt2);
    return crc32_dispatch(image, crc32_dispatch(std::span<const std::byte>(h, 20)));
}

DbResult<WalHeader> decode_wal_header(std::span<const std::byte> bytes) {
    if (bytes.size() < kWalHeaderSize) return std::unexpected(DbError::corrupted("WAL header slice too short (<32 bytes)"));
    if (std::memcmp(bytes.data(), kWalMagic.data(), 8) != 0) return std::unexpected(DbError::invalid_magic());
    WalHeader h;
    std::memcpy(h.magic.data(), bytes.data(), 8);
    h.version = load_u32(&bytes[8]);
    h.page_size = load_u32(&bytes[12]);
    h.checkpoint_generation = load_u32(&bytes[16]);
    h.salt1 = load_u32(&bytes[20]);
    h.salt2 = load_u32(&bytes[24]);
    h.checksum = load_u32(&bytes[28]);
    bool pow2 = h.page_size != 0 && (h.page_size & (h.page_size - 1)) == 0;
    if (h.version != 1 || !pow2 || h.page_size < 512 || h.page_size > 65536) {
        return std::unexpected(DbError::corrupted("Unsupported WAL version or page size"));
    }
    uint32_t computed = wal_header_checksum(h);
    if (computed != h.checksum) return std::unexpected(DbError::checksum_mismatch(0, computed, h.checksum));
    return h;
}

DbError Wal::poison(platform::OsError err, const char* op) {
    if (!poisoned_)
        first_failure_ = std::string(op) + " of '" + path_ + "': " + wal_errno_symbol(err.code) + ", " + err.reason();
    poisoned_ = true;
    return io(std::move(err));
}

DbResult<std::unique_ptr<Wal>> Wal::open(std::shared_ptr<Storage> storage, const std::string& path, uint32_t page_size) {
    std::unique_ptr<Wal> wal(new Wal());
    wal->path_ = path;
    wal->page_size_ = page_size;

    auto f = storage->open(path, StorageOpen::CreateReadWrite);
    if (!f) return std::unexpected(io(f.error()));
    wal->file_ = std::move(*f);
    auto len = wal->file_->size();
    if (!len) return std::unexpected(io(len.error()));

    if (*len < kWalHeaderSize) {
        // A new log, or one torn while a checkpoint reset it: start over with generation 1.
        wal->header_ = WalHeader::fresh(page_size);
        auto bytes = wal->header_.to_bytes();
        if (auto r = wal->file_->truncate(0); !r) return std::unexpected(io(r.error()));
        if (auto r = wal->file_->write_at(0, bytes); !r) return std::unexpected(io(r.error()));
        if (auto r = wal->file_->sync(); !r) return std::unexpected(io(r.error()));
        if (auto r = storage->sync_parent_directory(path); !r) return std::unexpected(io(r.error()));
        wal->written_len_ = kWalHeaderSize;
        wal->writeback_from_ = kWalHeaderSize;
    } else {
        std::array<std::byte, kWalHeaderSize> bytes{};
        auto n = wal->file_->read_at(0, bytes);
        if (!n) return std::unexpected(io(n.error()));
        auto h = decode_wal_header(bytes);
        if (!h) return std::unexpected(h.error());
        if (h->page_size != page_size) {
            return std::unexpected(DbError::corrupted("WAL page size does not match the database"));
        }
        wal->header_ = *h;
        if (auto r = wal->scan_frames(*len); !r) return std::unexpected(r.error());
    }
    wal->buffer_.reserve(kWalBufferSize);
    if (auto r = wal->drop_uncommitted(); !r) return std::unexpected(r.error());
    return wal;
}

std::optional<WalFrame> decode_wal_frame(std::span<const std::byte> bytes, const WalHeader& header) {
    if (bytes.size() < kWalFrameHeaderSize + header.page_size) return std::nullopt;
    WalFrame fr;
    fr.page_no = load_u32(&bytes[0]);
    fr.page_count = load_u32(&bytes[4]);
    fr.commit_seq = load_u32(&bytes[8]);
    fr.salt1 = load_u32(&bytes[12]);
    fr.salt2 = load_u32(&bytes[16]);
    fr.checksum = load_u32(&bytes[20]);
    auto image = bytes.subspan(kWalFrameHeaderSize, header.page_size);
    bool valid = fr.page_no != 0 && fr.salt1 == header.salt1 && fr.salt2 == header.salt2 &&
                 fr.checksum == wal_frame_checksum(fr.page_no, fr.page_count, fr.commit_seq, fr.salt1, fr.salt2, image);
    if (!valid) return std::nullopt;
    return fr;
}

DbResult<void> Wal::scan_frames(uint64_t file_len) {
    uint64_t offset = kWalHeaderSize;
    std::vector<std::byte> buf(frame_bytes());
    while (offset + frame_bytes() <= file_len) {
        auto n = file_->read_at(offset, buf);
        if (!n) return std::unexpected(io(n.error()));
        if (*n != buf.size()) break;
        auto fr = decode_wal_frame(buf, header_);
        if (!fr) break;
        last_commit_seq_ = std::max(last_commit_seq_, fr->commit_seq);
        index_frame(fr->page_no, frames_.size());
        frames_.push_back(*fr);
        offset += frame_bytes();
    }
    // A bad frame is the end of the log only when what follows it could be the rest of the
    // transaction it belongs to; else it is damage, and the file stays as it is.
    if (offset + frame_bytes() <= file_len) {
        if (auto r = check_frames_after_bad(offset, file_len); !r) return r;
    }
    // Cut a torn or foreign tail so the file is exactly header + whole valid frames.
    if (offset != file_len) {
        if (auto r = file_->truncate(offset); !r) return std::unexpected(io(r.error()));
        if (auto r = file_->sync(); !r) return std::unexpected(io(r.error()));
    }
    written_len_ = offset;
    writeback_from_ = offset;
    return {};
}

DbResult<void> Wal::check_frames_after_bad(uint64_t bad_offset, uint64_t file_len) {
    // A crash can leave frames of the transaction it cut in any state: the disk writes an
    // unflushed batch in any order, and a spilled frame rewritten in place carries a stale
    // checksum until its commit. Those frames carry the commit sequence of the last commit
    // before them (s), their commit frame s + 1, and nothing follows that commit frame. A
    // valid frame that breaks this pattern was written after a later commit was durable, so
    // the bad frame was durable too: it is damaged, not torn.
    const uint64_t bad = (bad_offset - kWalHeaderSize) / frame_bytes();
    std::optional<uint32_t> base;  // s of the cut transaction, when known
    if (!frames_.empty()) base = last_commit_seq_;
    bool after_commit = false;
    std::optional<uint64_t> later;  // the first frame that proves the damage
    std::vector<std::byte> buf(frame_bytes());
    for (uint64_t offset = bad_offset + frame_bytes(); offset + frame_bytes() <= file_len && !later;
         offset += frame_bytes()) {
        auto n = file_->read_at(offset, buf);
        if (!n) return std::unexpected(io(n.error()));
        if (*n != buf.size()) break;
        auto fr = decode_wal_frame(buf, header_);
        if (!fr) continue;
        const uint64_t s = fr->is_commit() ? uint64_t{fr->commit_seq} - 1 : fr->commit_seq;
        if (!base) base = static_cast<uint32_t>(s);
        if (after_commit || s != *base) later = (offset - kWalHeaderSize) / frame_bytes();
        after_commit = after_commit || fr->is_commit();
    }
    if (!later) return {};
    return std::unexpected(DbError::corrupted(
        "Write-ahead log '" + path_ + "' is damaged: frame " + std::to_string(bad + 1) +
        " fails its check while later commits follow it (frame " + std::to_string(*later + 1) + " of " +
        std::to_string((file_len - kWalHeaderSize) / frame_bytes()) + ")"));
}

void Wal::forget_unsealed_from(uint64_t keep) {
    std::erase_if(unsealed_, [&](uint64_t i) { return i >= keep; });
    if (is_unsealed_.size() > keep) is_unsealed_.resize(keep);
}

void Wal::index_frame(uint32_t page_no, uint64_t index) {
    if (page_no < kDensePages) {
        if (page_no >= dense_index_.size()) dense_index_.resize(size_t{page_no} + 1, 0);
        uint64_t& slot = dense_index_[page_no];
        if (slot == 0) ++indexed_pages_;
        slot = index + 1;
        return;
    }
    if (sparse_index_.insert_or_assign(page_no, index).second) ++indexed_pages_;
}

void Wal::clear_index() {
    dense_index_.clear();
    sparse_index_.clear();
    indexed_pages_ = 0;
}

void Wal::rebuild_index() {
    clear_index();
    for (size_t i = 0; i < frames_.size(); ++i) index_frame(frames_[i].page_no, i);
}

OsResult Wal::write_buffer() {
    if (buffer_.empty()) return {};
    if (auto r = file_->write_at(written_len_, buffer_); !r) return r;
    written_len_ += buffer_.size();
    buffer_.clear();
    if (writeback_from_ > written_len_) writeback_from_ = written_len_;
    if (!rewriting_ && written_len_ - writeback_from_ >= kWalWritebackRun) {
        file_->start_writeback(writeback_from_, written_len_ - writeback_from_);
        writeback_from_ = written_len_;
    }
    return {};
}

DbResult<void> Wal::append_frame(uint32_t page_no, std::span<const std::byte> image, bool is_commit,
                                 uint32_t page_count) {
    if (poisoned_) {
        return std::unexpected(DbError::transaction("WAL requires reopen or successful rollback after I/O failure"));
    }
    if (image.size() != page_size_) return std::unexpected(DbError::corrupted("Page data size mismatch in WAL"));
    uint32_t seq = last_commit_seq_;
    if (is_commit) {
        if (last_commit_seq_ == UINT32_MAX) return std::unexpected(DbError::transaction("WAL commit sequence exhausted"));
        seq = last_commit_seq_ + 1;
    } else {
        page_count = 0;
    }
    // A commit frame is recognised by a non-zero page count; a database always has page 1.
    if (is_commit && page_count == 0) page_count = 1;
    // Every frame before the commit frame carries its checksum when the flush makes it durable.
    if (is_commit) {
        if (auto r = seal_rewritten_frames(); !r) return r;
    }

    WalFrame fr;
    fr.page_no = page_no;
    fr.page_count = page_count;
    fr.commit_seq = seq;
    fr.salt1 = header_.salt1;
    fr.salt2 = header_.salt2;
    fr.checksum = wal_frame_checksum(page_no, page_count, seq, fr.salt1, fr.salt2, image);

    std::byte h[kWalFrameHeaderSize];
    store_u32(h, fr.page_no);
    store_u32(h + 4, fr.page_count);
    store_u32(h + 8, fr.commit_seq);
    store_u32(h + 12, fr.salt1);
    store_u32(h + 16, fr.salt2);
    store_u32(h + 20, fr.checksum);

    if (buffer_.size() + frame_bytes() > (rewriting_ ? kWalRewriteRunSize : kWalBufferSize)) {
        if (auto r = write_buffer(); !r) return std::unexpected(poison(r.error(), "write"));
    }
    size_t mark = buffer_.size();
    buffer_.insert(buffer_.end(), h, h + kWalFrameHeaderSize);
    buffer_.insert(buffer_.end(), image.begin(), image.end());
    if (is_commit) {
        auto r = write_buffer();
        const char* op = r ? "fdatasync" : "write";
        if (r) r = file_->sync();
        if (!r) {
            // The failed frame is not recorded; whatever of it reached the file is cut by the
            // truncate of the rollback that must follow.
            if (buffer_.size() >= mark + frame_bytes()) buffer_.resize(mark);
            return std::unexpected(poison(r.error(), op));
        }
    }
    last_commit_seq_ = seq;
    if (is_commit) {
        rewriting_ = false;
        writeback_from_ = written_len_;
    }
    index_frame(page_no, frames_.size());
    frames_.push_back(fr);
    return {};
}

OsResult Wal::put_bytes(uint64_t at, std::span<const std::byte> bytes) {
    if (at >= written_len_) {
        std::memcpy(buffer_.data() + (at - written_len_), bytes.data(), bytes.size());
        return {};
    }
    // A frame never straddles the buffer: the buffer is written out whole, frame by frame.
    return file_->write_at(at, bytes);
}

DbResult<void> Wal::overwrite_frame(uint64_t index, std::span<const std::byte> image) {
    if (poisoned_) {
        return std::unexpected(DbError::transaction("WAL requires reopen or successful rollback after I/O failure"));
    }
    if (index >= frames_.size() || frames_[index].is_commit())
        return std::unexpected(DbError::internal("WAL frame rewrite outside the uncommitted tail"));
    if (image.size() != page_size_) return std::unexpected(DbError::corrupted("Page data size mismatch in WAL"));
    // A page spilled again and again is checksummed once, when the transaction commits.
    if (auto r = put_bytes(frame_offset(index) + kWalFrameHeaderSize, image); !r)
        return std::unexpected(poison(r.error(), "write"));
    rewriting_ = true;
    if (is_unsealed_.size() <= index) is_unsealed_.resize(frames_.size(), false);
    if (!is_unsealed_[index]) {
        is_unsealed_[index] = true;
        unsealed_.push_back(index);
    }
    return {};
}

DbResult<void> Wal::seal_rewritten_frames() {
    scratch_.resize(page_size_);
    while (!unsealed_.empty()) {
        const uint64_t index = unsealed_.back();
        if (auto r = read_frame_image(index, scratch_); !r) return r;
        WalFrame& fr = frames_[index];
        fr.checksum = wal_frame_checksum(fr.page_no, fr.page_count, fr.commit_seq, fr.salt1, fr.salt2, scratch_);
        std::byte word[4];
        store_u32(word, fr.checksum);
        if (auto r = put_bytes(frame_offset(index) + kWalFrameHeaderSize - 4, word); !r)
            return std::unexpected(poison(r.error(), "write"));
        is_unsealed_[index] = false;
        unsealed_.pop_back();
    }
    return {};
}

std::optional<uint64_t> Wal::frame_index(uint32_t page_no) const {
    if (page_no < kDensePages) {
        if (page_no >= dense_index_.size() || dense_index_[page_no] == 0) return std::nullopt;
        return dense_index_[page_no] - 1;
    }
    auto it = sparse_index_.find(page_no);
    if (it == sparse_index_.end()) return std::nullopt;
    return it->second;
}

DbResult<void> Wal::read_frame_image(uint64_t index, std::span<std::byte> out) {
    const uint64_t at = frame_offset(index) + kWalFrameHeaderSize;
    if (at >= written_len_) {
        std::memcpy(out.data(), buffer_.data() + (at - written_len_), page_size_);
        return {};
    }
    auto n = file_->read_at(at, out.first(page_size_));
    if (!n) return std::unexpected(io(n.error()));
    if (*n != page_size_)
        return std::unexpected(io(platform::OsError{EIO, path_ + ": short read of a log frame"}));
    return {};
}

DbResult<void> Wal::read_frame_images(std::span<const uint64_t> indexes, std::span<std::byte> out) {
    // Frames this close together come in one read: the frames between cost less to read
    // along than a call of their own.
    constexpr uint64_t kSpanFrames = 64, kGapFrames = 8;
    span_order_.clear();
    for (size_t k = 0; k < indexes.size(); ++k) span_order_.emplace_back(indexes[k], k);
    std::sort(span_order_.begin(), span_order_.end());
    const uint64_t bytes = frame_bytes();
    auto slot = [&](size_t k) { return out.subspan(k * page_size_, page_size_); };
    for (size_t a = 0; a < span_order_.size();) {
        const uint64_t first = span_order_[a].first;
        size_t b = a + 1;
        while (b < span_order_.size() && span_order_[b].first - first < kSpanFrames &&
               span_order_[b].first - span_order_[b - 1].first <= kGapFrames)
            ++b;
        const uint64_t last = span_order_[b - 1].first;
        if (b - a == 1 || frame_offset(last) + bytes > written_len_) {
            for (size_t k = a; k < b; ++k)
                if (auto r = read_frame_image(span_order_[k].first, slot(span_order_[k].second)); !r) return r;
        } else {
            span_.resize((last - first + 1) * bytes);
            auto n = file_->read_at(frame_offset(first), span_);
            if (!n) return std::unexpected(io(n.error()));
            if (*n != span_.size())
                return std::unexpected(io(platform::OsError{EIO, path_ + ": short read of a log frame"}));
            for (size_t k = a; k < b; ++k) {
                const std::byte* image = span_.data() + (span_order_[k].first - first) * bytes + kWalFrameHeaderSize;
                std::memcpy(slot(span_order_[k].second).data(), image, page_size_);
            }
        }
        a = b;
    }
    return {};
}

DbResult<std::optional<std::vector<std::byte>>> Wal::read_frame(uint32_t page_no) {
    auto index = frame_index(page_no);
    if (!index) return std::optional<std::vector<std::byte>>{};
    std::vector<std::byte> image(page_size_);
    if (auto r = read_frame_image(*index, image); !r) return std::unexpected(r.error());
    return std::optional<std::vector<std::byte>>(std::move(image));
}

DbResult<void> Wal::truncate(uint64_t n) {
    uint64_t keep = std::min<uint64_t>(n, frames_.size());
    uint64_t target = frame_offset(keep);
    // Nothing to cut: past the frames lies nothing, or only stale frames of an earlier
    // generation (a log that kept its length).
    if (!poisoned_ && !header_unwritten_ && buffer_.empty() && n >= frames_.size() && written_len_ == target)
        return {};
    // Buffered bytes past the target are dropped unwritten; those before it go out first.
    if (written_len_ >= target) {
        buffer_.clear();
    } else {
        uint64_t need = target - written_len_;
        if (buffer_.size() > need) buffer_.resize(need);
        if (auto r = write_buffer(); !r) return std::unexpected(poison(r.error(), "write"));
    }
    if (auto r = file_->truncate(target); !r) return std::unexpected(poison(r.error(), "ftruncate"));
    kept_length_ = false;
    if (header_unwritten_) {
        if (auto r = file_->write_at(0, header_.to_bytes()); !r) return std::unexpected(poison(r.error(), "write"));
    }
    if (auto r = file_->sync(); !r) return std::unexpected(poison(r.error(), "fdatasync"));
    written_len_ = target;
    writeback_from_ = std::min(writeback_from_, target);
    poisoned_ = false;
    first_failure_.clear();
    header_unwritten_ = false;
    frames_.resize(keep);
    forget_unsealed_from(keep);
    rebuild_index();
    return {};
}

DbResult<void> Wal::drop_uncommitted() {
    uint64_t keep = 0;
    for (size_t i = frames_.size(); i > 0; --i) {
        if (frames_[i - 1].is_commit()) {
            keep = i;
            break;
        }
    }
    return truncate(keep);
}

DbResult<uint32_t> Wal::checkpoint(StorageFile& db, bool empty_log) {
    if (poisoned_) return std::unexpected(DbError::transaction("WAL requires reopen before checkpoint"));
    if (!frames_.empty() && !frames_.back().is_commit()) {
        return std::unexpected(DbError::transaction("Cannot checkpoint an uncommitted WAL tail"));
    }
    if (indexed_pages_ == 0 && !(empty_log && kept_length_)) return 0u;

    std::vector<uint32_t> pages;
    pages.reserve(indexed_pages_);
    for (size_t p = 0; p < dense_index_.size(); ++p)
        if (dense_index_[p] != 0) pages.push_back(static_cast<uint32_t>(p));
    const size_t dense = pages.size();
    for (const auto& [p, _] : sparse_index_) pages.push_back(p);
    std::sort(pages.begin() + static_cast<std::ptrdiff_t>(dense), pages.end());
    if (auto r = write_buffer(); !r) return std::unexpected(poison(r.error(), "write"));
    // The images of the next pages in ascending order are read together, then pages with
    // consecutive numbers go out in one write, still in ascending order.
    constexpr size_t kWindowPages = 64;
    std::vector<std::byte> window(std::min(pages.size(), kWindowPages) * page_size_);
    std::vector<uint64_t> indexes;
    uint64_t unflushed = 0;  // bytes written since the disk was last asked to start on them
    for (size_t i = 0; i < pages.size();) {
        const size_t count = std::min(kWindowPages, pages.size() - i);
        indexes.clear();
        for (size_t k = 0; k < count; ++k) indexes.push_back(*frame_index(pages[i + k]));
        if (auto r = read_frame_images(indexes, window); !r) return std::unexpected(r.error());
        for (size_t k = 0; k < count;) {
            size_t n = 1;
            while (k + n < count && pages[i + k + n] == pages[i + k] + n) ++n;
            const auto bytes = std::span<const std::byte>(window).subspan(k * page_size_, n * page_size_);
            if (auto r = db.write_at(uint64_t(pages[i + k] - 1) * page_size_, bytes); !r)
                return std::unexpected(io(r.error()));
            k += n;
            unflushed += bytes.size();
        }
        i += count;
        if (unflushed >= kWalWritebackRun && i < pages.size()) {
            db.start_writeback(0, 0);
            unflushed = 0;
        }
    }
    // The database file is durable before the log is emptied: a crash in between replays.
    if (auto r = db.sync(); !r) return std::unexpected(io(r.error()));

    // From here the database file holds every frame's image, so the frames are dropped before
    // the file is touched: a reset that fails part-way must not leave frames indexed whose bytes
    // are gone. Until the new header is on disk, the truncate that lifts the poisoned state
    // writes it, so frames appended after it never follow a missing or stale header.
    // A log of a few MiB keeps its length: the next frames go over the old ones, which the
    // generation's own salt marks stale, so a commit's flush does not also grow the file. A
    // longer one (a large transaction's) is emptied.
    header_.checkpoint_generation += 1;
    header_.salt1 = kWalSalt1 + (header_.checkpoint_generation - 1);
    header_.checksum = wal_header_checksum(header_);
    header_unwritten_ = true;
    buffer_.clear();
    written_len_ = kWalHeaderSize;
    writeback_from_ = kWalHeaderSize;
    frames_.clear();
    forget_unsealed_from(0);
    clear_index();
    auto len = file_->size();
    const bool keep = !empty_log && len && *len <= kWalKeptBytes;
    kept_length_ = keep && *len > kWalHeaderSize;
    if (!keep)
        if (auto r = file_->truncate(0); !r) return std::unexpected(poison(r.error(), "ftruncate"));
    if (auto r = file_->write_at(0, header_.to_bytes()); !r) return std::unexpected(poison(r.error(), "write"));
    if (auto r = file_->sync(); !r) return std::unexpected(poison(r.error(), "fdatasync"));
    header_unwritten_ = false;
    return static_cast<uint32_t>(pages.size());
}

DbResult<uint64_t> Wal::replay(StorageFile& db) {
    if (auto r = drop_uncommitted(); !r) return std::unexpected(r.error());
    if (frames_.empty()) return uint64_t{0};
    std::vector<std::byte> img(page_size_);
    for (uint64_t i = 0; i < frames_.size(); ++i) {
        if (auto r = read_frame_image(i, img); !r) return std::unexpected(r.error());
        if (auto r = db.write_at(uint64_t(frames_[i].page_no - 1) * page_size_, img); !r) {
            return std::unexpected(io(r.error()));
        }
    }
    if (auto r = db.sync(); !r) return std::unexpected(io(r.error()));
    return uint64_t{frames_.size()};
}

}  // namespace pelmora
