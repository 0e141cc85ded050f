// The file layer under the pager and the log: positioned I/O on one open file, and a Storage
// that opens files by path. PosixStorage is the real one; FaultInjectingStorage (fault_storage.h)
// wraps it so tests can fail a write, an fsync or a truncate on purpose.
//
// A Storage is shared (shared_ptr) by the pager, its log and the files they open; it must
// outlive none of them. Files are used from the pager's single caller at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "platform/os_error.h"

namespace pelmora {

using OsResult = std::expected<void, platform::OsError>;

class StorageFile {
public:
    virtual ~StorageFile() = default;
    // Reads up to out.size() bytes; short only at end of file.
    [[nodiscard]] virtual std::expected<size_t, platform::OsError> read_at(uint64_t offset,
                                                                          std::span<std::byte> out) = 0;
    // Reads the bytes from `offset` on into `outs`, one buffer after another; answers how many
    // bytes it read, short only at end of file.
    [[nodiscard]] virtual std::expected<size_t, platform::OsError> read_into_at(uint64_t offset,
                                                                               std::span<const std::span<std::byte>> outs);
    [[nodiscard]] virtual OsResult write_at(uint64_t offset, std::span<const std::byte> data) = 0;
    [[nodiscard]] virtual std::expected<uint64_t, platform::OsError> size() = 0;
    [[nodiscard]] virtual OsResult truncate(uint64_t length) = 0;
    [[nodiscard]] virtual OsResult sync() = 0;  // data to stable storage (fdatasync)
    // Starts writing the range's changed bytes to the disk without waiting (length 0: to the
    // end): a head start for the sync to come, which alone makes anything durable. A hint
    // that does nothing here.
    virtual void start_writeback(uint64_t offset, uint64_t length) {
        (void)offset;
        (void)length;
    }
};

enum class StorageOpen { ReadOnly, ReadWrite, CreateReadWrite, CreateExclusive };

class Storage {
public:
    virtual ~Storage() = default;
    [[nodiscard]] virtual std::expected<std::unique_ptr<StorageFile>, platform::OsError> open(const std::string& path,
                                                                                             StorageOpen mode) = 0;
    // fsync of the directory holding `path`, after an entry was created or renamed there.
    [[nodiscard]] virtual OsResult sync_parent_directory(const std::string& path) = 0;
};

// The process-wide POSIX storage.
[[nodiscard]] std::shared_ptr<Storage> posix_storage();

}  // namespace pelmora
