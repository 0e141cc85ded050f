// What pelmora_sql does with one database: run a statement through the public handle (rows
// for the kinds that return rows and for writes with RETURNING, a count otherwise), dump a
// table's stored rows, and take a digest of everything a failed statement must leave as it
// was; and how a script is cut into statements and commands.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelmora/pelmora.h"

namespace pelmora_sql {

struct StatementResult {
    bool returns_rows = false;
    std::vector<pelmora::Row> rows;
    uint64_t count = 0;
};

[[nodiscard]] pelmora::DbResult<StatementResult> run_sql(pelmora::Database& db, std::string_view sql);
// The table's stored rows in row-id order, values tab-separated, NULL as NULL.
[[nodiscard]] pelmora::DbResult<std::vector<std::string>> dump_table(pelmora::Database& db, std::string_view table);
// File header fields, every stored cell of every table and index tree the catalog names,
// the catalog read fresh from the file (which must equal the one in memory: else
// "in-memory catalog differs from the file"), the graph store and the session flags.
[[nodiscard]] std::string state_digest(pelmora::Database& db);
// A value as the program prints it: NULL, a REAL always with a decimal point (3.0, 1.5e-7,
// 1.0e16), everything else in its display form.
[[nodiscard]] std::string display(const pelmora::Value& v);

// A statement ends with a ";" outside quotes and comments (inside CREATE TRIGGER, only the
// ";" after its END); lines starting with "." outside a statement are commands. A statement
// of nothing but ";" is dropped.
struct ScriptItem {
    bool command = false;
    std::string text;
};
[[nodiscard]] std::vector<ScriptItem> split_script(std::string_view script);

// The same cut made as the text arrives: feed a piece (a line, say), take the items it
// completed; the rest waits for more.
class ScriptSplitter {
public:
    void feed(std::string_view text) { buffer_ += text; }
    [[nodiscard]] std::vector<ScriptItem> take_complete();
    // At the end of input: the unfinished statement or command, when there is one.
    [[nodiscard]] std::vector<ScriptItem> take_rest();
    // Whether a statement has begun and not ended (for the continuation prompt).
    [[nodiscard]] bool in_statement() const { return open_; }

private:
    std::vector<ScriptItem> take(bool at_end);
    std::string buffer_;
    bool open_ = false;
};

}  // namespace pelmora_sql
