// Whether a standard stream is an interactive terminal, for progress output that only a
// person watching should see.
#pragma once

namespace platform {

// isatty on file descriptor 2.
[[nodiscard]] bool standard_error_is_terminal();

}  // namespace platform
