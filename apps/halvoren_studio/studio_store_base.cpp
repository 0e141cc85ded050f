#include "apps/halvoren_studio/studio_store_base.h"

#include <fmt/format.h>

#include <chrono>

#include "engine/runtime/hub/hub_text.h"
#include "pelmora/pager/pager.h"
#include "platform/directory.h"
#include "platform/file.h"
#include "platform/unicode.h"

namespace halvoren {

std::string studio_data_folder() {
    auto usable = [](const std::optional<std::string>& v) { return v && platform::is_valid_utf8(*v); };
    std::string base;
    if (auto profile = platform::environment_variable("USERPROFILE"); usable(profile)) {
        base = *profile;
    } else if (auto home = platform::environment_variable("HOME"); usable(home)) {
        base = *home;
    } else {
        // An unreadable working folder leaves the relative name, resolved by each open.
        base = platform::current_directory().value_or(".");
    }
    return hub::join_path(base, ".halvoren");
}

std::string next_store_id(std::string_view kind) {
    const uint64_t now = store_now();
    return fmt::format("{}_{}_{}", kind, now, store_id_counter.fetch_add(1));
}

uint64_t store_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

RuntimeError db_failure(std::string_view what, const pelmora::DbError& e) {
    return store_error(fmt::format("{} failed: {}", what, e.message()));
}

std::expected<StoreHandle::Use, RuntimeError> StoreHandle::get() const {
    if (closing_.load()) return std::unexpected(store_error("PelmoraDB store closed"));
    std::unique_lock lock(mutex_);
    if (!db_) return std::unexpected(store_error("PelmoraDB store closed"));
    return Use(std::move(lock), *db_);
}

std::expected<pelmora::Database, RuntimeError> StoreHandle::peek() const {
    std::lock_guard lock(mutex_);
    if (!db_) return std::unexpected(store_error("PelmoraDB store closed"));
    return *db_;
}

bool StoreHandle::close(std::chrono::milliseconds in_flight_limit) const {
    // New operations are refused first, so a run of them (a folder sync) cannot keep the
    // lock from the close.
    closing_.store(true);
    std::unique_lock lock(mutex_, std::defer_lock);
    if (!lock.try_lock_for(in_flight_limit)) return false;
    if (!db_) return true;
    // Saved here even when a test still holds a copy, so the next start finds the cache.
    (void)db_->save_index_snapshots();
    db_.reset();
    return true;
}

void make_store_files_private(const std::string& path) {
    const std::string log = pelmora::side_file_path(path, "pelmo-wal");
    // Made empty when missing (the pager takes an empty file as a new one), never truncated;
    // a log found without its database stays alone, for the open to report.
    auto create_private = [](const std::string& file) {
        (void)platform::File::open(file, platform::OpenMode::CreateReadWrite, 0600);
    };
    if (!platform::path_exists(path) && !platform::path_exists(log)) create_private(path);
    if (platform::path_exists(path) && !platform::path_exists(log)) create_private(log);
    for (const std::string& file : {path, log}) {
        if (platform::path_exists(file)) (void)platform::set_permissions(file, 0600);
    }
}

std::expected<OpenedStoreFile, pelmora::DbError> open_store_file(std::string_view file,
                                                                     pelmora::PagerOptions options) {
    const std::string folder = studio_data_folder();
    (void)platform::make_private_directory(folder);
    std::string path = hub::join_path(folder, std::string(file));
    make_store_files_private(path);
    auto db = pelmora::Database::open(path, std::move(options));
    if (!db) return std::unexpected(db.error());
    // The lock file the open made lives as long as the store is open; private as the rest.
    (void)platform::set_permissions(pelmora::side_file_path(path, "pelmo-lock"), 0600);
    return OpenedStoreFile{hub::to_lossy_utf8(path), std::move(*db)};
}

}  // namespace halvoren
