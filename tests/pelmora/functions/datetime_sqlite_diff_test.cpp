// Differential test of the date and time functions against the sqlite3 program, on
// generated inputs from the subset where both define the same results: ISO texts, Julian
// day numbers, integer Unix seconds, the start-of modifiers, signed amounts of days, hours,
// minutes and seconds, and every STRFTIME conversion, for years 0001 to 9998.
// A second table keeps inputs where the two differ by design, with the reason.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pelmora/functions/function_registry.h"
#include "tests/pelmora/functions/value_builders.h"
#include "tests/support/required_tools.h"
#include "tests/support/temp_dir.h"

namespace pelmora {
namespace {

using namespace pelmora::test;

// Separated by spaces and free of tabs, so the rendered text stays one field in split_tabs. It
// also has no single quote, since it is pasted into an SQL literal.
constexpr const char* kFormat = "%d %f %H %j %m %M %s %S %w %W %Y %%";

// The two forms must describe the same call: sql goes to sqlite3 and args go to our registry. A
// change to one without the other shows up as a false difference.
struct Input {
    std::string sql;          // the argument list as SQL text
    std::vector<Value> args;  // the same arguments as values
};

// A small deterministic generator (splitmix64), independent of the standard library.
struct Rng {
    uint64_t state;
    // Unsigned arithmetic wraps by definition, so a given seed yields the same sequence on each
    // platform.
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Both ends are included, so range(0, 9) has ten outcomes. It needs lo <= hi, and a span of
    // all 64-bit values would make the divisor zero.
    int64_t range(int64_t lo, int64_t hi) { return lo + static_cast<int64_t>(next() % static_cast<uint64_t>(hi - lo + 1)); }
};

// The first argument gets no comma, later ones do. The text is not escaped, so it must not contain
// a single quote.
void add_text(Input& in, const std::string& text) {
    in.sql += (in.sql.empty() ? "'" : ", '") + text + "'";
    in.args.push_back(T(text));
}

std::vector<Input> generate_inputs(size_t count) {
    // The fixed seed makes failures repeatable, and a larger count extends the same list rather
    // than replacing it. Adding or removing a draw changes the inputs that come after it.
    Rng rng{20240615};
    std::vector<Input> inputs;
    // The generator has its own month table and leap rule, so a calendar error in the tested code
    // cannot hide in the inputs.
    static const int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    for (size_t i = 0; i < count; ++i) {
        Input in;
        // Ten equal outcomes share out the forms: six for ISO texts, two for Julian days and two
        // for Unix seconds.
        int64_t kind = rng.range(0, 9);
        if (kind <= 5) {
            // ISO text, year 100..9900 so the modifiers below stay inside 0001..9998.
            int64_t year = rng.range(0, 3) == 0 ? rng.range(1900, 2100) : rng.range(100, 9900);
            int64_t month = rng.range(1, 12);
            bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
            int64_t mdays = kMonthDays[month - 1] + (month == 2 && leap ? 1 : 0);
            int64_t day = rng.range(1, mdays);
            // All four parts are drawn even when the layout chosen below leaves some out.
            int64_t h = rng.range(0, 23), m = rng.range(0, 59), s = rng.range(0, 59), ms = rng.range(0, 999);
            std::string date = fmt::format("{:04}-{:02}-{:02}", year, month, day);
            switch (rng.range(0, 6)) {
                case 0: add_text(in, date); break;
                case 1: add_text(in, fmt::format("{} {:02}:{:02}", date, h, m)); break;
                case 2: add_text(in, fmt::format("{} {:02}:{:02}:{:02}", date, h, m, s)); break;
                case 3: add_text(in, fmt::format("{}T{:02}:{:02}:{:02}.{:03}", date, h, m, s, ms)); break;
                case 4: add_text(in, fmt::format("{}T{:02}:{:02}:{:02}Z", date, h, m, s)); break;
                case 5: add_text(in, fmt::format("{} {:02}:{:02}:{:02}.{:03}+00:00", date, h, m, s, ms)); break;
                // A time alone: both sides must supply the same default date, 2000-01-01.
                default: add_text(in, fmt::format("{:02}:{:02}:{:02}.{:03}", h, m, s, ms)); break;
            }
        } else if (kind <= 7) {
            // A Julian day with a fraction of 1/1024 days: exact in binary and in milliseconds.
            int64_t whole = rng.range(1757585, 5337000);  // about 0100-01-01 .. 9900-01-01
            // One step is 86400000 / 1024 = 84375 ms, a whole number, so neither side has to
            // round.
            int64_t frac = rng.range(0, 1023);
            double jd = static_cast<double>(whole) + static_cast<double>(frac) / 1024.0;
            // Seventeen significant digits are enough to give back exactly the same double when
            // sqlite3 parses the text.
            in.sql = fmt::format("{:.17g}", jd);
            in.args.push_back(R(jd));
        } else {
            // Integer Unix seconds.
            int64_t secs = rng.range(-59011459200, 249196204800);  // about 0100 .. 9866
            in.sql = fmt::format("{}", secs);
            in.args.push_back(I(secs));
            // This must directly follow the number, before other modifiers, or the seconds would
            // be read as a Julian day. The mixed-case form checks that case is ignored.
            add_text(in, rng.range(0, 3) == 0 ? "UnixEpoch" : "unixepoch");
        }
        // At most three modifiers of up to 3650 days each move a date by about 30 years, so year
        // 100 stays above 69 and year 9900 below 9931.
        int64_t modifiers = rng.range(0, 3);
        for (int64_t k = 0; k < modifiers; ++k) {
            switch (rng.range(0, 6)) {
                case 0: add_text(in, "start of day"); break;
                case 1: add_text(in, "start of month"); break;
                case 2: add_text(in, "start of year"); break;
                // The + flag writes a sign for positive amounts and zero as well, for example "+0
                // days".
                case 3: add_text(in, fmt::format("{:+} days", rng.range(-3650, 3650))); break;
                case 4: add_text(in, fmt::format("{:+} hours", rng.range(-87600, 87600))); break;
                case 5: add_text(in, fmt::format("{:+} minutes", rng.range(-1000000, 1000000))); break;
                default: add_text(in, fmt::format("{:+} seconds", rng.range(-100000000, 100000000))); break;
            }
        }
        inputs.push_back(std::move(in));
    }
    return inputs;
}

// One output line per statement, fields separated by tabs, NULL as "NULL".
std::vector<std::string> run_sqlite(const std::vector<std::string>& statements) {
    halvoren::testing::TempDir dir;
    std::string script = dir.file("diff.sql");
    {
        // The inner block closes the stream, which flushes the script to disk before the shell
        // opens it.
        std::ofstream out(script);
        // Without a null marker a NULL would print as an empty field and look like empty text. The
        // marker must match the word that ours() returns.
        out << ".nullvalue NULL\n.separator \"\\t\"\n";
        for (const auto& s : statements) out << s << "\n";
    }
    // Error messages are merged into the output, so a failing statement disturbs the line count or
    // appears in a field instead of vanishing.
    std::string command = "sqlite3 -batch :memory: < '" + script + "' 2>&1";
    std::vector<std::string> lines;
    FILE* pipe = popen(command.c_str(), "r");
    // No lines at all makes the callers' size checks fail, so a command that cannot start is not
    // taken for agreement.
    if (pipe == nullptr) return lines;
    // Output is collected whole before it is split, because a 4096-byte read can end in the middle
    // of a line.
    std::string current;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) current.append(buf, n);
    pclose(pipe);
    std::istringstream stream(current);
    std::string line;
    while (std::getline(stream, line)) lines.push_back(line);
    return lines;
}

// Empty fields are kept, so a line with n tabs gives n + 1 fields: "a", tab, tab, "b" gives "a",
// "" and "b". An empty line gives one empty field.
std::vector<std::string> split_tabs(const std::string& line) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t at = line.find('\t', start);
        out.push_back(line.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return out;
        start = at + 1;
    }
}

// Turns a result into the text sqlite3 would print for it, so both sides can be compared as
// strings. Errors get a prefix and are thus distinct from NULL.
std::string ours(const FunctionRegistry& r, const char* fn, const std::vector<Value>& args) {
    auto got = r.call(fn, args);
    if (!got) return "error: " + got.error().message();
    const Value& v = **got;
    if (v.is_null()) return "NULL";
    if (v.kind() == Value::Kind::Text) return v.as_text();
    // The same format as the printf around julianday in the generated SQL.
    if (v.kind() == Value::Kind::Real) return fmt::format("{:.17g}", v.as_real());
    return v.to_string();
}

TEST(DatetimeSqliteDiff, GeneratedInputsAgree) {
    HALVOREN_REQUIRE_TOOL("sqlite3");
    // HALVOREN_DATETIME_DIFF_COUNT raises the count for long runs (scripts/stress_datetime_sqlite).
    size_t count = 3000;
    if (const char* env = std::getenv("HALVOREN_DATETIME_DIFF_COUNT")) count = std::strtoull(env, nullptr, 10);
    const std::vector<Input> inputs = generate_inputs(count);
    std::vector<std::string> statements;
    for (const Input& in : inputs) {
        // Placeholder {0} repeats one argument list in all six calls, giving one line of six
        // fields per input. printf keeps the full precision of the Julian day.
        statements.push_back(fmt::format(
            "SELECT date({0}), time({0}), datetime({0}), printf('%.17g', julianday({0})), unixepoch({0}), "
            "strftime('{1}', {0});",
            in.sql, kFormat));
    }
    std::vector<std::string> lines = run_sqlite(statements);
    // Line i is matched with input i by position, so a missing or extra line would shift the rest.
    // The first line is shown because it may hold the shell's or sqlite3's message.
    ASSERT_EQ(lines.size(), inputs.size()) << (lines.empty() ? "" : lines.front());

    auto registry = FunctionRegistry::with_builtins();
    size_t failures = 0;
    size_t compared = 0;  // non-NULL results both sides agree on
    // The limit is tested between inputs, so the last one is still reported in full: 19 failures
    // can grow to 25.
    for (size_t i = 0; i < inputs.size() && failures < 20; ++i) {
        const Input& in = inputs[i];
        std::vector<std::string> theirs = split_tabs(lines[i]);
        ASSERT_EQ(theirs.size(), 6u) << lines[i];
        // STRFTIME takes its format before the time value, so it needs its own argument list.
        std::vector<Value> with_format{T(kFormat)};
        with_format.insert(with_format.end(), in.args.begin(), in.args.end());
        // The order must match the SELECT columns and kNames, because the index alone pairs them.
        const std::string mine[6] = {
            ours(*registry, "DATE", in.args),     ours(*registry, "TIME", in.args),
            ours(*registry, "DATETIME", in.args), ours(*registry, "JULIANDAY", in.args),
            ours(*registry, "UNIXEPOCH", in.args), ours(*registry, "STRFTIME", with_format),
        };
        static const char* const kNames[6] = {"date", "time", "datetime", "julianday", "unixepoch", "strftime"};
        for (int f = 0; f < 6; ++f) {
            bool same = mine[f] == theirs[f];
            // Index 3 is julianday. The tolerance of 1e-8 days is 0.864 ms. NULL is left out
            // because std::stod throws on it.
            if (!same && f == 3 && mine[f] != "NULL" && theirs[f] != "NULL") {
                // Julian days are computed from different epochs; allow a few ulps (well under 1 ms).
                same = std::fabs(std::stod(mine[f]) - std::stod(theirs[f])) <= 1e-8;
            }
            if (same && mine[f] != "NULL") ++compared;
            if (!same) {
                ++failures;
                ADD_FAILURE() << kNames[f] << "(" << in.sql << "): ours " << mine[f] << ", sqlite3 " << theirs[f];
            }
        }
    }
    // Every generated input is readable by both: nothing was compared as NULL against NULL.
    EXPECT_EQ(compared, inputs.size() * 6);
}

// Inputs where the two programs differ on purpose. Each row: our function and arguments,
// our result, and why sqlite3's differs.
struct Difference {
    const char* fn;
    // Must mean the same as args, since the two sides are called separately.
    const char* sql_args;
    std::vector<Value> args;
    // Written as ours() returns it, with "NULL" or an "error: " prefix where that applies.
    const char* ours;
    // Printed when our own result stops matching the row.
    const char* reason;
};

const std::vector<Difference>& differences() {
    // Built once and returned by reference, so indexes stay in step between the two passes of the
    // test. Among the edge rows, -1 is a day before Julian day 0, and 253402300800 is the first
    // second after 9999-12-31 23:59:59.
    static const std::vector<Difference> rows = {
        {"DATE", "'2024-01-31', '+1 month'", {T("2024-01-31"), T("+1 month")}, "2024-02-29",
         "month arithmetic clamps to the month's last day; sqlite3 overflows into March"},
        {"DATE", "'2024-02-29', '+1 year'", {T("2024-02-29"), T("+1 year")}, "2025-02-28",
         "year arithmetic clamps February 29; sqlite3 gives March 1"},
        {"DATE", "'2024-05-15', '+1.9 months'", {T("2024-05-15"), T("+1.9 months")}, "2024-06-15",
         "month and year amounts are truncated to whole numbers; sqlite3 adds the fraction"},
        {"DATE", "'2024-02-30'", {T("2024-02-30")}, "NULL",
         "a day past the month's length is unreadable; sqlite3 accepts any day up to 31"},
        {"DATE", "'2024-1-5'", {T("2024-1-5")}, "2024-01-05",
         "date parts may have any number of digits; sqlite3 needs 4-2-2"},
        {"DATE", "'  2024-01-05  '", {T("  2024-01-05  ")}, "2024-01-05",
         "white space around the time value is trimmed; sqlite3 refuses it"},
        {"DATETIME", "'2024-05-15 13:45:10', '  Start Of Month  '",
         {T("2024-05-15 13:45:10"), T("  Start Of Month  ")}, "2024-05-01 00:00:00",
         "modifiers are trimmed; sqlite3 refuses surrounding spaces"},
        {"DATETIME", "'2024-01-15T10:30:00+02:00'", {T("2024-01-15T10:30:00+02:00")}, "NULL",
         "no time zones: only Z and +00:00 are read; sqlite3 applies the offset"},
        {"DATE", "'2024-01-01', 'localtime'", {T("2024-01-01"), T("localtime")},
         "error: SQL syntax error: Unsupported datetime modifier 'localtime'", "UTC only: no localtime modifier"},
        {"DATE", "'2024-01-01', 'weekday 0'", {T("2024-01-01"), T("weekday 0")},
         "error: SQL syntax error: Unsupported datetime modifier 'weekday 0'", "no weekday modifier"},
        {"DATE", "'2024-01-01', 5", {T("2024-01-01"), I(5)},
         "error: SQL syntax error: Unsupported datetime modifier '5'",
         "a bad modifier is an error; sqlite3 answers NULL"},
        {"STRFTIME", "'%f', '2024-01-15 10:30:45.1239'", {T("%f"), T("2024-01-15 10:30:45.1239")}, "45.123",
         "fractions of a second are truncated to milliseconds; sqlite3 rounds"},
        {"STRFTIME", "'%q', '2024-01-01'", {T("%q"), T("2024-01-01")}, "%q",
         "an unknown conversion is copied; sqlite3 answers NULL"},
        {"STRFTIME", "'100%% %', '2024-01-01'", {T("100%% %"), T("2024-01-01")}, "100% %",
         "a trailing percent sign is copied; sqlite3 answers NULL"},
        {"DATE", "'0000-01-01', '-1 day'", {T("0000-01-01"), T("-1 day")}, "-001-12-31",
         "the year is padded to four characters counting the minus sign; sqlite3 pads four digits"},
        {"DATE", "-1", {I(-1)}, "-4713-11-23", "no lower limit at Julian day 0; sqlite3 answers NULL"},
        {"DATETIME", "253402300800, 'unixepoch'", {I(253402300800), T("unixepoch")}, "10000-01-01 00:00:00",
         "no upper limit at the year 9999; sqlite3 answers NULL"},
    };
    return rows;
}

TEST(DatetimeSqliteDiff, DifferencesByDesign) {
    auto registry = FunctionRegistry::with_builtins();
    // Our side is checked before the tool is required, so this half does not depend on sqlite3
    // being installed.
    for (const Difference& d : differences()) EXPECT_EQ(ours(*registry, d.fn, d.args), d.ours) << d.reason;

    HALVOREN_REQUIRE_TOOL("sqlite3");
    std::vector<std::string> statements;
    for (const Difference& d : differences()) {
        std::string fn = d.fn;
        // The cast to unsigned char is needed because std::tolower is undefined for negative char
        // values other than EOF.
        for (char& c : fn) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        statements.push_back(fmt::format("SELECT {}({});", fn, d.sql_args));
    }
    std::vector<std::string> lines = run_sqlite(statements);
    ASSERT_EQ(lines.size(), differences().size());
    for (size_t i = 0; i < lines.size(); ++i) {
        // Agreement is the failure here: if sqlite3 comes to give our result, the row and its
        // reason no longer hold.
        EXPECT_NE(lines[i], differences()[i].ours) << "no longer differs: " << differences()[i].sql_args;
    }
}

}  // namespace
}  // namespace pelmora
