// Data Lake paths: one text naming a file, a directory or a glob pattern becomes the
// ordered list of files a scan reads, each with the key=value partition pairs of its path.
//
// Patterns use '/' (a '\' is read as '/'); '*' and '?' match inside one path segment, a
// segment "**" matches any number of whole segments. Letter case matters. The list is
// sorted by path, component by component, each by its bytes.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pelmora/error/db_error.h"

namespace pelmora {

using PartitionPairs = std::vector<std::pair<std::string, std::string>>;

struct LakeFile {
    std::string path;
    PartitionPairs partitions;
};

// The input is trimmed and loses every quote character at both ends. An existing file is
// returned as it stands; a directory gives every regular file below it (maybe none);
// anything else is a pattern, which must match at least one file: Corrupted "No files
// matched Data Lake path or pattern '{}'". Listing failures are Io errors.
[[nodiscard]] DbResult<std::vector<LakeFile>> list_lake_files(std::string_view path_or_pattern);

[[nodiscard]] bool lake_glob_match(std::string_view pattern, std::string_view candidate);
[[nodiscard]] bool match_glob_segments(const std::vector<std::string_view>& pattern_segments,
                                       const std::vector<std::string_view>& path_segments);

// Appends every regular file below `directory` (links followed; a directory already on the
// walk's own path is not entered twice, so link cycles end). Entries whose status cannot be
// read are skipped; a directory that cannot be listed ends the walk with Io.
[[nodiscard]] DbResult<void> walk_lake_dir(const std::string& directory, std::vector<LakeFile>& into);

// The key=value pairs of the path's components, in order: the key non-empty and made of
// ASCII letters, digits and '_', the value non-empty.
[[nodiscard]] PartitionPairs partition_values_from_path(std::string_view path);

// Sorts by path, component by component (so a/b comes before a-b).
void sort_lake_files(std::vector<LakeFile>& files);

}  // namespace pelmora
