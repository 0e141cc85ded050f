// Programs a test runs as a peer or an oracle (sqlite3, curl, node, ...).
// HALVOREN_REQUIRE_TOOL("sqlite3") skips the test when the program is not on PATH, and fails
// it instead when HALVOREN_REQUIRE_SHARED=1 (as CI sets): there a missing tool is a broken
// set-up, never a pass.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/shared_models.h"

namespace halvoren::testing {

// Full path of an executable found on PATH.
std::optional<std::string> find_program(const std::string& name);

}  // namespace halvoren::testing

#define HALVOREN_REQUIRE_TOOL(name)                                                              \
    do {                                                                                         \
        if (!::halvoren::testing::find_program(name)) {                                          \
            if (::halvoren::testing::shared_required()) {                                        \
                FAIL() << "program " << (name) << " is missing and HALVOREN_REQUIRE_SHARED=1"; \
            }                                                                                    \
            GTEST_SKIP() << "program " << (name) << " not installed";                           \
        }                                                                                        \
    } while (0)
