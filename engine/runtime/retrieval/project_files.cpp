/*
 * Walks a project folder depth-first and gathers the text of its indexable files into one scan.
 * collect_project_files lists a folder, recurses into subfolders and hands regular files to
 * take_file, which tests name and size before it spends time on reading, then tests the content.
 * The same ProjectFileScan is passed by reference through the whole recursion, so the file and
 * text limits hold for the scan as a whole, not per folder. A refused or unreadable file is
 * recorded and the walk goes on with the next entry.
 */
#include "engine/runtime/retrieval/project_files.h"

#include <array>
#include <cstddef>
#include <span>

#include "engine/runtime/hub/hub_text.h"
#include "engine/runtime/retrieval/text_helpers.h"
#include "platform/directory.h"
#include "platform/file.h"

namespace halvoren::retrieval {
namespace {

// Entries have to be lowercase, because is_skipped_folder lowercases the name first, so "Build" is
// passed over too. The test applies to subfolders; a project folder that is itself called "build"
// is still walked.
constexpr std::array<std::string_view, 19> kSkippedFolders = {
    ".git", ".hg", ".svn", ".vs", ".idea", ".vscode", ".next", ".nuxt", ".venv", "venv",
    "node_modules", "__pycache__", "target", "build", "dist", "out", "vendor", "coverage",
    ".halvoren",
};

constexpr size_t kBinaryProbeBytes = 4096;

bool is_skipped_folder(const std::string& name) {
    const std::string lower = hub::ascii_lower(name);
    for (std::string_view s : kSkippedFolders) {
        if (lower == s) return true;
    }
    return false;
}

std::string join(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// The prefix gets a closing slash so that root "/p/app" does not match "/p/app2/x";
// "/p/app/src/a.md" gives "src/a.md". A path outside the root stays whole. The comparison runs on
// the raw bytes, before invalid ones are replaced.
std::string relative_path(const std::string& root, const std::string& path) {
    std::string rel = path;
    std::string prefix = root;
    if (!prefix.empty() && prefix.back() != '/') prefix.push_back('/');
    if (!prefix.empty() && path.compare(0, prefix.size(), prefix) == 0) rel = path.substr(prefix.size());
    rel = hub::to_lossy_utf8(rel);
    for (char& c : rel) {
        if (c == '\\') c = '/';
    }
    return rel;
}

std::expected<std::string, platform::OsError> read_whole(const std::string& path, uint64_t size) {
    auto file = platform::File::open(path, platform::OpenMode::Read);
    if (!file) return std::unexpected(file.error());
    std::string bytes(static_cast<size_t>(size), '\0');
    auto got = file->read_at(0, std::as_writable_bytes(std::span(bytes.data(), bytes.size())));
    if (!got) return std::unexpected(got.error());
    // The file may have shrunk since its status was taken, so the buffer is cut to the bytes
    // really read. Bytes added beyond `size` are not read.
    bytes.resize(*got);
    return bytes;
}

bool has_non_space(std::string_view text) { return !hub::trim_white_space(text).empty(); }

void take_file(const std::string& root, const std::string& path, const std::string& name, uint64_t size,
               ProjectFileScan& scan, const PdfTextReader& read_pdf, const FileBytesReader& read_file) {
    if (!is_supported_text_file(name)) {
        ++scan.skipped;
        return;
    }
    if (size == 0 || size > kMaxProjectFileBytes) {
        ++scan.skipped;
        return;
    }
    const std::string rel = relative_path(root, path);
    std::string text;
    auto ext = supported_extension_of(name);
    if (ext && hub::ascii_lower(*ext) == "pdf") {
        // Without a PDF reader every PDF counts as skipped, not as an error. PDFs bypass the
        // zero-byte probe below, but their text still has to pass the readability tests.
        std::optional<std::string> pdf = read_pdf ? read_pdf(path) : std::nullopt;
        if (!pdf) {
            ++scan.skipped;
            return;
        }
        text = std::move(*pdf);
    } else {
        auto bytes = read_file ? read_file(path, size) : read_whole(path, size);
        if (!bytes) {
            scan.errors.push_back(rel + ": " + bytes.error().reason());
            return;
        }
        std::string_view probe(bytes->data(), std::min(bytes->size(), kBinaryProbeBytes));
        // A zero byte in the first 4096 bytes marks the file as binary. UTF-16 text with ASCII
        // letters holds such bytes and is skipped as well.
        if (probe.find('\0') != std::string_view::npos) {
            ++scan.skipped;
            return;
        }
        text = hub::to_lossy_utf8(*bytes);
    }
    if (!has_non_space(text) || !is_readable_text(text)) {
        ++scan.skipped;
        return;
    }
    // A scan's texts all stay in memory until the store has taken them.
    if (text.size() > kMaxProjectScanTextBytes - scan.text_bytes) {
        // text_bytes grows only by sizes that passed this test, so the subtraction above cannot
        // wrap. The walk continues, and a later, smaller file may still fit.
        ++scan.skipped;
        scan.errors.push_back(rel + ": scan text limit of 256 MiB reached");
        return;
    }
    scan.text_bytes += text.size();
    scan.files.push_back(ProjectFile{hub::to_lossy_utf8(name), rel, path, std::move(text)});
}

}  // namespace

void collect_project_files(const std::string& root, const std::string& directory, int depth,
                           ProjectFileScan& scan, const PdfTextReader& read_pdf, const FileBytesReader& read_file) {
    // The project folder is depth 0, so folders at depth 10 are still listed and those at 11 are
    // not.
    if (depth > kMaxProjectDepth || scan.files.size() > kMaxProjectFiles - 1) return;
    auto names = platform::list_directory(directory);
    if (!names) {
        scan.errors.push_back(hub::to_lossy_utf8(directory) + ": " + names.error().reason());
        return;
    }
    for (const std::string& name : *names) {
        // Tested again for each entry, since the previous file or subfolder may have filled the
        // scan.
        if (scan.files.size() > kMaxProjectFiles - 1) return;
        const std::string path = join(directory, name);
        auto status = platform::link_status(path);
        if (!status) {
            scan.errors.push_back(relative_path(root, path) + ": " + status.error().reason());
            continue;
        }
        switch (status->kind) {
            case platform::FileKind::Directory:
                if (!is_skipped_folder(name)) collect_project_files(root, path, depth + 1, scan, read_pdf, read_file);
                break;
            case platform::FileKind::Regular:
                take_file(root, path, name, status->size, scan, read_pdf, read_file);
                break;
            case platform::FileKind::Other:
                // Symbolic links (and sockets, devices, pipes) are neither followed nor counted.
                break;
        }
    }
}

}  // namespace halvoren::retrieval
