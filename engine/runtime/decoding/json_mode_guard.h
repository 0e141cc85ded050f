// The grammar guard of JSON mode: follows generated text byte by byte through the JSON
// grammar (one top-level object; strings with their escapes, numbers, the three literals,
// commas and colons where they belong), tells whether a token's text may come next, and
// reports when the object has closed. Two more rules keep a model from filling its budget
// with nothing: a run of whitespace (outside strings, or of spaces inside one) is capped,
// and `closing_length` tells how many bytes the shortest way to a complete object still
// needs, so a decode loop can refuse pieces that would leave too few tokens to close it.
// Used by one generation's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace halvoren {

class Tokenizer;

class JsonModeGuard {
public:
    // The longest run of whitespace bytes accepted in one place.
    static constexpr uint32_t kMaxWhitespaceRun = 32;

    // Advances over `piece`; false when it breaks the value. Changes made before the
    // offending byte are kept.
    bool feed(std::string_view piece);

    // Whether `piece` may follow what was fed so far; leaves the guard unchanged.
    [[nodiscard]] bool accepts(std::string_view piece) const;
    // accepts, and after the piece the object can still be closed in `budget` bytes.
    [[nodiscard]] bool accepts_within(std::string_view piece, uint64_t budget) const;

    // Bytes the shortest completion of the text so far needs (0 once complete).
    [[nodiscard]] uint64_t closing_length() const;

    [[nodiscard]] bool started() const { return cursor_.expect != Expect::Start; }
    [[nodiscard]] bool complete() const { return cursor_.expect == Expect::Done; }
    [[nodiscard]] bool in_string() const;
    [[nodiscard]] size_t depth() const { return stack_.size(); }

    enum class Expect : uint8_t { Start, KeyOrClose, Key, Colon, Value, ValueOrClose, CommaOrClose, Done };
    // What the byte under way belongs to (None: between tokens).
    enum class Lex : uint8_t {
        None, String, Escape, Unicode, Literal,
        NumMinus, NumZero, NumInt, NumDot, NumFrac, NumExp, NumExpSign, NumExpDigits
    };
    struct Cursor {
        Expect expect = Expect::Start;
        Lex lex = Lex::None;
        bool key = false;     // the open string is an object key
        uint8_t word = 0;     // the literal under way: 0 true, 1 false, 2 null
        uint8_t aux = 0;      // bytes of the literal, or hex digits of \u, seen so far
        uint32_t ws_run = 0;  // whitespace bytes in a row
    };

private:
    std::string stack_;  // open brackets, '{' or '['
    Cursor cursor_;
};

// Whether one of the first `count` tokens (stop tokens and tokens without text left out)
// can begin the object: on a vocabulary without one no answer could parse, so JSON mode is
// refused before generating rather than left to produce unmasked text.
[[nodiscard]] bool vocabulary_opens_json_object(const Tokenizer& tokenizer, size_t count);

// "JSON mode is not supported by model `{model}`: no token of its vocabulary can begin a JSON object"
[[nodiscard]] std::string json_mode_unsupported_message(std::string_view model);

// The end of an answer whose guard found no token that may come next.
inline constexpr std::string_view kJsonModeStuckMessage =
    "JSON mode: no token of the model's vocabulary can continue the JSON object";

}  // namespace halvoren
