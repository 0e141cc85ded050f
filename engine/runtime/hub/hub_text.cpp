/*
 * Supplies the text and path rules the hub shares. Character-level work is passed to the platform
 * layer, while number parsing, file extensions and path comparison are done here. Paths are
 * compared as lists of components, as text only, without asking the file system.
 */
#include "engine/runtime/hub/hub_text.h"

#include "platform/ascii_text.h"
#include "platform/unicode.h"

namespace halvoren::hub {

std::string ascii_lower(std::string_view s) { return platform::ascii_lower(s); }

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) { return platform::ascii_equals_ignore_case(a, b); }

bool ends_with_ignore_ascii_case(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && equals_ignore_ascii_case(s.substr(s.size() - suffix.size()), suffix);
}

std::string_view trim_white_space(std::string_view s) { return platform::trim_white_space(s); }

bool is_valid_utf8(std::string_view s) { return platform::is_valid_utf8(s); }

std::string to_lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        size_t n = platform::utf8_sequence_length(s, i);
        if (n == 0) {
            // One bad byte gives one U+FFFD, and reading resumes at the very next byte, so valid
            // text after it survives.
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::optional<uint64_t> parse_unsigned_decimal(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, since unsigned overflow would wrap silently. With v at
        // 1844674407370955161 a next digit of 5 is accepted, giving UINT64_MAX, and 6 is refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::optional<std::string> extension_of(std::string_view file_name) {
    size_t dot = file_name.find_last_of('.');
    // ".gguf" has no extension, while "a." has an empty one.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return std::string(file_name.substr(dot + 1));
}

std::string file_stem_of(std::string_view file_name) {
    size_t dot = file_name.find_last_of('.');
    if (dot == std::string_view::npos || dot == 0) return std::string(file_name);
    return std::string(file_name.substr(0, dot));
}

std::vector<std::string> path_components(std::string_view path) {
    std::vector<std::string> parts;
    // The root is its own component, so "/a" and "a" differ. "/a//b/" gives "/", "a", "b", and
    // "./a/./b" gives ".", "a", "b".
    if (!path.empty() && path.front() == '/') parts.emplace_back("/");
    size_t i = 0;
    while (i < path.size()) {
        size_t slash = path.find('/', i);
        std::string_view part = path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
        // A leading "." of a relative path is kept as written; inner ones are dropped.
        if (!part.empty() && !(part == "." && !(parts.empty() && i == 0))) parts.emplace_back(part);
        if (slash == std::string_view::npos) break;
        i = slash + 1;
    }
    return parts;
}

bool same_path_components(std::string_view a, std::string_view b) { return path_components(a) == path_components(b); }

// Whole components are compared, so "/models2/x" is not inside "/models". Since ".." is not
// resolved, containment holds on disk only for canonical paths.
bool path_starts_with(std::string_view path, std::string_view root) {
    auto p = path_components(path);
    auto r = path_components(root);
    if (r.size() > p.size()) return false;
    for (size_t i = 0; i < r.size(); ++i)
        if (p[i] != r[i]) return false;
    return true;
}

}  // namespace halvoren::hub
