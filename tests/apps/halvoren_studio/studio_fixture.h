// A private home, models folder and browser opener for each studio test: the studio writes
// under ~/.halvoren, and a link leaving the page must reach the stand-in opener, never a
// real browser.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

namespace halvoren::testing {

class StudioFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Addresses the stand-in xdg-open was given, one a line.
    [[nodiscard]] std::vector<std::string> opened() const;

    TempDir home;
    TempDir bin;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    void set_env(const char* name, const std::optional<std::string>& value);
};

}  // namespace halvoren::testing
