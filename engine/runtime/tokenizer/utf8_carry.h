// Turns the bytes of successive tokens into whole UTF-8 text. Between calls it holds only
// the bytes of one still-incomplete sequence (at most three); bytes known to be invalid
// become U+FFFD at once. One carry per generation, used by its own thread.
#pragma once

#include <string>
#include <string_view>

namespace halvoren {

class Utf8Carry {
public:
    // The text that is complete after appending `bytes`; may be empty.
    [[nodiscard]] std::string push(std::string_view bytes);

    // Ends the stream: whatever is still held becomes U+FFFD (one per invalid or incomplete
    // sequence) and the carry is empty afterwards.
    [[nodiscard]] std::string flush();

    [[nodiscard]] std::string_view pending() const { return carry_; }

private:
    std::string carry_;
};

// Length of the valid UTF-8 sequence starting at `pos`, or 0 when invalid or incomplete.
// For invalid input `subpart` receives the maximal-subpart length (1 to 3) to replace
// with U+FFFD; `incomplete` is set when only the end of the input cut the sequence.
size_t utf8_sequence_at(std::string_view text, size_t pos, size_t& subpart, bool& incomplete);

// Replaces every invalid or incomplete sequence with U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

}  // namespace halvoren
