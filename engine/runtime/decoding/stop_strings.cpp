#include "engine/runtime/decoding/stop_strings.h"

#include <algorithm>

namespace halvoren {

StopStringCut cut_at_stop_string(std::string_view text, std::string_view piece, std::span<const std::string> stops) {
    StopStringCut cut{false, piece, text.size() + piece.size()};
    if (piece.empty()) return cut;
    size_t best = std::string_view::npos;
    size_t best_stop = 0;
    for (size_t index = 0; index < stops.size(); ++index) {
        const std::string& stop = stops[index];
        if (stop.empty()) continue;
        // Only matches that end past `text` are new: start the search where a match could
        // first reach the piece, with just enough earlier text kept for it.
        const size_t keep = std::min(text.size(), stop.size() - 1);
        const size_t base = text.size() - keep;
        std::string window;
        window.reserve(keep + piece.size());
        window.append(text.substr(base));
        window.append(piece);
        const size_t found = window.find(stop);
        if (found == std::string::npos) continue;
        const size_t at = base + found;
        if (at < best) {  // strictly earlier: ties keep the earlier stop string
            best = at;
            best_stop = index;
        }
    }
    if (best == std::string_view::npos) return cut;
    cut.matched = true;
    cut.stop = best_stop;
    cut.text_len = best;
    cut.piece = best >= text.size() ? piece.substr(0, best - text.size()) : std::string_view{};
    return cut;
}

StopStringCut append_with_stop_strings(std::string& text, std::string_view piece, std::span<const std::string> stops) {
    const StopStringCut cut = cut_at_stop_string(text, piece, stops);
    if (cut.matched) {
        if (cut.text_len <= text.size()) {
            text.resize(cut.text_len);
        } else {
            text.append(cut.piece);
        }
    } else {
        text.append(piece);
    }
    return cut;
}

}  // namespace halvoren
