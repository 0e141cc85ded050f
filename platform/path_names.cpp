/*
 * Splits and joins path texts by looking only at slashes, so ".." and symbolic links are not
 * resolved.
 */
#include "platform/path_names.h"

namespace platform {

std::string join_path(std::string_view base, std::string_view name) {
    if (!name.empty() && name.front() == '/') return std::string(name);
    if (base.empty()) return std::string(name);
    std::string out(base);
    // "a" and "b" give "a/b", while "/" and "b" give "/b" without a double slash.
    if (out.back() != '/') out += '/';
    out += name;
    return out;
}

std::string file_name_of(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    size_t slash = path.find_last_of('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // "a/b/" has already lost its slash and gives "b"; "a/.." gives "", as ".." names no entry of
    // its own.
    if (last == ".." || last == "." || last == "/") return {};
    return std::string(last);
}

std::optional<std::string> parent_path(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // "a/b/" gives "a" and "/b" gives "/", but the root and an empty path have no parent.
    if (path.empty() || path == "/") return std::nullopt;
    size_t slash = path.find_last_of('/');
    if (slash == std::string_view::npos) return std::string();  // relative name: the empty parent
    if (slash == 0) return std::string("/");
    return std::string(path.substr(0, slash));
}

}  // namespace platform
