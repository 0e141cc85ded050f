/*
 * Builds the database's error values and turns them into text. Each factory sets a kind and stores
 * its details in one of three places: a text, a small array of numbers or an operating system
 * error. message() picks the wording by kind and reads the details back from the same place, so a
 * factory and its case must agree on which slot holds what. The sentence is put together when
 * message() is called, not when the error is made.
 */
#include "pelmora/error/db_error.h"

#include <fmt/format.h>

namespace pelmora {


// Defines one factory for a kind whose only detail is a text. The text is moved in and kept
// without its prefix, which message() adds.
#define PELMORA_TEXT_VARIANT(fn, kind)      \
    DbError DbError::fn(std::string text) { \
        DbError e(Kind::kind);              \
        e.text_ = std::move(text);          \
        return e;                           \
    }

// For the table and column kinds the text is a bare name that message() puts in quotes; for the
// others it is the detail after the prefix.
PELMORA_TEXT_VARIANT(sql_syntax, SqlSyntax)
PELMORA_TEXT_VARIANT(table_exists, TableExists)
PELMORA_TEXT_VARIANT(table_not_found, TableNotFound)
PELMORA_TEXT_VARIANT(column_not_found, ColumnNotFound)
PELMORA_TEXT_VARIANT(transaction, Transaction)
PELMORA_TEXT_VARIANT(corrupted, Corrupted)
PELMORA_TEXT_VARIANT(constraint, Constraint)
PELMORA_TEXT_VARIANT(busy, Busy)
PELMORA_TEXT_VARIANT(serialization, Serialization)
PELMORA_TEXT_VARIANT(pel_decision, PelDecision)
PELMORA_TEXT_VARIANT(permission_denied, PermissionDenied)
PELMORA_TEXT_VARIANT(internal, Internal)
#undef PELMORA_TEXT_VARIANT

DbError DbError::table_exists_sentence(std::string sentence) {
    // Same kind as table_exists, so callers testing the kind see no difference, but the flag makes
    // message() return the text as it is. table_exists("t") reads "Table 't' already exists"; here
    // the caller supplies the whole sentence.
    DbError e = table_exists(std::move(sentence));
    e.sentence_ = true;
    return e;
}

DbError DbError::table_not_found_sentence(std::string sentence) {
    DbError e = table_not_found(std::move(sentence));
    e.sentence_ = true;
    return e;
}

DbError DbError::io(platform::OsError err) {
    DbError e(Kind::Io);
    e.os_ = std::move(err);
    return e;
}

DbError DbError::invalid_magic() { return DbError(Kind::InvalidMagic); }
DbError DbError::encryption_key_required() { return DbError(Kind::EncryptionKeyRequired); }

DbError DbError::unsupported_version(uint16_t version) {
    DbError e(Kind::UnsupportedVersion);
    e.nums_[0] = version;
    return e;
}

DbError DbError::invalid_page_size(uint16_t page_size) {
    DbError e(Kind::InvalidPageSize);
    e.nums_[0] = page_size;
    return e;
}

DbError DbError::checksum_mismatch(uint32_t page, uint32_t expected, uint32_t found) {
    DbError e(Kind::ChecksumMismatch);
    // The order is page, expected, found. checksum_mismatch(3, 255, 16) reads "Page 3 corrupted:
    // checksum mismatch (expected 0xff, found 0x10)"; swapping the last two slots would turn the
    // message round.
    e.nums_[0] = page;
    e.nums_[1] = expected;
    e.nums_[2] = found;
    return e;
}

DbError DbError::page_not_found(uint32_t page) {
    DbError e(Kind::PageNotFound);
    e.nums_[0] = page;
    return e;
}

DbError DbError::vector_dimension_mismatch(uint64_t expected, uint64_t got) {
    DbError e(Kind::VectorDimensionMismatch);
    // Slot 0 is the expected size and slot 1 the size received, the order message() prints them
    // in.
    e.nums_[0] = expected;
    e.nums_[1] = got;
    return e;
}

DbError DbError::decryption_failed(uint32_t page) {
    DbError e(Kind::DecryptionFailed);
    e.nums_[0] = page;
    return e;
}

std::string DbError::message() const {
    // There is no default label, so a compiler with switch warnings on can point out a kind that
    // was added without a case.
    switch (kind_) {
        case Kind::Io: return "I/O error: " + os_.message();
        case Kind::InvalidMagic: return "Invalid magic bytes: file is not a valid PelmoraDB database";
        case Kind::UnsupportedVersion: return fmt::format("Unsupported PelmoraDB file format version {}", nums_[0]);
        case Kind::InvalidPageSize:
            return fmt::format("Invalid page size {}: must be power of 2 between 512 and 65536", nums_[0]);
        case Kind::ChecksumMismatch:
            return fmt::format("Page {} corrupted: checksum mismatch (expected {:#x}, found {:#x})", nums_[0],
                               nums_[1], nums_[2]);
        case Kind::PageNotFound: return fmt::format("Page {} not found in database file", nums_[0]);
        case Kind::SqlSyntax: return "SQL syntax error: " + text_;
        case Kind::TableExists: return sentence_ ? text_ : "Table '" + text_ + "' already exists";
        case Kind::TableNotFound: return sentence_ ? text_ : "Table '" + text_ + "' does not exist";
        case Kind::ColumnNotFound: return "Column '" + text_ + "' does not exist";
        case Kind::VectorDimensionMismatch:
            return fmt::format("Vector dimension mismatch: expected {} dimensions, got {}", nums_[0], nums_[1]);
        case Kind::DecryptionFailed:
            return fmt::format("Decryption failed for page {}: invalid encryption key or corrupted ciphertext",
                               nums_[0]);
        case Kind::EncryptionKeyRequired: return "Database is encrypted: encryption key required to open";
        case Kind::Transaction: return "Transaction error: " + text_;
        case Kind::Corrupted: return "Database corrupted: " + text_;
        case Kind::Constraint: return "Constraint violation: " + text_;
        case Kind::Busy: return "Database busy: " + text_;
        case Kind::Serialization: return "Serialization error: " + text_;
        case Kind::PelDecision: return "Pel decision error: " + text_;
        case Kind::PermissionDenied: return "Permission denied: " + text_;
        case Kind::Internal: return "Internal error: " + text_;
    }
    // Reached when kind_ matches no case; without it the function could end without returning a
    // string.
    return "Internal error: unknown error";
}

}  // namespace pelmora
