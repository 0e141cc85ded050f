/*
 * Pins the numeric tag and the exact message text that the DbError factory functions produce. A
 * table-driven test checks tags 1 to 20 against literal strings, and a separate test covers tag 0,
 * whose message embeds text from the operating system. Renumbering a tag or rewording a message
 * has to be matched by a change here.
 */
#include "pelmora/error/db_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace pelmora {
namespace {

TEST(DbError, TextFormsAndTags) {
    struct Case {
        DbError err;
        uint16_t tag;
        std::string text;
    };
    // Expected texts are spelled out in full so that the formatting is tested too. Checksums go in
    // as numbers and come out in lowercase hex without padding: 6699 prints as 0x1a2b and 0 as
    // 0x0.
    const Case cases[] = {
        {DbError::invalid_magic(), 1, "Invalid magic bytes: file is not a valid PelmoraDB database"},
        {DbError::unsupported_version(3), 2, "Unsupported PelmoraDB file format version 3"},
        {DbError::invalid_page_size(1000), 3, "Invalid page size 1000: must be power of 2 between 512 and 65536"},
        {DbError::checksum_mismatch(7, 6699, 0), 4, "Page 7 corrupted: checksum mismatch (expected 0x1a2b, found 0x0)"},
        {DbError::page_not_found(12), 5, "Page 12 not found in database file"},
        {DbError::sql_syntax("Parameter count mismatch: expected 2, got 1"), 6,
         "SQL syntax error: Parameter count mismatch: expected 2, got 1"},
        {DbError::table_exists("t"), 7, "Table 't' already exists"},
        {DbError::table_not_found("t"), 8, "Table 't' does not exist"},
        {DbError::column_not_found("c"), 9, "Column 'c' does not exist"},
        {DbError::vector_dimension_mismatch(128, 3), 10, "Vector dimension mismatch: expected 128 dimensions, got 3"},
        {DbError::decryption_failed(2), 11, "Decryption failed for page 2: invalid encryption key or corrupted ciphertext"},
        {DbError::encryption_key_required(), 12, "Database is encrypted: encryption key required to open"},
        {DbError::transaction("Transaction already in progress"), 13, "Transaction error: Transaction already in progress"},
        {DbError::corrupted("x"), 14, "Database corrupted: x"},
        {DbError::constraint("x"), 15, "Constraint violation: x"},
        {DbError::busy("x"), 16, "Database busy: x"},
        {DbError::serialization("x"), 17, "Serialization error: x"},
        {DbError::pel_decision("x"), 18, "Pel decision error: x"},
        {DbError::permission_denied("x"), 19, "Permission denied: x"},
        {DbError::internal("x"), 20, "Internal error: x"},
    };
    for (const auto& c : cases) {
        // The text is added to the tag check because two unequal numbers alone would not show
        // which row failed.
        EXPECT_EQ(c.err.tag(), c.tag) << c.text;
        EXPECT_EQ(c.err.message(), c.text);
    }
}

TEST(DbError, IoCarriesTheOsText) {
    auto e = DbError::io(platform::OsError{ENOENT, "/tmp/x.db"});
    // The wording for ENOENT belongs to the C library, so the literal below holds where that
    // library uses this phrase.
    EXPECT_EQ(e.tag(), 0);
    EXPECT_EQ(e.message(), "I/O error: No such file or directory (/tmp/x.db)");
}

}  // namespace
}  // namespace pelmora
