/*
 * Brings input files into memory, either piece by piece through a sliding buffer or whole into a
 * string or byte vector. Unconsumed bytes lie between pos_ and end_, and offset_ is the file
 * position right after end_, so a caller alternates buffered(), consume() and fill() until fill()
 * gives 0. read_rest() passes from the first way to the second: it seeds the whole-file read with
 * what is still buffered and leaves the reader at its end.
 */
#include "pelmora/lakehouse/lake_reader.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/ascii_text.h"
#include "platform/unicode.h"

namespace pelmora {

namespace {

std::string_view last_component(std::string_view path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The result is `prefix` followed by the file from `offset` on, so a caller that has already read
// the start loses nothing.
template <typename Bytes>
DbResult<Bytes> read_from(const platform::File& file, uint64_t offset, Bytes prefix) {
    auto size = file.size();
    if (!size) return std::unexpected(DbError::io(size.error()));
    if (*size > kMaxLakeSourceBytes) return std::unexpected(source_too_large(file.path(), *size));
    Bytes out = std::move(prefix);
    const size_t have = out.size();
    // A file now shorter than `offset` adds no room here; the unsigned difference would wrap.
    if (*size > offset) out.resize(have + static_cast<size_t>(*size - offset));
    // The file may still grow or shrink while it is read: read to its end, within the limit.
    size_t done = have;
    for (;;) {
        // With the expected size filled, one more read has to prove the end. A 10-byte file gives
        // 10, then the buffer grows to 65546, the next read gives 0, and the last resize cuts back
        // to 10.
        if (done == out.size()) out.resize(out.size() + 65536);
        auto n = file.read_at(offset + (done - have), std::as_writable_bytes(std::span(out.data() + done, out.size() - done)));
        if (!n) return std::unexpected(DbError::io(n.error()));
        done += *n;
        if (done > kMaxLakeSourceBytes) return std::unexpected(source_too_large(file.path(), done));
        // Room left over counts as the end, which relies on read_at() filling its span unless the
        // file has ended.
        if (*n == 0 || done < out.size()) break;
    }
    out.resize(done);
    return out;
}

}  // namespace

DbError source_too_large(std::string_view path, uint64_t bytes) {
    return DbError::io(platform::OsError{EFBIG, fmt::format("{}: {} bytes, over the 1 GiB limit", path, bytes)});
}

DbError too_many_lake_columns(std::string_view path, size_t columns) {
    return DbError::corrupted(fmt::format("'{}' has {} columns, over the limit of {}", path, columns, kMaxLakeColumns));
}

DbResult<LakeReader> LakeReader::open(const std::string& path) {
    auto file = platform::File::open(path, platform::OpenMode::Read);
    if (!file) return std::unexpected(DbError::io(file.error()));
    const std::string_view name = last_component(path);
    // A name that is not valid UTF-8 skips this test and is opened like any other.
    if (platform::is_valid_utf8(name) && platform::ascii_lower(name).ends_with(".gz"))
        return std::unexpected(DbError::corrupted("Gzip (.gz) decompression requires the 'lakehouse' feature"));
    file->advise(platform::AccessHint::Sequential);
    return LakeReader(std::move(*file));
}

DbResult<size_t> LakeReader::fill() {
    if (eof_) return size_t{0};
    // Moving the bytes invalidates views taken from buffered(). The ranges may overlap, hence
    // memmove.
    if (pos_ > 0) {
        std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
    }
    if (!buf_) {
        // A small file needs no more than itself (and a byte to see its end).
        auto size = file_.size();
        capacity_ = size && *size < kLakeReadBufferBytes ? static_cast<size_t>(*size) + 1 : kLakeReadBufferBytes;
        buf_.reset(new char[capacity_]);
    }
    if (end_ == capacity_) {
        // A record longer than the buffer: twice the room, the record kept.
        std::unique_ptr<char[]> bigger(new char[capacity_ * 2]);
        std::memcpy(bigger.get(), buf_.get(), end_);
        buf_ = std::move(bigger);
        capacity_ *= 2;
    }
    // At least one byte is free here, so a count of 0 means the end of the file and not an empty
    // span.
    auto n = file_.read_once_at(offset_, std::as_writable_bytes(std::span(buf_.get() + end_, capacity_ - end_)));
    if (!n) return std::unexpected(DbError::io(n.error()));
    if (*n == 0) eof_ = true;
    end_ += *n;
    offset_ += *n;
    return *n;
}

DbResult<std::string> LakeReader::read_rest() {
    // The buffered bytes are copied out before the positions are reset. The reader ends up empty
    // and at its end even when this read fails.
    auto all = read_from(file_, offset_, std::string(buffered()));
    pos_ = end_ = 0;
    eof_ = true;
    return all;
}

DbResult<std::string> read_whole_lake_file(const std::string& path) {
    auto file = platform::File::open(path, platform::OpenMode::Read);
    if (!file) return std::unexpected(DbError::io(file.error()));
    return read_from(*file, 0, std::string());
}

DbResult<std::vector<uint8_t>> read_whole_lake_bytes(const std::string& path) {
    auto file = platform::File::open(path, platform::OpenMode::Read);
    if (!file) return std::unexpected(DbError::io(file.error()));
    return read_from(*file, 0, std::vector<uint8_t>());
}

DbResult<void> check_lake_utf8(std::string_view bytes, const std::string& path, uint64_t first_line) {
    if (platform::is_valid_utf8(bytes)) return {};
    uint64_t line = first_line;
    for (size_t i = 0; i < bytes.size();) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            line += c == '\n';
            ++i;
            continue;
        }
        const size_t n = platform::utf8_sequence_length(bytes, i);
        if (n == 0) break;
        i += n;
    }
    return std::unexpected(DbError::io(platform::OsError{EILSEQ, fmt::format("{}, line {}", path, line)}));
}

}  // namespace pelmora
