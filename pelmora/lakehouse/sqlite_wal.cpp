// The write-ahead log beside a SQLite file, read only to learn whether the file's own
// pages are current: committed frames (salts matching the log header, checksums chained
// from it) that the shared-memory index does not count as backfilled mean they are not.
#include <cstring>

#include <fmt/format.h>

#include "pelmora/lakehouse/sqlite_reader.h"
#include "platform/directory.h"
#include "platform/file.h"

namespace pelmora {

namespace {

constexpr uint32_t kWalMagicLittle = 0x377f0682;
constexpr uint32_t kWalMagicBig = 0x377f0683;
constexpr size_t kWalHeader = 32;
constexpr size_t kFrameHeader = 24;
// What is read of the log and its index, at most; a log beyond it is taken as uncheckpointed.
constexpr uint64_t kMaxWalBytes = uint64_t{1} << 30;

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint32_t le32(const uint8_t* p) { return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]; }

// The log's running checksum over `data` (a multiple of 8 bytes), words in the log's order.
void wal_checksum(const uint8_t* data, size_t n, bool big_endian, uint32_t& s0, uint32_t& s1) {
    for (size_t i = 0; i + 8 <= n; i += 8) {
        const uint32_t a = big_endian ? be32(data + i) : le32(data + i);
        const uint32_t b = big_endian ? be32(data + i + 4) : le32(data + i + 4);
        s0 += a + s1;
        s1 += b + s0;
    }
}

DbResult<std::vector<uint8_t>> read_small_file(const std::string& path, bool& exists) {
    exists = false;
    auto st = platform::file_status(path);
    if (!st) return std::vector<uint8_t>{};
    exists = true;
    auto file = platform::File::open(path, platform::OpenMode::Read);
    if (!file) return std::unexpected(DbError::io(file.error()));
    const uint64_t size = std::min(st->size, kMaxWalBytes);
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    auto n = file->read_at(0, std::as_writable_bytes(std::span(bytes)));
    if (!n) return std::unexpected(DbError::io(n.error()));
    bytes.resize(*n);
    return bytes;
}

// Committed frames of the log, and its salts.
struct WalState {
    uint32_t committed = 0;
    uint8_t salts[8] = {};  // as the log header holds them
};

WalState scan_wal(const std::vector<uint8_t>& wal) {
    WalState out;
    if (wal.size() < kWalHeader) return out;
    const uint32_t magic = be32(wal.data());
    if (magic != kWalMagicLittle && magic != kWalMagicBig) return out;
    const bool big = magic == kWalMagicBig;
    const uint32_t page_size = be32(wal.data() + 8);
    if (page_size < 512 || page_size > 65536 || (page_size & (page_size - 1)) != 0) return out;
    uint32_t s0 = 0, s1 = 0;
    wal_checksum(wal.data(), 24, big, s0, s1);
    if (s0 != be32(wal.data() + 24) || s1 != be32(wal.data() + 28)) return out;
    std::memcpy(out.salts, wal.data() + 16, 8);
    const size_t frame = kFrameHeader + page_size;
    uint32_t index = 0;
    for (size_t at = kWalHeader; at + frame <= wal.size(); at += frame) {
        const uint8_t* h = wal.data() + at;
        if (std::memcmp(h + 8, out.salts, 8) != 0 || be32(h) == 0) break;
        wal_checksum(h, 8, big, s0, s1);
        wal_checksum(h + kFrameHeader, page_size, big, s0, s1);
        if (s0 != be32(h + 16) || s1 != be32(h + 20)) break;
        ++index;
        if (be32(h + 4) != 0) out.committed = index;  // a commit frame
    }
    return out;
}

// True when the shared-memory index is consistent with the log and has backfilled every
// committed frame. Its words are in this machine's byte order; it keeps the log's salts as
// the header's bytes.
bool index_says_checkpointed(const std::vector<uint8_t>& shm, const WalState& wal) {
    constexpr size_t kHeaderCopy = 48;
    if (shm.size() < 2 * kHeaderCopy + 4) return false;
    if (std::memcmp(shm.data(), shm.data() + kHeaderCopy, kHeaderCopy) != 0) return false;
    auto word = [&](size_t off) {
        uint32_t v;
        std::memcpy(&v, shm.data() + off, 4);
        return v;
    };
    if (shm[12] != 1) return false;  // isInit
    if (std::memcmp(shm.data() + 32, wal.salts, 8) != 0) return false;
    const uint32_t max_frame = word(16);
    const uint32_t backfilled = word(2 * kHeaderCopy);
    return max_frame == wal.committed && backfilled >= max_frame;
}

}  // namespace

DbResult<void> sqlite_check_wal(const std::string& path) {
    const std::string wal_path = path + "-wal";
    bool exists = false;
    auto wal = read_small_file(wal_path, exists);
    if (!wal) return std::unexpected(wal.error());
    if (!exists) return {};
    const WalState state = scan_wal(*wal);
    if (state.committed == 0) return {};
    bool shm_exists = false;
    auto shm = read_small_file(path + "-shm", shm_exists);
    if (!shm) return std::unexpected(shm.error());
    if (shm_exists && index_says_checkpointed(*shm, state)) return {};
    return std::unexpected(DbError::busy(fmt::format(
        "SQLite database '{}' has {} committed write-ahead log frames in '{}' that are not checkpointed into it; "
        "checkpoint or close the database first",
        path, state.committed, wal_path)));
}

}  // namespace pelmora
