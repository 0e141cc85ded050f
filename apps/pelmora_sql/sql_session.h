// What pelmora_sql does with one database: run a statement through the public handle (rows
// for the kinds that return rows and for writes with RETURNING, a count otherwise); and how
// a script is cut into statements and commands.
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
// A value as the program prints it: NULL, a REAL always with a decimal point (3.0, 1.5e-7,
// 1.0e16), everything else in its display form.
[[nodiscard]] std::string display(const pelmora::Value& v);

// A statement ends with a ";" outside quotes and comments (inside CREATE TRIGGER, only the
// ";" after its END); lines starting with "." outside a statement are commands. A statement
// of nothing but ";" is dropped.
struct ScriptItem {
    bool command = false;
    std::string text;
    size_t line = 1;  // of its first byte, from 1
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
    // Drops the unfinished statement (Ctrl-C); line numbers go on counting.
    void clear();

private:
    std::vector<ScriptItem> take(bool at_end);
    std::string buffer_;
    bool open_ = false;
    size_t line_ = 1;  // of buffer_'s first byte
};

}  // namespace pelmora_sql
