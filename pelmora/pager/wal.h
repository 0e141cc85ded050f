// The write-ahead log: a 32-byte header, then frames of (24-byte frame header + one stored
// page image). Memory holds each frame's header words and the page index only: images are
// read back from the file (or from the write buffer while they still sit there), so a log
// of any length costs a few dozen bytes per frame.
//
// The uncommitted tail (frames after the last commit frame) belongs to the open transaction:
// pages it spilled before commit. Only those frames may be rewritten in place. A rewrite
// stores the image alone and leaves the frame's checksum stale; the checksums are made good
// before the next commit frame goes out, in the same flush. Until then a stale frame fails
// its checksum, so a crash cuts the log there: it lies in the uncommitted tail that recovery
// drops anyway.
//
// States: normal and poisoned. An I/O failure while appending, truncating or resetting the
// file at a checkpoint poisons the log; a poisoned log refuses appends and checkpoints until
// a truncate succeeds (the rollback of the failed transaction) or the database is reopened.
//
// Frame i starts at 32 + i * (page_size + 24). A commit frame has a non-zero page_count; only
// a commit frame flushes the file, so a transaction costs one fdatasync.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pelmora/error/db_error.h"
#include "pelmora/pager/storage.h"

namespace pelmora {

inline constexpr size_t kWalHeaderSize = 32;
inline constexpr size_t kWalFrameHeaderSize = 24;
inline constexpr size_t kWalBufferSize = 128 * 1024;
// Appended frames go out in writes of at most this many bytes once the open transaction has
// rewritten a spilled frame: large writes make the kernel cache the log in large blocks of
// memory, in which each later rewrite of one frame costs about twice what it costs in small
// ones. A transaction that rewrites none (a walk in key order) keeps the larger writes, which
// cost less per frame.
inline constexpr size_t kWalRewriteRunSize = 32 * 1024;
// Once this many bytes of frames are written and not yet flushed, the disk is asked to start
// on them while the transaction goes on (a transaction that rewrites no spilled frame only:
// frames rewritten later would go to the disk twice), and a checkpoint does the same with
// the database file every time it has written this much: the flush that follows then finds
// most of the bytes on the disk already.
inline constexpr uint64_t kWalWritebackRun = 4u << 20;
// Fixed salt words marking a log as this engine's own (never compared with these constants);
// each checkpoint generation adds one to the first, so frames of an earlier one never pass.
inline constexpr uint32_t kWalSalt1 = 0x50e1a0d5;
inline constexpr uint32_t kWalSalt2 = 0x9b3c71f2;
// A checkpoint leaves a log up to this long at its length, and empties a longer one.
inline constexpr uint64_t kWalKeptBytes = 8u << 20;

struct WalHeader {
    std::array<std::byte, 8> magic{};
    uint32_t version = 1;
    uint32_t page_size = 0;
    uint32_t checkpoint_generation = 1;
    uint32_t salt1 = kWalSalt1;
    uint32_t salt2 = kWalSalt2;
    uint32_t checksum = 0;

    [[nodiscard]] static WalHeader fresh(uint32_t page_size);
    // The 32 stored bytes, checksum field as held.
    [[nodiscard]] std::array<std::byte, kWalHeaderSize> to_bytes() const;
};

struct WalFrame {
    uint32_t page_no = 0;
    uint32_t page_count = 0;
    uint32_t commit_seq = 0;
    uint32_t salt1 = 0;
    uint32_t salt2 = 0;
    uint32_t checksum = 0;

    [[nodiscard]] bool is_commit() const { return page_count != 0; }
};

[[nodiscard]] DbResult<WalHeader> decode_wal_header(std::span<const std::byte> bytes);
[[nodiscard]] uint32_t wal_header_checksum(const WalHeader& header);
// The frame stored in `bytes` (frame header, then the image), or nothing when it fails its
// check against the log's header.
[[nodiscard]] std::optional<WalFrame> decode_wal_frame(std::span<const std::byte> bytes, const WalHeader& header);
[[nodiscard]] uint32_t wal_frame_checksum(uint32_t page_no, uint32_t page_count, uint32_t commit_seq, uint32_t salt1,
                                          uint32_t salt2, std::span<const std::byte> image);

class Wal {
public:
    // Opens or creates the log; scans and cuts it to its last commit frame.
    [[nodiscard]] static DbResult<std::unique_ptr<Wal>> open(std::shared_ptr<Storage> storage, const std::string& path,
                                                             uint32_t page_size);

    [[nodiscard]] DbResult<void> append_frame(uint32_t page_no, std::span<const std::byte> image, bool is_commit,
                                              uint32_t page_count);
    // Rewrites the image of non-commit frame `index` (same page) where it lies; its checksum
    // is written before the next commit frame.
    [[nodiscard]] DbResult<void> overwrite_frame(uint64_t index, std::span<const std::byte> image);
    // The newest stored image of a page, or nothing.
    [[nodiscard]] DbResult<std::optional<std::vector<std::byte>>> read_frame(uint32_t page_no);
    // Position of the page's newest frame, or nothing.
    [[nodiscard]] std::optional<uint64_t> frame_index(uint32_t page_no) const;
    // Reads frame `index`'s image into `out` (page-size bytes).
    [[nodiscard]] DbResult<void> read_frame_image(uint64_t index, std::span<std::byte> out);
    // Reads the images of frames `indexes` (any order) into consecutive page-size slots of
    // `out`; frames lying near each other in the file come in one read.
    [[nodiscard]] DbResult<void> read_frame_images(std::span<const uint64_t> indexes, std::span<std::byte> out);
    [[nodiscard]] DbResult<void> truncate(uint64_t n);
    [[nodiscard]] DbResult<void> drop_uncommitted();
    // Copies the newest image of each page into `db`, syncs it, then resets the log. A short
    // log keeps its length (its stale frames overwritten by the next ones) unless `empty_log`
    // asks for an empty file, as a close and a recovery do, so the next open finds nothing to cut.
    [[nodiscard]] DbResult<uint32_t> checkpoint(StorageFile& db, bool empty_log = false);
    // Writes every committed frame into `db` in file order and syncs it; the log keeps them.
    [[nodiscard]] DbResult<uint64_t> replay(StorageFile& db);

    [[nodiscard]] uint64_t frame_count() const { return frames_.size(); }
    [[nodiscard]] bool poisoned() const { return poisoned_; }
    // Stale frames of an earlier generation lie past the frames (a checkpoint kept the length).
    [[nodiscard]] bool kept_length() const { return kept_length_; }
    // While poisoned: the failure that poisoned the log, as "fdatasync of '<log>': EIO, <reason>".
    [[nodiscard]] const std::string& first_failure() const { return first_failure_; }
    [[nodiscard]] const WalHeader& header() const { return header_; }
    [[nodiscard]] const std::vector<WalFrame>& frames() const { return frames_; }
    [[nodiscard]] uint32_t last_commit_seq() const { return last_commit_seq_; }
    [[nodiscard]] const std::string& path() const { return path_; }
    [[nodiscard]] uint32_t page_size() const { return page_size_; }

private:
    Wal() = default;
    // Puts `bytes` at file offset `at`: into the write buffer where it covers them, else the file.
    [[nodiscard]] OsResult put_bytes(uint64_t at, std::span<const std::byte> bytes);
    [[nodiscard]] uint64_t frame_bytes() const { return kWalFrameHeaderSize + page_size_; }
    [[nodiscard]] uint64_t frame_offset(uint64_t i) const { return kWalHeaderSize + i * frame_bytes(); }
    [[nodiscard]] OsResult write_buffer();
    // Computes and writes the checksums of the rewritten frames.
    [[nodiscard]] DbResult<void> seal_rewritten_frames();
    [[nodiscard]] DbResult<void> scan_frames(uint64_t file_len);
    // Fails with Corrupted when the frames after the bad frame at `bad_offset` show it was
    // durable: a damaged frame, not the torn tail a crash leaves.
    [[nodiscard]] DbResult<void> check_frames_after_bad(uint64_t bad_offset, uint64_t file_len);
    void rebuild_index();
    // Frames from `keep` on are gone: they need no checksum any more.
    void forget_unsealed_from(uint64_t keep);
    // `op` names the call that failed ("fdatasync", "ftruncate", "write", "fstat").
    DbError poison(platform::OsError err, const char* op);

    std::string path_;
    std::unique_ptr<StorageFile> file_;
    WalHeader header_;
    uint32_t page_size_ = 0;
    std::vector<WalFrame> frames_;
    // Page -> its newest frame. Looked up at every page read, so pages below kDensePages sit
    // in a table indexed by page number (1 + frame index, 0: none), grown to the largest such
    // page seen; larger page numbers, which only a large or damaged file has, go in the map.
    static constexpr uint32_t kDensePages = 1u << 20;
    std::vector<uint64_t> dense_index_;
    std::unordered_map<uint32_t, uint64_t> sparse_index_;
    size_t indexed_pages_ = 0;
    void index_frame(uint32_t page_no, uint64_t index);
    void clear_index();
    uint32_t last_commit_seq_ = 0;
    bool poisoned_ = false;
    std::string first_failure_;
    // Write buffer: bytes that belong at file offset written_len_ and after.
    std::vector<std::byte> buffer_;
    uint64_t written_len_ = 0;
    // Bytes before this offset were flushed or handed to the disk already.
    uint64_t writeback_from_ = 0;
    std::vector<std::byte> scratch_;  // one frame image, read back to seal it
    std::vector<std::byte> span_;     // neighbouring frames read in one call
    std::vector<std::pair<uint64_t, size_t>> span_order_;  // (frame, slot) in file order
    // Frames rewritten since their checksum was last written, in rewrite order (each once).
    std::vector<uint64_t> unsealed_;
    std::vector<bool> is_unsealed_;  // by frame index
    // The open transaction has rewritten a spilled frame (cleared by its commit frame).
    bool rewriting_ = false;
    // The header in memory is not yet the one on disk (a checkpoint's reset failed): the next
    // truncate writes it before any frame may follow it.
    bool header_unwritten_ = false;
    bool kept_length_ = false;
};

}  // namespace pelmora
