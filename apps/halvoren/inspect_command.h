// The `inspect` command: a five-line summary of a GGUF model (one file or a split set)
// from its header, metadata and tensor table, then every metadata key with its value (long
// strings and arrays shortened), the tensor table with each tensor's type, shape, file
// offset and size, and each layer's byte range in the file. Reads no tensor data, starts no
// thread.
#pragma once

#include <expected>
#include <ostream>
#include <string>

#include "engine/core/gguf_error.h"

namespace halvoren {

// The report, every line ended by a line feed, or the reader's error.
[[nodiscard]] std::expected<std::string, GgufError> render_inspect_report(const std::string& model_path);

// Prints the report to `out` (status 0) or "error: ..." to `err` (status 1).
[[nodiscard]] int run_inspect(const std::string& model_path, std::ostream& out, std::ostream& err);

}  // namespace halvoren
