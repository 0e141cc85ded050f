// Pager::vacuum_into: a consistent copy built in a temporary file and renamed into place.
#include <cerrno>

#include "pelmora/pager/pager.h"
#include "platform/file_ops.h"
#include "platform/lock_file.h"

namespace pelmora {

namespace {

// Wraps an OS error as a DbError, so each file failure in vacuum_into can be returned directly.
DbError io(platform::OsError e) { return DbError::io(std::move(e)); }

// Splits a path at slashes and drops empty and "." parts, so "a//./b" gives a, b. A ".." part is
// kept as it stands. The loop runs while i <= size and ends because the last part sets i to size +
// 1.
std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string part = path.substr(i, j - i);
        if (!part.empty() && part != ".") out.push_back(part);
        i = j + 1;
    }
    return out;
}

// Canonical paths decide when both can be resolved. Otherwise the spellings are compared part by
// part, and the leading slash is checked separately because components() loses it: "/data/x" and
// "data/x" have equal parts but differ.
bool same_database_path(const std::string& a, const std::string& b) {
    auto ca = platform::canonical_path(a);
    auto cb = platform::canonical_path(b);
    if (ca && cb) return *ca == *cb;
    return components(a) == components(b) && (a.starts_with('/') == b.starts_with('/'));
}

// "x.db" gives ".", "/x.db" gives "/" and "a/x.db" gives "a", so a slash and a name can be
// appended.
std::string folder_of(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

// Refuses early while nothing has been touched, then locks the destination, clears its leftover
// log, writes each page to a temporary file, syncs it and renames it into place. Returns the
// number of pages copied.
DbResult<uint32_t> Pager::vacuum_into(const std::string& dest, bool replace) {
    bump_layout_stamp();
    if (wal_->poisoned()) return std::unexpected(requires_reopen_error());
    if (txn_) {
        return std::unexpected(
            DbError::transaction("Commit or roll back the active transaction before exporting a snapshot"));
    }
    if (same_database_path(dest, path_)) {
        return std::unexpected(DbError::sql_syntax("Cannot VACUUM INTO the currently active database file"));
    }
    // The destination's lock file keeps a pager or another copy away; a stale one is not taken over.
    auto lock = platform::LockFile::create_new(side_file_path(dest, "pelmo-lock"));
    if (!lock) {
        if (lock.error().kind == platform::LockFileError::Kind::Busy) {
            return std::unexpected(DbError::busy("Backup/restore destination is locked"));
        }
        return std::unexpected(io(lock.error().os));
    }
    const bool dest_exists = storage_->open(dest, StorageOpen::ReadOnly).has_value();
    if (!replace && dest_exists) return std::unexpected(DbError::constraint("Restore destination already exists"));

    const std::string dest_wal = side_file_path(dest, "pelmo-wal");
    if (auto wal_file = storage_->open(dest_wal, StorageOpen::ReadOnly); wal_file) {
        auto len = (*wal_file)->size();
        if (!len) return std::unexpected(io(len.error()));
        // A log longer than its header may hold changes not yet in the destination database, so it
        // blocks the copy. A shorter one is removed, so that it does not end up beside a database
        // it was not written for.
        if (*len > kWalHeaderSize) {
            return std::unexpected(
                DbError::busy("Checkpoint and close the destination WAL before replacing its database"));
        }
        wal_file->reset();
        if (auto r = platform::remove_file(dest_wal); !r && r.error().code != ENOENT) {
            return std::unexpected(io(r.error()));
        }
    }

    // The temporary file: ".tmp" and six random letters and digits, beside the destination.
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // Using the destination's own folder keeps the later rename within one directory.
    const std::string folder = folder_of(dest);
    std::string tmp_path;
    std::unique_ptr<StorageFile> tmp;
    for (;;) {
        std::byte rnd[6];
        if (!fill_random(rnd)) return std::unexpected(DbError::internal("OS CSPRNG unavailable — cannot generate secure nonce"));
        std::string name = ".tmp";
        for (std::byte b : rnd) name += kAlphabet[std::to_integer<unsigned>(b) % 62];
        tmp_path = folder + "/" + name;
        auto f = storage_->open(tmp_path, StorageOpen::CreateExclusive);
        if (f) {
            tmp = std::move(*f);
            break;
        }
        // Only a name collision leads to another try with new random bytes; other errors end the
        // copy.
        if (f.error().code != EEXIST) return std::unexpected(io(f.error()));
    }
    // Removes the temporary file on every early return below, until keep is set.
    struct TempGuard {
        std::string path;
        bool keep = false;
        ~TempGuard() {
            if (!keep) (void)platform::remove_file(path);
        }
    } guard{tmp_path};

    const uint32_t count = header_.page_count;
    const uint32_t ps = header_.page_size;
    for (uint32_t n = 1; n <= count; ++n) {
        auto image = get_page(n);
        if (!image) return std::unexpected(image.error());
        PageImage out = std::move(*image);
        // With a key set, the page is sealed again under that same key and its own number n, so
        // the copy opens with the source's key.
        if (key_) {
            auto sealed = encrypt_page_fresh_nonce(key_->key, n, out);
            if (!sealed) return std::unexpected(sealed.error());
            out = std::move(*sealed);
        }
        // Pages count from 1: with 4096-byte pages, page 3 starts at offset 8192.
        if (auto r = tmp->write_at(uint64_t(n - 1) * ps, out); !r) return std::unexpected(io(r.error()));
    }
    // The contents must be durable before the rename, or a crash could leave the destination name
    // on an incomplete file.
    if (auto r = tmp->sync(); !r) return std::unexpected(io(r.error()));
    tmp.reset();
    // Without replace, the rename itself refuses an existing destination, which covers a file that
    // appeared after the earlier check.
    auto moved = replace ? platform::rename_replace(tmp_path, dest) : platform::rename_no_replace(tmp_path, dest);
    if (!moved) return std::unexpected(io(moved.error()));
    guard.keep = true;
    // Makes the rename durable. If this fails the caller gets an error although the new file
    // already stands at the destination.
    if (auto r = storage_->sync_parent_directory(dest); !r) return std::unexpected(io(r.error()));
    return count;
}

}  // namespace pelmora
