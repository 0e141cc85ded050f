// What the studio's two stores share: where their files live, the display name and path
// pair both answer first, the process-wide id counter, the clock, and the guarded database
// handle that a close at exit takes away from requests still in flight.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/runtime/error/runtime_error.h"
#include "pelmora/exec/database.h"

namespace halvoren {

inline constexpr std::string_view kPelmoraVersion = "1.2.1";

// USERPROFILE, else HOME (each only when set and valid UTF-8), else the working folder,
// joined with ".halvoren".
[[nodiscard]] std::string studio_data_folder();

// Shared by project and document ids; the first value handed out is 1.
inline std::atomic<uint64_t> store_id_counter{1};
// "{kind}_{now}_{counter}".
[[nodiscard]] std::string next_store_id(std::string_view kind);
// Whole Unix seconds of the system clock; 0 before 1970.
[[nodiscard]] uint64_t store_now();

[[nodiscard]] inline RuntimeError store_error(std::string text) { return RuntimeError::http(std::move(text)); }
// "{what} failed: {database error}".
[[nodiscard]] RuntimeError db_failure(std::string_view what, const pelmora::DbError& e);

// The open database of one store. Every operation takes a copy of the handle (copies share
// the database) and works on it; close() saves the index caches and drops the store's own
// handle, after which operations fail with "PelmoraDB store closed". Requests still running
// on a copy finish on it; the last copy to go saves again.
class StoreHandle {
public:
    explicit StoreHandle(pelmora::Database db) : db_(std::move(db)) {}
    [[nodiscard]] std::expected<pelmora::Database, RuntimeError> get() const;
    void close() const;

private:
    mutable std::mutex mutex_;
    mutable std::optional<pelmora::Database> db_;  // guarded by mutex_; none once closed
};

// The display name and path that both stores answer first.
class StudioStoreIdentity {
public:
    StudioStoreIdentity(std::string name, std::string path) : name_(std::move(name)), path_(std::move(path)) {}
    [[nodiscard]] std::string_view studio_store_name() const { return name_; }
    [[nodiscard]] std::string_view studio_store_path() const { return path_; }

private:
    std::string name_;
    std::string path_;
};

// Creates the data folder (a failure is left to the open that follows) and opens the file
// named `file` in it with the pager's `options` (tests give a fault-injecting storage); the
// path as UTF-8 text beside the handle.
struct OpenedStoreFile {
    std::string path;
    pelmora::Database db;
};
[[nodiscard]] std::expected<OpenedStoreFile, pelmora::DbError> open_store_file(std::string_view file,
                                                                            pelmora::PagerOptions options = {});

}  // namespace halvoren
