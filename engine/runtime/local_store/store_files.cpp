/*
 * The store's file interface is carried out here on the platform file calls. A save obtains a
 * writer from create_new, writes and syncs through it, then renames by path. Neither class keeps
 * state beyond the writer's open file, so one shared PosixStoreFiles serves the whole process.
 */
#include "engine/runtime/local_store/store_files.h"

#include <span>

#include "platform/directory.h"
#include "platform/file.h"
#include "platform/file_ops.h"

namespace halvoren {
namespace {

// Owns the open file for as long as the writer lives.
class PosixWriter final : public StoreFileWriter {
public:
    explicit PosixWriter(platform::File file) : file_(std::move(file)) {}
    // Writes from offset 0, so a second call would overwrite the first text instead of appending;
    // a save passes its whole text at once.
    StoreResult write_all(std::string_view text) override {
        return file_.write_all_at(0, std::as_bytes(std::span(text.data(), text.size())));
    }
    StoreResult sync() override { return file_.sync_all(); }

private:
    platform::File file_;
};

class PosixStoreFiles final : public StoreFiles {
public:
    std::optional<std::string> read_file(const std::string& path) override {
        auto status = platform::file_status(path);
        if (!status || status->kind == platform::FileKind::Directory) return std::nullopt;
        auto bytes = read_whole_file(path, platform::OpenMode::Read);
        if (!bytes) return std::nullopt;
        return std::move(*bytes);
    }
    // Returns bare names, not paths. The status is that of the entry itself, so a symbolic link to
    // a regular file is left out, as is an entry whose status cannot be read.
    std::vector<std::string> list_regular_files(const std::string& folder) override {
        std::vector<std::string> names;
        auto listed = platform::list_directory(folder);
        if (!listed) return names;
        for (std::string& name : *listed) {
            auto status = platform::link_status(folder + "/" + name);
            if (status && status->kind == platform::FileKind::Regular) names.push_back(std::move(name));
        }
        return names;
    }
    StoreResult create_folders(const std::string& folder) override { return platform::create_directories(folder, 0700); }
    std::expected<std::unique_ptr<StoreFileWriter>, platform::OsError> create_new(const std::string& path) override {
        auto file = platform::File::open(path, platform::OpenMode::CreateExclusive, 0600);
        if (!file) return std::unexpected(file.error());
        return std::make_unique<PosixWriter>(std::move(*file));
    }
    StoreResult rename_replace(const std::string& from, const std::string& to) override {
        return platform::rename_replace(from, to);
    }
    StoreResult rename_no_replace(const std::string& from, const std::string& to) override {
        return platform::rename_no_replace(from, to);
    }
    StoreResult remove_file(const std::string& path) override { return platform::remove_file(path); }
    StoreResult sync_parent_folder(const std::string& path) override { return platform::sync_parent_directory(path); }
};

}  // namespace

// The size is taken once, before reading. If the read returns fewer bytes, say 80 of 100, the
// string is cut to 80 so no zero padding remains; bytes appended after the size was taken are not
// read.
std::expected<std::string, platform::OsError> read_whole_file(const std::string& path, platform::OpenMode mode) {
    auto file = platform::File::open(path, mode);
    if (!file) return std::unexpected(file.error());
    auto size = file->size();
    if (!size) return std::unexpected(size.error());
    std::string bytes(static_cast<size_t>(*size), '\0');
    auto got = file->read_at(0, std::as_writable_bytes(std::span(bytes.data(), bytes.size())));
    if (!got) return std::unexpected(got.error());
    bytes.resize(*got);
    return bytes;
}

std::shared_ptr<StoreFiles> posix_store_files() {
    // A local static is initialised once even when several threads make the first call.
    static const std::shared_ptr<StoreFiles> files = std::make_shared<PosixStoreFiles>();
    return files;
}

}  // namespace halvoren
