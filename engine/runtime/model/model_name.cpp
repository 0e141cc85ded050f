/*
 * Cuts a path down to the text after its last slash and before its last dot, with one fixed name
 * as the fallback.
 */
#include "engine/runtime/model/model_name.h"

#include "engine/runtime/tokenizer/utf8_carry.h"

namespace halvoren {

std::string model_path_stem(std::string_view path) {
    // Trailing separators belong to no component; "." and ".." name no file.
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const size_t slash = path.find_last_of('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return {};
    const size_t dot = name.rfind('.');
    const std::string_view stem = (dot == std::string_view::npos || dot == 0) ? name : name.substr(0, dot);
    // utf8_lossy alters a text that holds invalid bytes, so a difference from the input marks the
    // stem as unusable.
    if (utf8_lossy(stem) != stem) return {};
    return std::string(stem);
}

std::string model_name_from_path(std::string_view path) {
    std::string stem = model_path_stem(path);
    return stem.empty() ? std::string("halvoren-model") : stem;
}

}  // namespace halvoren
