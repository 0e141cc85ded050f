// Bracket-and-string tracker of JSON mode: follows generated text byte by byte, tells
// whether a token's text may come next, and reports when the outermost object or array
// has closed. It checks bracket balance, string/escape structure and the bytes allowed
// outside strings only, not the full JSON grammar. Used by one generation's thread.
#pragma once

#include <string>
#include <string_view>

namespace halvoren {

class JsonModeGuard {
public:
    // Advances over `piece`; false when it breaks the value. Changes made before the
    // offending byte are kept.
    bool feed(std::string_view piece);

    // Whether `piece` may follow what was fed so far; leaves the guard unchanged.
    [[nodiscard]] bool accepts(std::string_view piece) const;

    [[nodiscard]] bool started() const { return started_; }
    [[nodiscard]] bool complete() const { return complete_; }
    [[nodiscard]] bool in_string() const { return in_string_; }
    [[nodiscard]] size_t depth() const { return stack_.size(); }

private:
    std::string stack_;  // open brackets, '{' or '['
    bool started_ = false;
    bool complete_ = false;
    bool in_string_ = false;
    bool escape_ = false;
};

}  // namespace halvoren
