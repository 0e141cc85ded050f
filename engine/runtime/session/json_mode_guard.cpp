#include "engine/runtime/session/json_mode_guard.h"

#include <algorithm>

namespace halvoren {

namespace {

bool is_ws(unsigned char b) { return b == ' ' || b == '\t' || b == '\n' || b == '\r'; }

bool all_ws(std::string_view piece) {
    return std::all_of(piece.begin(), piece.end(), [](char c) { return is_ws(static_cast<unsigned char>(c)); });
}

// Bytes that numbers and the literals true/false/null may be made of.
bool is_value_byte(unsigned char b) {
    switch (b) {
        case '+': case ',': case '-': case '.': case ':': case 'E':
        case 'a': case 'e': case 'f': case 'l': case 'n':
        case 'r': case 's': case 't': case 'u':
            return true;
        default:
            return b >= '0' && b <= '9';
    }
}

// The stack of open brackets as `feed` edits it: the guard's own stack.
struct OwnStack {
    std::string& s;
    void push(char c) { s.push_back(c); }
    [[nodiscard]] bool empty() const { return s.empty(); }
    [[nodiscard]] size_t size() const { return s.size(); }
    char pop() {
        const char c = s.back();
        s.pop_back();
        return c;
    }
};

// The stack as `accepts` sees it without copying the guard: the untouched bottom of the
// guard's stack plus the brackets opened by the piece. `accepts` runs once per vocabulary
// entry per token, so it must not allocate for ordinary pieces.
struct OverlayStack {
    const std::string& base;
    size_t base_len;
    std::string pushed;
    void push(char c) { pushed.push_back(c); }
    [[nodiscard]] bool empty() const { return size() == 0; }
    [[nodiscard]] size_t size() const { return base_len + pushed.size(); }
    char pop() {
        if (!pushed.empty()) {
            const char c = pushed.back();
            pushed.pop_back();
            return c;
        }
        return base[--base_len];
    }
};

struct Flags {
    bool started;
    bool complete;
    bool in_string;
    bool escape;
};

template <class Stack>
bool run(Flags& f, Stack& stack, std::string_view piece) {
    for (char ch : piece) {
        const auto b = static_cast<unsigned char>(ch);
        if (f.complete) {
            if (!is_ws(b)) return false;
        } else if (!f.started) {
            if (is_ws(b)) continue;
            if (b != '{' && b != '[') return false;
            f.started = true;
            stack.push(static_cast<char>(b));
        } else if (f.in_string) {
            if (f.escape) {
                f.escape = false;
            } else if (b == '"') {
                f.in_string = false;
            } else if (b == '\\') {
                f.escape = true;
            } else if (b < 0x20) {
                return false;
            }
        } else if (b == '"') {
            f.in_string = true;
        } else if (b == '{' || b == '[') {
            stack.push(static_cast<char>(b));
        } else if (b == '}' || b == ']') {
            if (stack.empty()) return false;
            const size_t before = stack.size();
            const char opener = stack.pop();  // popped even when it does not match
            if (opener != (b == '}' ? '{' : '[')) return false;
            if (before == 1) f.complete = true;
        } else if (!is_ws(b) && !is_value_byte(b)) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool JsonModeGuard::feed(std::string_view piece) {
    if (piece.empty()) return true;
    if (complete_) return all_ws(piece);
    Flags f{started_, complete_, in_string_, escape_};
    OwnStack stack{stack_};
    const bool ok = run(f, stack, piece);
    started_ = f.started;
    complete_ = f.complete;
    in_string_ = f.in_string;
    escape_ = f.escape;
    return ok;
}

bool JsonModeGuard::accepts(std::string_view piece) const {
    if (complete_) return all_ws(piece);
    if (piece.empty()) return true;
    Flags f{started_, complete_, in_string_, escape_};
    OverlayStack stack{stack_, stack_.size(), {}};
    return run(f, stack, piece);
}

}  // namespace halvoren
