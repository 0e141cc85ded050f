/*
 * Turns one path text into the ordered list of files to scan. The text is first tried as an
 * existing file or directory; failing that it is a pattern, and the folder before its first
 * wildcard is walked and each file found is matched by its full path. Matching has two levels,
 * whole segments outside and characters inside a segment. Partition pairs are taken from each path
 * as it is found. Walked results are sorted at the end, so the order does not depend on how the
 * system lists a directory.
 */
#include "pelmora/lakehouse/lake_paths.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "platform/directory.h"
#include "platform/unicode.h"

namespace pelmora {

namespace {

// Empty segments are dropped: "a//b/" gives a and b, and a leading '/' leaves no trace. The views
// point into `text`, which must outlive them.
std::vector<std::string_view> split_segments(std::string_view text) {
    std::vector<std::string_view> out;
    size_t start = 0;
    // The last round sets start to size + 1, which ends the loop.
    while (start <= text.size()) {
        size_t slash = text.find('/', start);
        if (slash == std::string_view::npos) slash = text.size();
        if (slash > start) out.push_back(text.substr(start, slash - start));
        start = slash + 1;
    }
    return out;
}

// Components for ordering: a leading '/' is a root component of its own.
std::vector<std::string_view> path_components(std::string_view path) {
    std::vector<std::string_view> out;
    // Without the root component "/a" and "a" would compare as equal when sorting.
    if (path.starts_with('/')) out.push_back("/");
    for (auto s : split_segments(path)) out.push_back(s);
    return out;
}

// Invalid UTF-8 bytes become U+FFFD, as a path shown as text.
std::string as_text(std::string_view bytes) {
    if (platform::is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    size_t pos = 0;
    while (pos < bytes.size()) platform::append_utf8(out, platform::decode_utf8(bytes, pos));
    return out;
}

// Matches greedily and remembers only the latest '*': si is its place in the pattern, sj the text
// position up to which it has matched. On a mismatch that star takes one more character and
// matching resumes after it. "a*bc" against "abbc" fails at the second b, sets j to 2 and then
// succeeds. Both sides are decoded first so that '?' stands for a character, not a byte.
bool match_segment(std::string_view pattern, std::string_view text) {
    std::u32string p, t;
    for (size_t i = 0; i < pattern.size();) p.push_back(platform::decode_utf8(pattern, i));
    for (size_t i = 0; i < text.size();) t.push_back(platform::decode_utf8(text, i));
    size_t i = 0, j = 0;
    bool star = false;
    size_t si = 0, sj = 0;
    while (j < t.size()) {
        if (i < p.size() && (p[i] == U'?' || p[i] == t[j])) {
            ++i;
            ++j;
        } else if (i < p.size() && p[i] == U'*') {
            star = true;
            si = i;
            sj = j;
            ++i;
        } else if (star) {
            j = ++sj;
            i = si + 1;
        } else {
            return false;
        }
    }
    while (i < p.size() && p[i] == U'*') ++i;
    // The text is used up, so nothing but trailing stars may be left of the pattern.
    return i == p.size();
}

bool match_from(const std::vector<std::string_view>& p, size_t pi, const std::vector<std::string_view>& s, size_t si) {
    for (; pi < p.size(); ++pi) {
        if (p[pi] == "**") {
            for (size_t k = si; k <= s.size(); ++k)
                if (match_from(p, pi + 1, s, k)) return true;
            return false;
        }
        if (si >= s.size()) return false;
        if (!match_segment(p[pi], s[si])) return false;
        ++si;
    }
    // Both sides must end together: "a" does not match "a/b".
    return si == s.size();
}

// The directory stays in front exactly as given, so found paths begin with the same text as the
// walk's start.
std::string join_path(const std::string& dir, const std::string& name) {
    if (dir.empty() || dir.ends_with('/')) return dir + name;
    return dir + "/" + name;
}

DbResult<void> walk(const std::string& dir, std::vector<LakeFile>& into,
                    std::set<std::pair<uint64_t, uint64_t>>& on_path) {
    auto names = platform::list_directory(dir);
    if (!names) return std::unexpected(DbError::io(names.error()));
    for (const auto& name : *names) {
        std::string path = join_path(dir, name);
        auto st = platform::file_status(path);
        if (!st) continue;
        if (st->kind == platform::FileKind::Directory) {
            // Device and inode identify a folder whichever path or link led to it.
            const std::pair<uint64_t, uint64_t> id{st->device, st->inode};
            if (!on_path.insert(id).second) continue;  // a link back to a folder being walked
            auto r = walk(path, into, on_path);
            // Removed once the folder is done, so only folders above the current one are barred. A
            // folder reached through two sibling links is listed under both paths.
            on_path.erase(id);
            if (!r) return r;
        } else if (st->kind == platform::FileKind::Regular) {
            LakeFile f;
            // Must come before the move below, which empties `path`.
            f.partitions = partition_values_from_path(path);
            f.path = std::move(path);
            into.push_back(std::move(f));
        }
    }
    return {};
}

std::string_view strip_quotes(std::string_view s) {
    while (!s.empty() && (s.front() == '\'' || s.front() == '"')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '\'' || s.back() == '"')) s.remove_suffix(1);
    return s;
}

}  // namespace

bool match_glob_segments(const std::vector<std::string_view>& pattern_segments,
                         const std::vector<std::string_view>& path_segments) {
    return match_from(pattern_segments, 0, path_segments, 0);
}

bool lake_glob_match(std::string_view pattern, std::string_view candidate) {
    return match_glob_segments(split_segments(pattern), split_segments(candidate));
}

DbResult<void> walk_lake_dir(const std::string& directory, std::vector<LakeFile>& into) {
    std::set<std::pair<uint64_t, uint64_t>> on_path;
    // The starting folder is entered too, so that a link back to it is recognised. If its status
    // cannot be read, the listing in walk reports the failure.
    if (auto st = platform::file_status(directory); st) on_path.insert({st->device, st->inode});
    return walk(directory, into, on_path);
}

PartitionPairs partition_values_from_path(std::string_view path) {
    PartitionPairs out;
    for (auto component : path_components(path)) {
        const std::string text = as_text(component);
        const size_t eq = text.find('=');
        // The first '=' splits, so "k=a=b" gives k the value "a=b". The file name is a component
        // like the others: "x=1.csv" gives x the value "1.csv".
        if (eq == std::string::npos || eq == 0 || eq + 1 == text.size()) continue;
        const std::string_view key(text.data(), eq);
        const bool key_ok = std::all_of(key.begin(), key.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        });
        if (key_ok) out.emplace_back(std::string(key), text.substr(eq + 1));
    }
    return out;
}

void sort_lake_files(std::vector<LakeFile>& files) {
    // Comparing whole strings would put "a-b" before "a/b", since '-' is a lower byte than '/'.
    // Paths with equal components, such as "a//b" and "a/b", keep the order they came in.
    std::stable_sort(files.begin(), files.end(), [](const LakeFile& a, const LakeFile& b) {
        auto ca = path_components(a.path), cb = path_components(b.path);
        return std::lexicographical_compare(ca.begin(), ca.end(), cb.begin(), cb.end());
    });
}

DbResult<std::vector<LakeFile>> list_lake_files(std::string_view path_or_pattern) {
    // Blanks are trimmed before the quotes go, so blanks inside the quotes stay part of the path.
    const std::string input(strip_quotes(platform::trim_white_space(path_or_pattern)));
    std::vector<LakeFile> files;
    // A text with '*' or '?' is taken as a pattern without checking whether a file has that very
    // name.
    if (input.find_first_of("*?") == std::string::npos) {
        if (auto st = platform::file_status(input); st) {
            if (st->kind == platform::FileKind::Regular) {
                files.push_back(LakeFile{input, partition_values_from_path(input)});
                return files;
            }
            if (st->kind == platform::FileKind::Directory) {
                if (auto r = walk_lake_dir(input, files); !r) return std::unexpected(r.error());
                sort_lake_files(files);
                return files;
            }
        }
    }

    std::string pattern = input;
    // Only the copy is changed; `input` keeps its spelling for the error message.
    std::replace(pattern.begin(), pattern.end(), '\\', '/');
    const size_t wild = std::min(pattern.find_first_of("*?"), pattern.size());
    const size_t slash = pattern.rfind('/', wild == 0 ? 0 : wild - 1);
    const std::string start = (slash != std::string::npos && slash > 0 && slash < wild) ? pattern.substr(0, slash) : ".";

    std::vector<LakeFile> found;
    // A missing start folder leaves `found` empty and so ends in the "No files matched" error, not
    // in an Io error.
    if (platform::file_status(start)) {
        if (auto r = walk_lake_dir(start, found); !r) return std::unexpected(r.error());
    }
    const bool dot_prefixed = pattern.starts_with("./");
    const std::string_view without_dot = dot_prefixed ? std::string_view(pattern).substr(2) : std::string_view{};
    for (auto& f : found) {
        // The cleaned text serves the match alone; the result keeps the path's own bytes, which
        // are needed to open the file.
        std::string candidate = as_text(f.path);
        std::replace(candidate.begin(), candidate.end(), '\\', '/');
        if (lake_glob_match(pattern, candidate) || (dot_prefixed && lake_glob_match(without_dot, candidate)))
            files.push_back(std::move(f));
    }
    if (files.empty())
        return std::unexpected(
            DbError::corrupted(fmt::format("No files matched Data Lake path or pattern '{}'", input)));
    sort_lake_files(files);
    return files;
}

}  // namespace pelmora
