// DbError: the one error type of the whole database engine.
// The tag is the variant's position (0..20) and is stable: callers may store or compare it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "platform/os_error.h"

namespace pelmora {

class DbError {
public:
    enum class Kind : uint16_t {
        Io = 0,
        InvalidMagic = 1,
        UnsupportedVersion = 2,
        InvalidPageSize = 3,
        ChecksumMismatch = 4,
        PageNotFound = 5,
        SqlSyntax = 6,
        TableExists = 7,
        TableNotFound = 8,
        ColumnNotFound = 9,
        VectorDimensionMismatch = 10,
        DecryptionFailed = 11,
        EncryptionKeyRequired = 12,
        Transaction = 13,
        Corrupted = 14,
        Constraint = 15,
        Busy = 16,
        Serialization = 17,
        PelDecision = 18,
        PermissionDenied = 19,
        Internal = 20,
    };

    static DbError io(platform::OsError err);
    static DbError invalid_magic();
    static DbError unsupported_version(uint16_t version);
    static DbError invalid_page_size(uint16_t page_size);
    static DbError checksum_mismatch(uint32_t page, uint32_t expected, uint32_t found);
    static DbError page_not_found(uint32_t page);
    static DbError sql_syntax(std::string text);
    static DbError table_exists(std::string table);
    static DbError table_not_found(std::string table);
    // TableExists / TableNotFound whose text is a whole sentence, shown alone.
    static DbError table_exists_sentence(std::string sentence);
    static DbError table_not_found_sentence(std::string sentence);
    static DbError column_not_found(std::string column);
    static DbError vector_dimension_mismatch(uint64_t expected, uint64_t got);
    static DbError decryption_failed(uint32_t page);
    static DbError encryption_key_required();
    static DbError transaction(std::string text);
    static DbError corrupted(std::string text);
    static DbError constraint(std::string text);
    static DbError busy(std::string text);
    static DbError serialization(std::string text);
    static DbError pel_decision(std::string text);
    static DbError permission_denied(std::string text);
    static DbError internal(std::string text);

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] uint16_t tag() const { return static_cast<uint16_t>(kind_); }
    // The raiser's text (text variants), or the table name, column name and so on.
    [[nodiscard]] const std::string& text() const { return text_; }
    [[nodiscard]] const platform::OsError& os_error() const { return os_; }
    [[nodiscard]] uint64_t number(int i) const { return nums_[i]; }

    // The one rendering of an error, e.g. "Page 7 not found in database file".
    [[nodiscard]] std::string message() const;

    friend bool operator==(const DbError& a, const DbError& b) {
        return a.kind_ == b.kind_ && a.message() == b.message();
    }

private:
    explicit DbError(Kind k) : kind_(k) {}

    Kind kind_;
    std::string text_;
    platform::OsError os_;
    uint64_t nums_[3] = {0, 0, 0};
    bool sentence_ = false;
};

template <typename T>
using DbResult = std::expected<T, DbError>;

}  // namespace pelmora
