#include "engine/runtime/decoding/emit_token.h"

#include <algorithm>

namespace halvoren {

size_t stop_prefix_tail(std::string_view text, size_t from, std::span<const std::string> stops) {
    if (from >= text.size()) return 0;
    const std::string_view open = text.substr(from);
    size_t best = 0;
    std::vector<size_t> border;
    for (const std::string& stop : stops) {
        if (stop.size() < 2) continue;  // a one-byte stop has no proper non-empty prefix
        const size_t limit = std::min(open.size(), stop.size() - 1);
        if (limit <= best) continue;
        // Knuth–Morris–Pratt over the last `limit` bytes: the state after the window is the
        // longest prefix of `stop` that ends the text. Linear in the stop's length.
        border.assign(stop.size(), 0);
        for (size_t i = 1, k = 0; i < stop.size(); ++i) {
            while (k > 0 && stop[i] != stop[k]) k = border[k - 1];
            if (stop[i] == stop[k]) ++k;
            border[i] = k;
        }
        size_t state = 0;
        for (const char c : open.substr(open.size() - limit)) {
            while (state > 0 && (state == stop.size() || c != stop[state])) state = border[state - 1];
            if (c == stop[state]) ++state;
        }
        if (state == stop.size()) state = border[state - 1];
        best = std::max(best, state);
    }
    return best;
}

}  // namespace halvoren
