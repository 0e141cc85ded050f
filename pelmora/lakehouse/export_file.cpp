/*
 * Writes a file under a temporary name and moves it into place only when it is complete. create()
 * makes the private folder and the file in it, callers fill the buffer and call flush_if_full(),
 * and commit() writes the rest, syncs and renames. done_ tells the destructor whether anything is
 * left to remove, so each early return on an error cleans up by itself.
 */
#include "pelmora/lakehouse/export_file.h"

#include "platform/directory.h"
#include "platform/file_ops.h"
#include "platform/private_temp_directory.h"

namespace pelmora {

namespace {

// "a/b.csv" gives "a", "/b.csv" gives "/", and a bare "b.csv" gives ".".
std::string folder_of(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

DbResult<ExportFile> ExportFile::create(const std::string& destination) {
    const std::string folder = folder_of(destination);
    if (auto r = platform::create_directories(folder); !r) return std::unexpected(DbError::io(r.error()));
    unsigned perms = 0644;
    if (auto st = platform::link_status(destination); st && st->kind == platform::FileKind::Regular)
        perms = st->mode & 07777;
    // The folder sits beside the destination because a rename cannot cross file systems.
    auto dir = platform::create_private_temp_directory(folder, ".pelmora-export-");
    if (!dir) return std::unexpected(DbError::io(dir.error()));
    ExportFile out;
    out.destination_ = destination;
    out.temp_dir_ = std::move(*dir);
    out.temp_path_ = out.temp_dir_ + "/export";
    auto file = platform::File::open(out.temp_path_, platform::OpenMode::CreateExclusive, perms);
    if (!file) {
        auto e = DbError::io(file.error());
        return std::unexpected(std::move(e));  // the destructor removes the folder
    }
    out.file_ = std::move(*file);
    // The extra 4096 bytes leave room for the row that passes the limit, since flushing happens
    // after the append.
    out.buffer_.reserve(kExportBufferBytes + 4096);
    return out;
}

ExportFile::ExportFile(ExportFile&& o) noexcept
    : destination_(std::move(o.destination_)),
      temp_dir_(std::move(o.temp_dir_)),
      temp_path_(std::move(o.temp_path_)),
      file_(std::move(o.file_)),
      buffer_(std::move(o.buffer_)),
      written_(o.written_),
      done_(o.done_) {
    // A moved-from string may keep its text, so this flag is what stops the source's destructor
    // from deleting files the new object now owns.
    o.done_ = true;
}

ExportFile::~ExportFile() {
    if (!done_) discard();
}

void ExportFile::discard() {
    file_.close();
    // The file goes first, as only an empty folder can be removed. Errors are dropped because the
    // destructor has nobody to report them to.
    if (!temp_path_.empty()) (void)platform::remove_file(temp_path_);
    if (!temp_dir_.empty()) (void)platform::remove_empty_directory(temp_dir_);
    done_ = true;
}

DbResult<void> ExportFile::write_out() {
    if (buffer_.empty()) return {};
    if (auto r = file_.write_all_at(written_, std::as_bytes(std::span(buffer_.data(), buffer_.size()))); !r)
        return std::unexpected(DbError::io(r.error()));
    // written_ is the file offset of the next write. It moves on, and the buffer empties, only
    // after a successful write.
    written_ += buffer_.size();
    buffer_.clear();
    return {};
}

DbResult<void> ExportFile::flush_if_full() {
    if (buffer_.size() < kExportBufferBytes) return {};
    return write_out();
}

DbResult<void> ExportFile::commit() {
    if (auto r = write_out(); !r) return r;
    // The sync comes before the rename, or a crash could leave the destination's name on a file
    // whose bytes never reached the disk.
    if (auto r = file_.sync_all(); !r) return std::unexpected(DbError::io(r.error()));
    file_.close();
    if (auto r = platform::rename_replace(temp_path_, destination_); !r) return std::unexpected(DbError::io(r.error()));
    temp_path_.clear();
    (void)platform::remove_empty_directory(temp_dir_);
    temp_dir_.clear();
    done_ = true;
    // The file is whole in place; a failed folder flush only weakens durability.
    (void)platform::sync_parent_directory(destination_);
    return {};
}

}  // namespace pelmora
