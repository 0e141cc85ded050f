// Input files of the lakehouse readers: a buffered reader, and whole-file reads bounded by
// kMaxLakeSourceBytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pelmora/error/db_error.h"
#include "platform/file.h"

namespace pelmora {

inline constexpr size_t kLakeReadBufferBytes = 262144;
// The largest source a whole-file reader or COPY FROM takes into memory. Larger sources
// fail with Io "File too large ({path}: {n} bytes, over the 1 GiB limit)".
inline constexpr uint64_t kMaxLakeSourceBytes = uint64_t{1} << 30;

[[nodiscard]] DbError source_too_large(std::string_view path, uint64_t bytes);

// The most columns a CSV or TSV header, or the keys of a JSON file, may give. Wider files
// fail with Corrupted "'{path}' has {n} columns, over the limit of 100000".
inline constexpr size_t kMaxLakeColumns = 100000;
[[nodiscard]] DbError too_many_lake_columns(std::string_view path, size_t columns);

// A lake input file behind a read buffer. A name ending in ".gz" is refused after the
// open: Corrupted "Gzip (.gz) decompression requires the 'lakehouse' feature".
class LakeReader {
public:
    [[nodiscard]] static DbResult<LakeReader> open(const std::string& path);

    [[nodiscard]] const std::string& path() const { return file_.path(); }
    // Unconsumed bytes in the buffer.
    [[nodiscard]] std::string_view buffered() const { return {buf_.get() + pos_, end_ - pos_}; }
    // The same bytes for a reader that rewrites a record in place before consuming it.
    [[nodiscard]] char* writable_buffered() { return buf_.get() + pos_; }
    [[nodiscard]] bool at_eof() const { return eof_; }
    // Moves the unconsumed bytes to the front and reads more, growing the buffer when it is
    // full; returns the count read (0 at end of file).
    [[nodiscard]] DbResult<size_t> fill();
    void consume(size_t n) { pos_ += n; }
    // The rest of the file, refused beyond kMaxLakeSourceBytes.
    [[nodiscard]] DbResult<std::string> read_rest();

private:
    explicit LakeReader(platform::File file) : file_(std::move(file)) {}

    platform::File file_;
    std::unique_ptr<char[]> buf_;  // not cleared: only bytes read are looked at
    size_t capacity_ = 0;
    size_t pos_ = 0, end_ = 0;
    uint64_t offset_ = 0;
    bool eof_ = false;
};

[[nodiscard]] inline DbResult<LakeReader> open_lake_reader(const std::string& path) { return LakeReader::open(path); }

// The whole file (no ".gz" test), refused beyond kMaxLakeSourceBytes.
[[nodiscard]] DbResult<std::string> read_whole_lake_file(const std::string& path);
[[nodiscard]] DbResult<std::vector<uint8_t>> read_whole_lake_bytes(const std::string& path);

// Io "Invalid or incomplete multibyte or wide character ({path}, line {n})" unless valid
// UTF-8; n counts from `first_line`, the line the bytes begin on.
[[nodiscard]] DbResult<void> check_lake_utf8(std::string_view bytes, const std::string& path, uint64_t first_line);

}  // namespace pelmora
