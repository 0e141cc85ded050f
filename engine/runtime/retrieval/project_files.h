// Collection of a project folder's indexable files, with their text, for a folder sync.
// The walk is bounded (10 levels, 500 files, 10 MiB per file, 256 MiB of text per scan),
// skips tool and dependency folders by name, never follows symbolic links, and reads PDFs
// through the reader the program passes in. It never fails as a whole: folders and files it
// cannot read leave a line in `errors`. Runs on the caller's thread; touches nothing but the
// files it reads and the scan it fills.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/os_error.h"

namespace halvoren::retrieval {

struct ProjectFile {
    std::string filename;     // the entry's own name (UTF-8, U+FFFD for invalid bytes)
    std::string rel_path;     // path below the project folder, '/'-separated, as UTF-8
    std::string source_path;  // full path as the system names it, for reading it again
    std::string text;         // the whole text
};

struct ProjectFileScan {
    std::vector<ProjectFile> files;   // in walk order
    std::vector<std::string> errors;  // "{path}: {reason}" per folder or file that cannot be read
    uint64_t skipped = 0;             // files passed over
    uint64_t text_bytes = 0;          // bytes of text held in `files`
};

// The PDF text reader: a file path in, the file's text or none out.
using PdfTextReader = std::function<std::optional<std::string>(const std::string& path)>;
// The reader of every other file: a path and the size its status gave in, the bytes (at most
// that many) or the error out. Empty: a plain read that follows links.
using FileBytesReader = std::function<std::expected<std::string, platform::OsError>(const std::string& path, uint64_t size)>;

inline constexpr int kMaxProjectDepth = 10;
inline constexpr size_t kMaxProjectFiles = 500;
inline constexpr uint64_t kMaxProjectFileBytes = 10u << 20;
inline constexpr uint64_t kMaxProjectScanTextBytes = uint64_t{256} << 20;

// Walks `directory` (at `depth` below `root`) into `scan`. Callers pass the project folder as
// both root and directory, depth 0 and an empty scan; subfolders recurse with depth + 1.
void collect_project_files(const std::string& root, const std::string& directory, int depth,
                           ProjectFileScan& scan, const PdfTextReader& read_pdf,
                           const FileBytesReader& read_file = {});

}  // namespace halvoren::retrieval
