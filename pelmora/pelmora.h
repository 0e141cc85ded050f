// PelmoraDB, the embedded database: the one header a program includes to open a database,
// run statements, prepare and bind them, and read their rows (Database, PreparedStatement,
// Row, Value). Programs and benchmarks include nothing else of the SQL engine's folders.
//
// The folders, from the ground up; a folder includes only folders above it in this list.
//
//   error       DbError, the one error type of the engine, and its exact texts.
//   crypto      CRC-32 and the page cipher.
//   sql         Values, the SQL lexer, the parser and the statement tree.
//   json        JSON documents: the strict reader and the compact writer.
//   functions   The built-in SQL functions and the date-time engine under them.
//   pel         Pel, the small deterministic decision engine over short texts.
//   lakehouse   Outside files as tables: CSV, TSV, JSON lines, Parquet, Excel, PDF, text and
//               SQLite readers, the exporters, documents cut into chunks.
//   pager       The file: pages, the page cache, the write-ahead log, checkpoints, locks.
//   btree       B-trees of u64 keys over the pager, the stored record format, index keys.
//   catalog     Tables, views, indexes and triggers and their stored form; the graph and
//               vector tables.
//   graph       The graph store and the Cypher subset: its parser, MATCH and CREATE.
//   vector      HNSW vector indexes, distances, BM25 text search, the hashing embedder.
//   memory      Long-term memory: entries, the memory index and its cache, hybrid recall.
//
// The SQL engine, in six folders; arrows run one way, each folder includes only those
// before it:
//
//   state             Rows, the engine state every statement runs against, and
//                     the executors' entry points (executor.h), which the folders above
//                     define and call.
//   expressions       Expressions and conditions: evaluation as text and in compiled
//                     form, literal conversion, value helpers.
//   query             SELECT: sources, scans, joins, grouping and aggregates, ordering,
//                     windows, CTEs and compound selects, subqueries, the planner, table
//                     functions in FROM.
//   writes            The row writers: insert, update, delete, conflicts, constraints,
//                     foreign keys, triggers, index upkeep, bulk and in-place writes.
//   model_statements  The statements of the other models: graph statements, vector
//                     search, COPY TO and COPY FROM.
//   database          The handle behind this header: open and close, prepare and
//                     parameters, pragma, atomic runs, statement dispatch, DDL, EXPLAIN,
//                     Cypher texts.
#pragma once

#include "pelmora/database/database.h"
#include "pelmora/database/prepared.h"
#include "pelmora/state/row.h"
#include "pelmora/state/statement_kinds.h"
