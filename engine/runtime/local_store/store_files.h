// StoreFiles: every file call of the project store (reading its file, listing and tidying
// its folder, the steps of a save), so a test can stand in a storage that loses, at a power
// cut, whatever was not flushed. posix_store_files() is the real one. The store calls it
// under its own lock; an implementation need not be safe for concurrent use by other owners.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file.h"
#include "platform/os_error.h"

namespace halvoren {

using StoreResult = std::expected<void, platform::OsError>;

// One file being written by a save.
class StoreFileWriter {
public:
    virtual ~StoreFileWriter() = default;
    [[nodiscard]] virtual StoreResult write_all(std::string_view text) = 0;
    // The content to the storage device (fsync).
    [[nodiscard]] virtual StoreResult sync() = 0;
};

class StoreFiles {
public:
    virtual ~StoreFiles() = default;
    // The bytes of an existing file that is no folder; none when missing or unreadable.
    [[nodiscard]] virtual std::optional<std::string> read_file(const std::string& path) = 0;
    // The names of a folder's regular files (links and folders left out); empty when it
    // cannot be listed.
    [[nodiscard]] virtual std::vector<std::string> list_regular_files(const std::string& folder) = 0;
    // Missing folders are made private (0700).
    [[nodiscard]] virtual StoreResult create_folders(const std::string& folder) = 0;
    // A file that must not exist yet (O_EXCL), read and written by its owner only (0600).
    [[nodiscard]] virtual std::expected<std::unique_ptr<StoreFileWriter>, platform::OsError> create_new(
        const std::string& path) = 0;
    [[nodiscard]] virtual StoreResult rename_replace(const std::string& from, const std::string& to) = 0;
    // Fails with EEXIST when `to` exists.
    [[nodiscard]] virtual StoreResult rename_no_replace(const std::string& from, const std::string& to) = 0;
    [[nodiscard]] virtual StoreResult remove_file(const std::string& path) = 0;
    // The folder holding `path` to the device, after an entry was created or renamed there.
    [[nodiscard]] virtual StoreResult sync_parent_folder(const std::string& path) = 0;
};

// The process-wide real file system.
[[nodiscard]] std::shared_ptr<StoreFiles> posix_store_files();

// The whole of a file opened with `mode` (Read, or ReadNoFollow to refuse a link), or the
// error of opening or reading it.
[[nodiscard]] std::expected<std::string, platform::OsError> read_whole_file(const std::string& path,
                                                                           platform::OpenMode mode);

}  // namespace halvoren
