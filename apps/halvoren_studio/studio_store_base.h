// What the studio's two stores share: where their files live, the display name and path
// pair both answer first, the process-wide id counter, the clock, and the guarded database
// handle that a close at exit takes away from requests still in flight.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/runtime/error/runtime_error.h"
#include "pelmora/pelmora.h"

namespace halvoren {

inline constexpr std::string_view kPelmoraVersion = "1.2.1";

// How long a close waits for a store operation still in flight before it gives that store up.
inline constexpr std::chrono::milliseconds kStoreInFlightLimit{10'000};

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

// The open database of one store and the store's lock. Copies of a database handle share one
// transaction, so a statement of one route run while another route's unit (BEGIN ... COMMIT)
// is open would join that unit, see its uncommitted rows and go with its ROLLBACK. Every
// store operation therefore holds the lock while it uses the database (get()), and a unit
// runs whole under one hold. close() refuses new operations at once ("PelmoraDB store
// closed"), waits for the one in flight, saves the index caches and drops the handle.
class StoreHandle {
public:
    explicit StoreHandle(pelmora::Database db) : db_(std::move(db)) {}

    // The database for one operation, under the store's lock until this goes.
    class Use {
    public:
        pelmora::Database* operator->() const { return &db_; }
        pelmora::Database& operator*() const { return db_; }

    private:
        friend class StoreHandle;
        Use(std::unique_lock<std::timed_mutex> lock, pelmora::Database& db) : lock_(std::move(lock)), db_(db) {}
        std::unique_lock<std::timed_mutex> lock_;
        pelmora::Database& db_;
    };

    // Waits for the store's lock; fails once the store is closed.
    [[nodiscard]] std::expected<Use, RuntimeError> get() const;
    // f(database) under the store's lock, for an operation that is one call on it; fails as
    // get() does. `f` gives a std::expected with RuntimeError.
    template <typename F>
    [[nodiscard]] auto with(F&& f) const -> decltype(f(std::declval<pelmora::Database&>())) {
        auto use = get();
        if (!use) return std::unexpected(use.error());
        return f(**use);
    }
    // A copy of the handle outside the lock, for tools and tests that look inside.
    [[nodiscard]] std::expected<pelmora::Database, RuntimeError> peek() const;
    // Waits up to `in_flight_limit` for the operation in flight; false when it is still
    // running then (nothing is saved, and the store stays refusing). Once the store is held,
    // the save runs to its end, however long it takes.
    bool close(std::chrono::milliseconds in_flight_limit) const;

private:
    mutable std::timed_mutex mutex_;  // the store lock
    mutable std::optional<pelmora::Database> db_;  // guarded by mutex_; none once closed
    mutable std::atomic<bool> closing_{false};
};

// Runs `work` as one transaction of `db` (the caller holds the store's lock): committed when
// it succeeds, rolled back when it fails, so a kill or a failure at any point leaves all of
// it or none. A failing BEGIN or COMMIT is reported as "{what} failed: {database error}".
template <typename T, typename Work>
[[nodiscard]] std::expected<T, RuntimeError> run_store_unit(pelmora::Database& db, std::string_view what, Work&& work) {
    if (auto begun = db.execute("BEGIN"); !begun) return std::unexpected(db_failure(what, begun.error()));
    std::expected<T, RuntimeError> done = work();
    if (!done) {
        (void)db.execute("ROLLBACK");
        return done;
    }
    if (auto committed = db.execute("COMMIT"); !committed) {
        (void)db.execute("ROLLBACK");
        return std::unexpected(db_failure(what, committed.error()));
    }
    return done;
}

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

// The database at `path` and its log made private (0600): created empty when the store is
// new, their bits set when they exist. Failures are left to the open that follows.
void make_store_files_private(const std::string& path);

// Creates the data folder private (0700; a failure is left to the open that follows), makes
// the store's files private and opens the file
// named `file` in it with the pager's `options` (tests give a fault-injecting storage); the
// path as UTF-8 text beside the handle.
struct OpenedStoreFile {
    std::string path;
    pelmora::Database db;
};
[[nodiscard]] std::expected<OpenedStoreFile, pelmora::DbError> open_store_file(std::string_view file,
                                                                            pelmora::PagerOptions options = {});

}  // namespace halvoren
