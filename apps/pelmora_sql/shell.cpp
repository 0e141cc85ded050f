#include "apps/pelmora_sql/shell.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "apps/pelmora_sql/schema_text.h"
#include "apps/pelmora_sql/sql_session.h"

namespace pelmora_sql {

using namespace pelmora;

namespace {

constexpr const char* kPrompt = "pelmora> ";
constexpr const char* kContinuation = "   ...> ";

constexpr const char* kHelp =
    "Statements end with \";\" and run as soon as they are complete.\n"
    ".dump TABLE        the table's stored rows in row-id order\n"
    ".headers on|off    column names above each result\n"
    ".help              this list\n"
    ".quit              leave\n"
    ".schema [TABLE]    the CREATE statements of every table and view, or of one\n"
    ".tables            the names of the tables and views\n";

class Shell {
public:
    Shell(Database& db, std::FILE* out, const ShellOptions& options)
        : db_(db), out_(out), headers_(options.headers) {}

    // False once .quit asks to stop.
    bool run(const ScriptItem& item) {
        if (item.command) return command(item.text);
        statement(item.text);
        return true;
    }
    [[nodiscard]] bool failed() const { return failed_; }

private:
    void line(std::string_view text) {
        std::fwrite(text.data(), 1, text.size(), out_);
        std::fputc('\n', out_);
    }
    void error(const std::string& text) {
        line("error: " + text);
        failed_ = true;
    }
    void values_line(const std::vector<std::string>& cells) {
        std::string s;
        for (size_t i = 0; i < cells.size(); ++i) s += (i ? "\t" : "") + cells[i];
        line(s);
    }

    void statement(const std::string& sql) {
        auto res = run_sql(db_, sql);
        if (!res) {
            error(res.error().message());
            std::fflush(out_);
            return;
        }
        if (headers_ && !res->rows.empty()) values_line(res->rows.front().names());
        for (const Row& row : res->rows) {
            std::vector<std::string> cells;
            cells.reserve(row.values.size());
            for (const Value& v : row.values) cells.push_back(display(v));
            values_line(cells);
        }
        std::fflush(out_);
    }

    bool command(const std::string& text) {
        const size_t space = text.find_first_of(" \t");
        const std::string word = text.substr(0, space);
        std::string arg = space == std::string::npos ? std::string() : text.substr(space + 1);
        arg.erase(0, arg.find_first_not_of(" \t"));
        while (!arg.empty() && (arg.back() == ' ' || arg.back() == '\t' || arg.back() == ';')) arg.pop_back();
        if (word == ".quit") return false;
        if (word == ".help") {
            std::fputs(kHelp, out_);
        } else if (word == ".headers") {
            if (arg == "on") headers_ = true;
            else if (arg == "off") headers_ = false;
            else error("usage: .headers on|off");
        } else if (word == ".tables") {
            for (const auto& name : table_names()) line(name);
        } else if (word == ".schema") {
            const auto name = arg.empty() ? std::nullopt : std::optional<std::string_view>(arg);
            auto texts =
                db_.with_locked_state([&](EngineState& state, Pager&) { return schema_statements(state.catalog, name); });
            if (texts.empty() && !arg.empty()) error("no table or view named " + arg);
            for (const auto& t : texts) line(t);
        } else if (word == ".dump" && arg.empty()) {
            error("usage: .dump TABLE");
        } else if (word == ".dump") {
            auto lines = dump_table(db_, arg);
            if (!lines) error(lines.error().message());
            else
                for (const auto& l : *lines) line(l);
        } else {
            error("unknown command " + text + " (.help lists the commands)");
        }
        std::fflush(out_);
        return true;
    }

    std::vector<std::string> table_names() {
        return db_.with_locked_state([](EngineState& state, Pager&) {
            std::vector<std::string> names;
            for (const TableDef& t : state.catalog.table_defs())
                if (!is_system_table(t.name)) names.push_back(t.name);
            for (const ViewDef& v : state.catalog.view_defs()) names.push_back(v.name);
            std::sort(names.begin(), names.end());
            return names;
        });
    }

    Database& db_;
    std::FILE* out_;
    bool headers_;
    bool failed_ = false;
};

}  // namespace

int run_shell(Database& db, LineInput& input, std::FILE* out, ShellOptions options) {
    Shell shell(db, out, options);
    if (options.interactive) {
        std::fprintf(out, "pelmora_sql on %s: statements end with \";\", .help lists the commands\n",
                     options.db_path.c_str());
        std::fflush(out);
    }
    ScriptSplitter splitter;
    bool go_on = true;
    auto run_all = [&](const std::vector<ScriptItem>& items) {
        for (const ScriptItem& item : items)
            if (go_on) go_on = shell.run(item);
    };
    while (go_on) {
        auto text = input.read(splitter.in_statement() ? kContinuation : kPrompt);
        if (!text) {
            // Ctrl-D at the prompt: the next shell prompt starts on a line of its own.
            if (options.interactive) std::fputc('\n', out);
            run_all(splitter.take_rest());
            break;
        }
        splitter.feed(*text);
        splitter.feed("\n");
        run_all(splitter.take_complete());
    }
    std::fflush(out);
    return shell.failed() && !options.interactive ? 1 : 0;
}

}  // namespace pelmora_sql
