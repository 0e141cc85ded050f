// The project file studio_projects.json: where it lives, its exact written form, its
// lenient reading and its atomic replacement. Pure functions apart from the file calls;
// any thread may call them (the store serialises its own saves).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "engine/runtime/local_store/store_records.h"
#include "platform/os_error.h"

namespace halvoren {

inline constexpr std::string_view kProjectFileName = "studio_projects.json";

// USERPROFILE, else HOME (each when set and valid UTF-8), else the temporary folder; then
// ".halvoren" inside it.
[[nodiscard]] std::string project_data_folder();

// The single-line file text: {"projects":[...],"documents":[...],"chunks":[...]}.
[[nodiscard]] std::string render_store_file(const ProjectStoreData& data);

struct StoreFileReading {
    ProjectStoreData data;
    // False when the reader did not take the text whole: not UTF-8 or JSON, not an object,
    // a list missing or not an array, or an element dropped.
    bool whole = true;
};

// Never fails; see the reading rules in the source. Project statistics are recomputed for
// every project that has documents.
[[nodiscard]] StoreFileReading read_store_text(std::string_view text);

// Writes `text` to a new file beside `path` (O_EXCL, random name), flushes it, renames it over
// `path` and flushes the folder. On failure the temporary file is removed and `path` keeps
// its old content.
[[nodiscard]] std::expected<void, platform::OsError> replace_file_atomically(const std::string& path,
                                                                           std::string_view text);

// A reading's number: 0 <= n <= 2^64 truncated toward zero, above the largest double below
// 2^64 the largest value; anything else 0.
[[nodiscard]] uint64_t stored_count(double n);

}  // namespace halvoren
