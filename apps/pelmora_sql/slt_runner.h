// Runs a sqllogictest file against a database, as the engine named "sqlite" (the engine
// whose results the public corpus holds): "skipif <engine>" and "onlyif <engine>" guard
// the next record, "halt" included; "hash-threshold N" makes results of more than N values
// compare as "<n> values hashing to <md5>"; "query <types> [nosort|rowsort|valuesort]"
// renders each value by its column's type letter as the corpus does (I: integer, R: three
// decimals, T: text with "(empty)" for the empty text and '@' for bytes outside printable
// ASCII; NULL as NULL) and compares with the lines after "----" (one value per line, or
// one row per line with values separated by spaces).
//
// "statement ok" runs through execute; "statement error <message>" must fail (with exactly
// that displayed message when one is given) and leave the file, a fresh catalog load and
// the engine flags as they were; "query error <message>" likewise through query. In SQL
// texts __DB__ stands for the database's path and __DIR__ for its folder.
//
// Each record ends as passed, failed or skipped. Skipped: guarded for another engine, or
// refused (a "statement ok" or a query that fails with an error: the dialect is smaller
// than the corpus'), or a query that reads a table a refused statement left different from
// the corpus' (its name in the query text), whatever its result. A query whose result
// differs otherwise is a wrong result, failed; so is a statement expected to fail that
// succeeds.
#pragma once

#include <string>

#include "pelmora/pelmora.h"

namespace pelmora_sql {

struct SltOptions {
    bool reasons = false;  // list the reasons of skipped records by count
};

// Prints each failure as "<file>:<line>: <what>" on standard error, then (with reasons)
// one line per reason and the closing line "N passed, N failed, N skipped" on standard
// output. True when no record failed.
[[nodiscard]] bool run_slt_file(pelmora::Database& db, const std::string& path, const std::string& db_path,
                                const SltOptions& options = {});

}  // namespace pelmora_sql
