// The environment children are started with: the parent's, without the secrets.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/process.h"

namespace platform {
namespace {

TEST(ChildEnvironment, SecretsStayWithTheParent) {
    const char* saved = std::getenv("HALVOREN_API_KEY");
    const std::string restore = saved ? saved : "";
    ::setenv("HALVOREN_API_KEY", "parent-secret", 1);
    ::setenv("HALVOREN_API_KEY_NOT_SECRET", "kept", 1);
    auto out = run_process({"sh", "-c", "echo \"${HALVOREN_API_KEY-unset} ${HALVOREN_API_KEY_NOT_SECRET-unset} "
                                        "${HOME:+home}\""});
    if (saved) ::setenv("HALVOREN_API_KEY", restore.c_str(), 1);
    else ::unsetenv("HALVOREN_API_KEY");
    ::unsetenv("HALVOREN_API_KEY_NOT_SECRET");
    ASSERT_TRUE(out.has_value());
    // Only the exact name is dropped; the rest of the environment is passed on.
    EXPECT_EQ(out->stdout_text, "unset kept home\n");
}

}  // namespace
}  // namespace platform
