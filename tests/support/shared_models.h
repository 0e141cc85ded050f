// Locating the real GGUF fixtures in ../shared/models.
// A test that needs one calls HALVOREN_SHARED_MODEL(var, "file.gguf"): it skips when the
// folder is absent, and fails instead when HALVOREN_REQUIRE_SHARED=1 (as CI sets).
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace halvoren::testing {

// The shared folder (HALVOREN_SHARED_DIR from the environment, else beside the checkout).
std::string shared_dir();
// Full path of a file in shared/models when it exists.
std::optional<std::string> shared_model(const std::string& name);
bool shared_required();

}  // namespace halvoren::testing

#define HALVOREN_SHARED_MODEL(var, name)                                                   \
    auto var##_opt = ::halvoren::testing::shared_model(name);                             \
    if (!var##_opt) {                                                                      \
        if (::halvoren::testing::shared_required()) {                                      \
            FAIL() << "shared model " << (name) << " is missing and HALVOREN_REQUIRE_SHARED=1"; \
        }                                                                                  \
        GTEST_SKIP() << "shared model " << (name) << " not found under "                   \
                     << ::halvoren::testing::shared_dir();                                 \
    }                                                                                      \
    const std::string var = *var##_opt
