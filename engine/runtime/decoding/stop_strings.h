// Stop strings: how one new piece of generated text is cut when it completes a stop string.
//
// The search covers the whole text so far (`text` followed by `piece`), not only its end,
// but only for matches that end inside the new piece: earlier text was already checked. Of
// all matches the one that starts first wins (ties: the earlier stop string). The result
// text ends before the match. Bytes already handed to the sink stay delivered, so a match
// that began inside earlier text yields an empty piece and shortens the result text below
// what the sink saw. Empty stop strings never match.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace halvoren {

struct StopStringCut {
    bool matched = false;
    // What may still be handed to the sink: the part of `piece` before the match (all of
    // it when nothing matched).
    std::string_view piece;
    // Length of the result text once this step is applied: text + piece without a match,
    // else the byte offset where the match starts.
    size_t text_len = 0;
    // Index into the stop strings of the one that matched.
    size_t stop = 0;
};

// `text` is what was emitted before this step; `piece` is this step's new text. The
// returned view points into `piece`.
[[nodiscard]] StopStringCut cut_at_stop_string(std::string_view text, std::string_view piece,
                                               std::span<const std::string> stops);

// Applies one step to the running text: appends the piece, or cuts the text before a
// match. Returns the cut (its `piece` still points into the caller's piece).
StopStringCut append_with_stop_strings(std::string& text, std::string_view piece, std::span<const std::string> stops);

}  // namespace halvoren
