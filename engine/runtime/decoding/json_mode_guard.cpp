/*
 * Follows JSON text one byte at a time with a small state machine: a cursor says what is expected
 * next and which string, literal or number is open, and a stack holds the open brackets. feed
 * advances the guard's own state, while accepts_within runs the same step code on a copied cursor
 * and an overlay of the stack, so a trial and the real advance cannot disagree. A caller tries
 * pieces first and then feeds the chosen one. State carries over between pieces, so a token may
 * end inside an escape or a number.
 */
#include "engine/runtime/decoding/json_mode_guard.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/runtime/tokenizer/tokenizer.h"

namespace halvoren {

namespace {

using Expect = JsonModeGuard::Expect;
using Lex = JsonModeGuard::Lex;
using Cursor = JsonModeGuard::Cursor;

constexpr std::string_view kWords[] = {"true", "false", "null"};

// The four whitespace bytes of JSON; std::isspace would let vertical tab and form feed through as
// well.
bool is_ws(unsigned char b) { return b == ' ' || b == '\t' || b == '\n' || b == '\r'; }
bool is_digit(unsigned char b) { return b >= '0' && b <= '9'; }
bool is_hex(unsigned char b) { return is_digit(b) || (b >= 'a' && b <= 'f') || (b >= 'A' && b <= 'F'); }

bool all_ws(std::string_view piece) {
    return std::all_of(piece.begin(), piece.end(), [](char c) { return is_ws(static_cast<unsigned char>(c)); });
}

// The stack of open brackets as `feed` edits it: the guard's own stack.
struct OwnStack {
    std::string& s;
    void push(char c) { s.push_back(c); }
    [[nodiscard]] size_t size() const { return s.size(); }
    [[nodiscard]] char top() const { return s.back(); }
    void pop() { s.pop_back(); }
};

// The stack as `accepts` sees it without copying the guard: the untouched bottom of the
// guard's stack plus the brackets opened by the piece. `accepts` runs once per vocabulary
// entry per token, so it must not allocate for ordinary pieces.
struct OverlayStack {
    const std::string& base;
    size_t base_len;
    // Sits above the base, so it must be emptied before the base shrinks. For a base of {[ and the
    // piece ]}, both pops only lower base_len and the guard's string stays as it was.
    std::string pushed;
    void push(char c) { pushed.push_back(c); }
    [[nodiscard]] size_t size() const { return base_len + pushed.size(); }
    // Needs a non-empty stack: with both parts empty, base_len - 1 would wrap. close_bracket
    // checks the size first.
    [[nodiscard]] char top() const { return pushed.empty() ? base[base_len - 1] : pushed.back(); }
    void pop() {
        if (!pushed.empty()) pushed.pop_back();
        else --base_len;
    }
};

// A number has no closing byte of its own, so these are the states in which the next structural
// byte may end it. After 1. or 1e a digit is still due.
bool number_can_end(Lex lex) {
    return lex == Lex::NumZero || lex == Lex::NumInt || lex == Lex::NumFrac || lex == Lex::NumExpDigits;
}

// One byte inside a number; false when the byte is not part of it.
bool number_byte(Cursor& c, unsigned char b) {
    const bool digit = is_digit(b);
    switch (c.lex) {
        case Lex::NumMinus:
            if (!digit) return false;
            c.lex = b == '0' ? Lex::NumZero : Lex::NumInt;
            return true;
        case Lex::NumZero:
        case Lex::NumInt:
            // A leading zero takes no further digit. In 01 the second byte is refused here, the
            // number ends, and step then rejects the 1 because a comma or bracket is due.
            if (digit && c.lex == Lex::NumInt) return true;
            if (b == '.') c.lex = Lex::NumDot;
            else if (b == 'e' || b == 'E') c.lex = Lex::NumExp;
            else return false;
            return true;
        case Lex::NumDot:
        case Lex::NumFrac:
            if (digit) {
                c.lex = Lex::NumFrac;
                return true;
            }
            if (c.lex == Lex::NumFrac && (b == 'e' || b == 'E')) {
                c.lex = Lex::NumExp;
                return true;
            }
            return false;
        case Lex::NumExp:
            if (b == '+' || b == '-') {
                c.lex = Lex::NumExpSign;
                return true;
            }
            // The sign is optional, so a digit may follow the e directly.
            [[fallthrough]];
        case Lex::NumExpSign:
        case Lex::NumExpDigits:
            if (!digit) return false;
            c.lex = Lex::NumExpDigits;
            return true;
        default:
            return false;
    }
}

template <class Stack>
bool close_bracket(Cursor& c, Stack& stack, unsigned char b) {
    // The size test comes first because top must not be called on an empty stack. A mismatched
    // pair such as [} is refused here.
    if (stack.size() == 0 || stack.top() != (b == '}' ? '{' : '[')) return false;
    stack.pop();
    // Emptying the stack means the top-level object has closed. CommaOrClose therefore implies at
    // least one open bracket, which step relies on when it reads the top after a comma.
    c.expect = stack.size() == 0 ? Expect::Done : Expect::CommaOrClose;
    return true;
}

// The first byte of a value (after ':', ',' in an array, or '[').
template <class Stack>
bool value_start(Cursor& c, Stack& stack, unsigned char b) {
    switch (b) {
        case '"':
            c.lex = Lex::String;
            c.key = false;
            return true;
        case '{':
            stack.push('{');
            c.expect = Expect::KeyOrClose;
            return true;
        case '[':
            stack.push('[');
            c.expect = Expect::ValueOrClose;
            return true;
        case '-':
            c.lex = Lex::NumMinus;
            return true;
        case 't':
        case 'f':
        case 'n':
            c.lex = Lex::Literal;
            c.word = b == 't' ? 0 : (b == 'f' ? 1 : 2);
            // The first letter is already consumed, so matching goes on at index 1 of the word.
            c.aux = 1;
            return true;
        default:
            if (!is_digit(b)) return false;
            c.lex = b == '0' ? Lex::NumZero : Lex::NumInt;
            return true;
    }
}

// Handles a byte in two stages: an open string, literal or number gets it first, and otherwise it
// is read as structure. On false the cursor may already have changed, so a trial must work on a
// copy.
template <class Stack>
bool step(Cursor& c, Stack& stack, unsigned char b) {
    switch (c.lex) {
        case Lex::String:
            if (b == '"') {
                c.lex = Lex::None;
                // A closed key needs its colon; a closed string value ends an element.
                c.expect = c.key ? Expect::Colon : Expect::CommaOrClose;
                c.ws_run = 0;
                return true;
            }
            if (b == '\\') {
                c.lex = Lex::Escape;
            } else if (b < 0x20) {
                // JSON requires control bytes to be escaped inside strings. Bytes from 0x80 up
                // pass, so a multi-byte character may be split between pieces.
                return false;
            } else if (b == ' ') {
                // Spaces in a string count towards the same cap as whitespace between tokens;
                // other string bytes reset the count, so only an unbroken run of 33 is refused.
                return ++c.ws_run <= JsonModeGuard::kMaxWhitespaceRun;
            }
            c.ws_run = 0;
            return true;
        case Lex::Escape:
            if (b == 'u') {
                c.lex = Lex::Unicode;
                c.aux = 0;
                return true;
            }
            if (std::string_view("\"\\/bfnrt").find(static_cast<char>(b)) == std::string_view::npos) return false;
            c.lex = Lex::String;
            return true;
        case Lex::Unicode:
            if (!is_hex(b)) return false;
            if (++c.aux == 4) c.lex = Lex::String;
            return true;
        case Lex::Literal: {
            const std::string_view word = kWords[c.word];
            if (static_cast<char>(b) != word[c.aux]) return false;
            if (++c.aux == word.size()) {
                c.lex = Lex::None;
                c.expect = Expect::CommaOrClose;
            }
            return true;
        }
        case Lex::None:
            break;
        default:  // a number
            // For 12} the brace is not part of the number, NumInt may end, and control leaves the
            // switch so the same brace closes the object. Returning here instead would swallow it.
            if (number_byte(c, b)) return true;
            if (!number_can_end(c.lex)) return false;
            c.lex = Lex::None;
            c.expect = Expect::CommaOrClose;
            break;  // the byte after the number is read as structure
    }

    if (is_ws(b)) return ++c.ws_run <= JsonModeGuard::kMaxWhitespaceRun;
    c.ws_run = 0;
    switch (c.expect) {
        case Expect::Start:
            if (b != '{') return false;
            stack.push('{');
            c.expect = Expect::KeyOrClose;
            return true;
        case Expect::KeyOrClose:
            if (b == '}') return close_bracket(c, stack, b);
            [[fallthrough]];
        case Expect::Key:
            // After a comma the state is Key, not KeyOrClose, so a trailing comma as in {"a":1,}
            // is refused.
            if (b != '"') return false;
            c.lex = Lex::String;
            c.key = true;
            return true;
        case Expect::Colon:
            if (b != ':') return false;
            c.expect = Expect::Value;
            return true;
        case Expect::ValueOrClose:
            if (b == ']') return close_bracket(c, stack, b);
            [[fallthrough]];
        case Expect::Value:
            return value_start(c, stack, b);
        case Expect::CommaOrClose:
            if (b == '}' || b == ']') return close_bracket(c, stack, b);
            if (b != ',') return false;
            // The innermost bracket decides what a comma leads to: a key in an object, a value in
            // an array.
            c.expect = stack.top() == '{' ? Expect::Key : Expect::Value;
            return true;
        case Expect::Done:
            return false;
    }
    return false;
}

template <class Stack>
bool run(Cursor& c, Stack& stack, std::string_view piece) {
    for (char ch : piece) {
        const auto b = static_cast<unsigned char>(ch);
        // Whitespace after the finished object is accepted without counting it, so the cap does
        // not apply there.
        if (c.expect == Expect::Done) {
            if (!is_ws(b)) return false;
            continue;
        }
        if (!step(c, stack, b)) return false;
    }
    return true;
}

// Bytes that close what the cursor is in the middle of, before the brackets: the rest of
// a string, escape, literal or number, then the shortest key and value an object still
// needs ("\"\":0" after a comma, ":0" after a key, "0" where a value is due).
uint64_t open_part_length(const Cursor& c) {
    const uint64_t after_key = 2;  // ":0"
    switch (c.lex) {
        // The closing quote, plus :0 when the string is a key. For {"a this gives 3, and the open
        // brace brings closing_length to 4, matching ":0} byte for byte.
        case Lex::String: return 1 + (c.key ? after_key : 0);
        case Lex::Escape: return 2 + (c.key ? after_key : 0);
        case Lex::Unicode: return (4u - c.aux) + 1 + (c.key ? after_key : 0);
        case Lex::Literal: return kWords[c.word].size() - c.aux;
        case Lex::NumMinus:
        case Lex::NumDot:
        case Lex::NumExp:
        // One digit makes any of these a complete number.
        case Lex::NumExpSign: return 1;
        case Lex::NumZero:
        case Lex::NumInt:
        case Lex::NumFrac:
        case Lex::NumExpDigits: return 0;
        case Lex::None: break;
    }
    switch (c.expect) {
        case Expect::Start: return 2;  // "{}"
        case Expect::Key: return 4;
        case Expect::Colon: return after_key;
        case Expect::Value: return 1;
        // The remaining states may close at once, so only their brackets count. After {"a":[1, the
        // state is Value instead: 1 byte here plus 2 brackets, as in 0]}.
        default: return 0;
    }
}

}  // namespace

bool JsonModeGuard::in_string() const {
    return cursor_.lex == Lex::String || cursor_.lex == Lex::Escape || cursor_.lex == Lex::Unicode;
}

bool JsonModeGuard::feed(std::string_view piece) {
    if (piece.empty()) return true;
    // run would skip whitespace here too; this path leaves cursor and stack untouched.
    if (complete()) return all_ws(piece);
    OwnStack stack{stack_};
    return run(cursor_, stack, piece);
}

bool JsonModeGuard::accepts(std::string_view piece) const { return accepts_within(piece, UINT64_MAX); }

bool JsonModeGuard::accepts_within(std::string_view piece, uint64_t budget) const {
    // A finished object needs no more bytes, so the budget plays no part.
    if (complete()) return all_ws(piece);
    if (piece.empty()) return closing_length() <= budget;
    Cursor c = cursor_;
    // Only the cursor is copied; the overlay refers to stack_, which must outlive it and stay
    // unchanged during the run.
    OverlayStack stack{stack_, stack_.size(), {}};
    if (!run(c, stack, piece)) return false;
    // UINT64_MAX means no limit and skips the sum. Otherwise the length is measured after the
    // piece, so an opening bracket raises it by one and a closing one lowers it.
    return budget == UINT64_MAX || open_part_length(c) + stack.size() <= budget;
}

uint64_t JsonModeGuard::closing_length() const { return complete() ? 0 : open_part_length(cursor_) + stack_.size(); }

bool vocabulary_opens_json_object(const Tokenizer& tokenizer, size_t count) {
    count = std::min(count, tokenizer.vocab_size());
    for (size_t id = 0; id < count; ++id) {
        const auto token = static_cast<uint32_t>(id);
        if (tokenizer.is_stop_token(token)) continue;
        const std::string_view bytes = tokenizer.decode_token(token, true);
        JsonModeGuard fresh;
        // Each token meets a fresh guard, as the first piece of an answer would. started rules out
        // whitespace-only tokens, which feed accepts without opening the object.
        if (!bytes.empty() && fresh.feed(bytes) && fresh.started()) return true;
    }
    return false;
}

std::string json_mode_unsupported_message(std::string_view model) {
    return fmt::format("JSON mode is not supported by model `{}`: no token of its vocabulary can begin a JSON object",
                       model);
}

}  // namespace halvoren
