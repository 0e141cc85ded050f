// The project file studio_projects.json: where it lives, its exact written form, its
// lenient reading and its atomic replacement. Pure functions apart from the file calls;
// any thread may call them (the store serialises its own saves).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "engine/runtime/local_store/store_files.h"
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

// Writes `text` to a new file beside `path` ("{path}.tmp-{pid}-{random}", O_EXCL), flushes it,
// renames it over `path` and flushes the folder, so a power cut after a success keeps the new
// text. On a failure before the rename the temporary file is removed and `path` keeps its old
// content; a failed folder flush after it is reported too (the file is whole, maybe not yet
// durable).
[[nodiscard]] std::expected<void, platform::OsError> replace_file_atomically(StoreFiles& files, const std::string& path,
                                                                           std::string_view text);

// Removes the temporary files that saves over `path` left behind when their process died:
// "{name}.tmp-{pid}-{hex}" of a process that no longer runs, and "{name}.tmp-{hex}" of older
// builds. Those of a running process (this one included) may still be renamed into place
// and stay. The number removed.
size_t remove_stale_temp_files(StoreFiles& files, const std::string& path);

// A reading's number: 0 <= n <= 2^64 truncated toward zero, above the largest double below
// 2^64 the largest value; anything else 0.
[[nodiscard]] uint64_t stored_count(double n);

}  // namespace halvoren
