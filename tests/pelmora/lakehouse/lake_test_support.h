// Helpers of the lakehouse tests: files in a private folder, the Debian tools that serve as
// oracles (python3, sqlite3), and the text forms values are compared in.
//
// An oracle that is not installed FAILS the test: a comparison that did not run is no pass.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pelmora/json/json_document.h"
#include "pelmora/lakehouse/lake_table.h"
#include "platform/process.h"
#include "tests/support/required_tools.h"
#include "tests/support/temp_dir.h"

namespace pelmora::test {

using halvoren::testing::TempDir;

inline void write_file(const std::string& path, std::string_view bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(f.good()) << path;
}

inline std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

#define LAKE_REQUIRE_ORACLE(program)                                                                       \
    do {                                                                                                   \
        if (!::halvoren::testing::find_program(program))                                                   \
            FAIL() << "oracle " << (program) << " is not installed (scripts/packages.txt lists it)";       \
    } while (0)

// Standard output of a program that must succeed.
inline std::string run_tool(const std::vector<std::string>& argv) {
    platform::RunOptions o;
    o.max_capture_bytes = 256u << 20;
    auto out = platform::run_process(argv, o);
    EXPECT_TRUE(out) << argv[0] << " did not start";
    if (!out) return {};
    EXPECT_TRUE(out->status.success()) << argv[0] << " failed: " << out->stderr_text;
    return out->stdout_text;
}

// Debian's python3 (its csv and json modules are the oracle), never one found first on PATH.
inline constexpr const char* kPython = "/usr/bin/python3";

// The oracle script beside these tests.
inline std::string oracle_script() { return std::string(HALVOREN_SOURCE_DIR) + "/tests/pelmora/lakehouse/lake_oracle.py"; }

inline json::JsonNode parse_json_or_fail(std::string_view text) {
    auto doc = json::parse_json_document(text);
    EXPECT_TRUE(doc) << (doc ? "" : doc.error().message()) << "\n" << text.substr(0, 400);
    return doc ? std::move(*doc) : json::JsonNode{};
}

inline std::string column_list(const LakeTable& t) {
    std::string s;
    for (const auto& c : *t.columns) s += (s.empty() ? "" : ",") + c;
    return s;
}

// One row as "v1|v2|..." in debug forms, so a kind change shows.
inline std::string row_debug(const std::vector<Value>& row) {
    std::string s;
    for (size_t i = 0; i < row.size(); ++i) {
        if (i) s += '|';
        value_debug(row[i], s);
    }
    return s;
}

}  // namespace pelmora::test
