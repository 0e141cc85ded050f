/*
 * Reads input, cuts it into statements and dot commands and runs them one by one against the
 * database. run_shell feeds each text it reads to a splitter and passes the finished items to
 * Shell::run, which sends them to statement() or command(); .read pushes a file's items through
 * the same run(). The Shell carries the output style, the failure flag and the place of the
 * current item from one item to the next. A false return ends the whole loop, while a cancel only
 * drops the waiting items until run_shell calls resume().
 */
#include "apps/pelmora_sql/shell.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include "apps/pelmora_sql/result_modes.h"
#include "apps/pelmora_sql/schema_text.h"
#include "apps/pelmora_sql/sql_session.h"
#include "platform/ascii_text.h"
#include "platform/directory.h"
#include "platform/file_ops.h"
#include "platform/private_temp_directory.h"

namespace pelmora_sql {

using namespace pelmora;

namespace {

constexpr const char* kPrompt = "pelmora> ";
constexpr const char* kContinuation = "   ...> ";
// .read inside .read: deep enough for any real layout, short of a file reading itself forever.
constexpr int kMaxReadDepth = 16;

constexpr const char* kHelp =
    "Statements end with \";\" and run as soon as they are complete; Ctrl-C drops the one being typed\n"
    "or stops the one running.\n"
    ".dump [TABLE]      SQL that rebuilds every table (or one) and its rows\n"
    ".headers on|off    column names above each result\n"
    ".help              this list\n"
    ".mode MODE         tabs (the default), list, csv, json or line\n"
    ".nullvalue TEXT    how NULL prints (by default NULL in tabs and line, nothing in list and csv)\n"
    ".quit              leave\n"
    ".read FILE         run the statements and commands of a file\n"
    ".schema [TABLE]    the CREATE statements of every table and view, or of one\n"
    ".tables            the names of the tables and views\n";

// Where an item came from, for the error lines of scripts and pipes.
struct ItemSource {
    bool interactive = false;
    std::string file;  // empty: the program's own input
};

// The database, both streams and the ItemSource handed to run() belong to the caller and must
// outlive their use here.
class Shell {
public:
    Shell(Database& db, std::FILE* out, std::FILE* err, const ShellOptions& options)
        : db_(db), out_(out), err_(err) {
        style_.headers = options.headers;
    }

    // False once .quit asks to stop. After a Ctrl-C stopped a statement, the items still
    // waiting (the rest of the line, of a .read file) are dropped until resume().
    bool run(const ScriptItem& item, const ItemSource& source) {
        // Returns true although nothing ran, since false would be taken for .quit and end the
        // program.
        if (cancelled_) return true;
        // Set before anything can fail, because error() reads both to name the place.
        source_ = &source;
        line_ = item.line;
        if (item.command) return command(item.text);
        statement(item.text);
        return true;
    }
    [[nodiscard]] bool failed() const { return failed_; }
    [[nodiscard]] bool cancelled() const { return cancelled_; }
    void resume() { cancelled_ = false; }

private:
    void line(std::string_view text) {
        // Written by length, so a zero byte inside a text does not cut the line short.
        std::fwrite(text.data(), 1, text.size(), out_);
        std::fputc('\n', out_);
    }
    void error(const std::string& text) {
        // Results already printed go out first, so that they stand before the error when both
        // streams end in the same place.
        std::fflush(out_);
        std::string where;
        if (!source_->interactive || !source_->file.empty()) {
            where = " near line " + std::to_string(line_);
            if (!source_->file.empty()) where += " of " + source_->file;
        }
        std::fprintf(err_, "error%s: %s\n", where.c_str(), text.c_str());
        std::fflush(err_);
        // Never reset: one failure is enough to decide the exit status of a script.
        failed_ = true;
    }

    void statement(const std::string& sql) {
        auto res = run_sql(db_, sql);
        // A Ctrl-C while it ran interrupted it (its error says so), unless it came after the
        // statement's last check: then say so, so that it is not taken for a cancel.
        if (source_->interactive && interrupt_pending()) {
            // Set whether or not the statement succeeded, so the items waiting behind it are
            // dropped in both cases.
            cancelled_ = true;
            if (res) {
                std::fflush(out_);
                std::fputs("interrupt: the statement had begun and ran to its end\n", err_);
            }
        }
        if (!res) {
            error(res.error().message());
            return;
        }
        // The whole result is formatted in memory before its first line is written.
        for (const auto& l : format_result(res->rows, style_)) line(l);
        std::fflush(out_);
    }

    // Returns false for .quit, and for a .read whose file reached a .quit; an unknown or misused
    // command reports an error and returns true.
    bool command(const std::string& text) {
        const size_t space = text.find_first_of(" \t");
        // Without a blank, space is npos and substr takes the whole text as the word.
        const std::string word = text.substr(0, space);
        std::string arg = space == std::string::npos ? std::string() : text.substr(space + 1);
        // For an argument of blanks only, find_first_not_of gives npos and erase empties it.
        arg.erase(0, arg.find_first_not_of(" \t"));
        while (!arg.empty() && (arg.back() == ' ' || arg.back() == '\t' || arg.back() == ';')) arg.pop_back();
        if (word == ".quit") return false;
        if (word == ".help") {
            std::fputs(kHelp, out_);
        } else if (word == ".headers") {
            if (arg == "on") style_.headers = true;
            else if (arg == "off") style_.headers = false;
            else error("usage: .headers on|off");
        } else if (word == ".mode") {
            // An unknown name leaves the mode as it was.
            if (auto m = output_mode_named(arg)) style_.mode = *m;
            else error("usage: .mode tabs|list|csv|json|line");
        } else if (word == ".nullvalue") {
            // Quotes keep blanks that the trimming above would take: ' - ' in quotes is stored
            // with a blank on each side.
            style_.null_text = unquoted(arg);
        } else if (word == ".tables") {
            for (const auto& name : table_names(true)) line(name);
        } else if (word == ".schema") {
            const auto name = arg.empty() ? std::nullopt : std::optional<std::string_view>(arg);
            // The statements are built under the lock as strings of their own and printed once it
            // is released.
            auto texts =
                db_.with_locked_state([&](EngineState& state, Pager&) { return schema_statements(state.catalog, name); });
            // An empty schema is an error only when a name was asked for; an empty database just
            // prints nothing.
            if (texts.empty() && !arg.empty()) error("no table or view named " + arg);
            for (const auto& t : texts) line(t);
        } else if (word == ".dump") {
            dump(arg);
        } else if (word == ".read") {
            if (arg.empty()) error("usage: .read FILE");
            else return read_file(unquoted(arg));
        } else {
            error("unknown command " + text + " (.help lists the commands)");
        }
        std::fflush(out_);
        return true;
    }

    static std::string unquoted(const std::string& arg) {
        // The length check keeps a lone quote from counting as both the opening and the closing
        // one. Quotes inside the argument stay as they are.
        if (arg.size() >= 2 && (arg.front() == '"' || arg.front() == '\'') && arg.back() == arg.front())
            return arg.substr(1, arg.size() - 2);
        return arg;
    }

    // The file's items run as if typed, their errors named by the file's own lines.
    bool read_file(const std::string& path) {
        // depth_ counts the files being read right now, so sixteen may be nested and the
        // seventeenth is refused.
        if (depth_ >= kMaxReadDepth) {
            error(".read nested deeper than " + std::to_string(kMaxReadDepth) + " files");
            return true;
        }
        std::ifstream f(path, std::ios::binary);
        if (!f) {
            error("cannot read " + path);
            return true;
        }
        // The file is read whole before its first item runs, so a statement that rewrites it does
        // not change what is run.
        std::stringstream text;
        text << f.rdbuf();
        // Passing on the interactive flag keeps Ctrl-C working inside the file, while the path
        // makes errors name the file's own lines.
        const ItemSource source{source_->interactive, path};
        // run() overwrites source_ and line_ for each item, and source ends with this call.
        // Without putting the outer values back, source_ would point to a dead object.
        const ItemSource* outer = source_;
        const size_t outer_line = line_;
        ++depth_;
        bool go_on = true;
        for (const ScriptItem& item : split_script(text.str()))
            if (go_on) go_on = run(item, source);
        --depth_;
        source_ = outer;
        line_ = outer_line;
        return go_on;
    }

    // Each table as COPY TO writes a SQL dump, after its own CREATE statement (which keeps
    // its keys and constraints, and makes an empty table too); then the indexes, triggers
    // and views. `pelmora_sql new.db < dump.sql` rebuilds it.
    void dump(const std::string& only) {
        // Views are left out, so .dump with a view's name reports that there is no such table.
        std::vector<std::string> tables = table_names(false);
        if (!only.empty()) {
            auto it = std::find_if(tables.begin(), tables.end(),
                                   [&](const std::string& t) { return platform::ascii_equals_ignore_case(t, only); });
            if (it == tables.end()) {
                error("no table named " + only);
                return;
            }
            // The catalog's spelling replaces the typed one, which may differ in case.
            tables = {*it};
        }
        auto dir = platform::create_private_temp_directory(platform::temp_directory(), "pelmora_sql_dump_");
        if (!dir) {
            error("cannot make a folder for the dump: " + dir.error().message());
            return;
        }
        const std::string file = *dir + "/table.sql";
        std::vector<std::string> rest;
        for (const auto& t : tables) {
            auto texts = db_.with_locked_state(
                [&](EngineState& state, Pager&) { return schema_statements(state.catalog, std::string_view(t)); });
            // Indexes and triggers wait until the rows are written: a trigger created earlier
            // would fire for each row being loaded.
            for (auto& s : texts) {
                if (s.starts_with("CREATE TABLE ")) line(s);
                else rest.push_back(std::move(s));
            }
            std::string quoted_file;
            // The path goes into a quoted SQL text, so a quote in it is doubled: /tmp/o'k becomes
            // /tmp/o''k.
            for (char c : file) quoted_file += c == '\'' ? std::string("''") : std::string(1, c);
            auto n = db_.execute("COPY " + t + " TO '" + quoted_file + "'");
            if (!n) {
                error(n.error().message());
                // A table that cannot be copied is reported and the dump goes on with the next, so
                // the temporary folder is still removed at the end.
                continue;
            }
            std::ifstream f(file, std::ios::binary);
            std::stringstream text;
            text << f.rdbuf();
            const std::string dumped = text.str();
            std::fwrite(dumped.data(), 1, dumped.size(), out_);
        }
        // The loop asked for one table at a time. A full dump asks again without a name to bring
        // in the views and lets that list replace the gathered one, or the indexes and triggers
        // would be printed twice.
        if (only.empty()) {
            // The views stand after every table they may read.
            rest.clear();
            auto texts =
                db_.with_locked_state([&](EngineState& state, Pager&) { return schema_statements(state.catalog, std::nullopt); });
            for (auto& s : texts)
                if (!s.starts_with("CREATE TABLE ")) rest.push_back(std::move(s));
        }
        for (const auto& s : rest) line(s);
        (void)platform::remove_file(file);
        (void)platform::remove_empty_directory(*dir);
    }

    std::vector<std::string> table_names(bool with_views) {
        return db_.with_locked_state([&](EngineState& state, Pager&) {
            std::vector<std::string> names;
            for (const TableDef& t : state.catalog.table_defs())
                if (!is_system_table(t.name)) names.push_back(t.name);
            if (with_views)
                for (const ViewDef& v : state.catalog.view_defs()) names.push_back(v.name);
            // Tables and views are sorted together, by bytes.
            std::sort(names.begin(), names.end());
            return names;
        });
    }

    Database& db_;
    std::FILE* out_;
    std::FILE* err_;
    OutputStyle style_;
    bool failed_ = false;
    bool cancelled_ = false;
    // Null until the first run(), so error() must not be called before it.
    const ItemSource* source_ = nullptr;
    size_t line_ = 0;
    int depth_ = 0;
};

}  // namespace

int run_shell(Database& db, LineInput& input, std::FILE* out, std::FILE* err, ShellOptions options) {
    Shell shell(db, out, err, options);
    if (options.interactive) {
        std::fprintf(out, "pelmora_sql on %s: statements end with \";\", .help lists the commands\n",
                     options.db_path.c_str());
        std::fflush(out);
    }
    const ItemSource source{options.interactive, {}};
    // At the terminal, Ctrl-C interrupts the statement running.
    if (options.interactive) interrupt_on_ctrl_c(&db);
    // Holds the unfinished statement from one read to the next.
    ScriptSplitter splitter;
    bool go_on = true;
    // go_on is shared with the loop below, so a .quit in the middle of a line skips the rest of
    // that line too.
    auto run_all = [&](const std::vector<ScriptItem>& items) {
        for (const ScriptItem& item : items)
            if (go_on) go_on = shell.run(item, source);
    };
    while (go_on) {
        if (shell.cancelled()) {
            // A statement stopped by Ctrl-C: what was typed after it is dropped too.
            splitter.clear();
            shell.resume();
        }
        // The prompt shows whether the splitter is still inside a statement.
        auto text = input.read(splitter.in_statement() ? kContinuation : kPrompt);
        if (!text && input.interrupted()) {
            // Ctrl-C: the statement being typed is dropped, the prompt comes back.
            splitter.clear();
            continue;
        }
        if (!text) {
            // Ctrl-D at the prompt: the next shell prompt starts on a line of its own.
            if (options.interactive) std::fputc('\n', out);
            // What the splitter still holds when the input ends is run as well, not dropped.
            run_all(splitter.take_rest());
            break;
        }
        splitter.feed(*text);
        // The line break keeps the last word of one line apart from the first word of the next.
        splitter.feed("\n");
        run_all(splitter.take_complete());
    }
    // The registration must not outlive this call, since the caller may destroy the database
    // afterwards.
    if (options.interactive) interrupt_on_ctrl_c(nullptr);
    std::fflush(out);
    return shell.failed() && !options.interactive ? 1 : 0;
}

}  // namespace pelmora_sql
