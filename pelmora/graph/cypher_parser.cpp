// parse_cypher: the text as tokens, then one pass over them that takes the whole text or
// refuses it.
//
// Map: tokens, literals and maps, CREATE, MATCH pattern, WHERE, RETURN and LIMIT, dispatch.
//
// Keywords are words compared ASCII case-insensitively; a backquoted word is never one.
// Every token keeps its byte range, so messages quote the text as written.
#include <charconv>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "pelmora/graph/cypher_query.h"
#include "pelmora/json/json_writer.h"
#include "platform/unicode.h"

namespace pelmora {

namespace {
namespace cypher_text {

// Turns the text of one statement into a CypherQuery, holding either the CREATE of one node or
// edge or the MATCH of one pattern with its WHERE, RETURN and LIMIT. parse_cypher checks and trims
// the text, tokenize cuts it up completely, and a Parser then serves as the shared cursor which
// the clause functions advance as they read. Comparisons from MATCH maps and from WHERE end up in
// one list of conditions, while CREATE maps are written out as JSON text. The first error ends the
// parse and travels back through the DbResult of each caller, so cursor and partial output need no
// repair after a failure.
constexpr size_t npos = std::string_view::npos;
// Deepest nesting of parentheses in a WHERE clause or of lists and maps in a CREATE.
constexpr size_t kMaxCypherNesting = 64;

// Shared by the WHERE groups and the CREATE values. Both are read by recursion, so this limit also
// bounds how deep the call stack can grow on a long run of opening brackets.
DbError too_deep() {
    return DbError::sql_syntax(fmt::format("Cypher nesting deeper than {} is not supported", kMaxCypherNesting));
}

std::string_view trim(std::string_view s) { return platform::trim_white_space(s); }

// Changes the 26 ASCII capitals and nothing else, independent of locale, so bytes of multi-byte
// characters pass through unaltered and the length of a text stays the same.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_ci(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

DbError syntax(std::string text) { return DbError::sql_syntax(std::move(text)); }

// An empty text is no number, which also makes a lone "+" fail in parse_count once its sign is
// removed.
bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// ---- tokens ----

enum class Kind { Word, Quoted, Number, String, Punct, End };

// One lexical piece of the query. The list from tokenize ends with one token of kind End, which is
// also the default kind here.
struct Token {
    Kind kind = Kind::End;
    std::string text;  // a word or punctuation as written; a string's or backquoted word's content
    // Half-open byte range in the tokenized text. For quoted kinds it includes the quotes that
    // `text` leaves out, so 'ab' has a range of 4 bytes and a text of 2.
    size_t begin = 0, end = 0;
};

// Beyond ASCII, whatever is not white space may start or continue a word, so accented or non-Latin
// names need no backquotes. Digits are refused only as the first character, where they begin a
// number instead.
bool word_char(char32_t c, bool first) {
    if (c == '_') return true;
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (!first && c >= '0' && c <= '9');
    return !platform::is_white_space(c);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A quoted text from `at` (its opening quote); the position after the closing quote.
DbResult<size_t> read_string(std::string_view text, size_t at, std::string& out) {
    // The opening quote decides the closing one, so "it's" needs no escape. Comparing single bytes
    // is enough here: in UTF-8 the byte of a quote or a backslash does not occur inside a longer
    // character.
    const char quote = text[at];
    for (size_t i = at + 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == quote) return i + 1;
        if (c != '\\') {
            out += c;
            continue;
        }
        // Steps onto the character after the backslash. A backslash that ends the text leaves
        // nothing to escape, and the loop then ends in the unclosed-text error.
        if (++i == text.size()) break;
        switch (text[i]) {
            case '\\': out += '\\'; break;
            case '\'': out += '\''; break;
            case '"': out += '"'; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            default:
                return std::unexpected(syntax(fmt::format("Escape '\\{}' in a Cypher text is not supported", text[i])));
        }
    }
    return std::unexpected(syntax(fmt::format("Unclosed quoted text in Cypher query: '{}'", text.substr(at))));
}

// Walks the text once, each round skipping one white space character or adding one token. The text
// must already be valid UTF-8, because characters are decoded as they come. Strings are tried
// before punctuation, so a bracket or keyword inside quotes is never seen as syntax by the parser.
DbResult<std::vector<Token>> tokenize(std::string_view text) {
    std::vector<Token> out;
    size_t i = 0;
    while (i < text.size()) {
        size_t next = i;
        const char32_t cp = platform::decode_utf8(text, next);
        if (platform::is_white_space(cp)) {
            i = next;
            continue;
        }
        Token t;
        t.begin = i;
        const char c = text[i];
        if (c == '\'' || c == '"') {
            t.kind = Kind::String;
            auto end = read_string(text, i, t.text);
            if (!end) return std::unexpected(end.error());
            i = *end;
        } else if (c == '`') {
            const size_t close = text.find('`', i + 1);
            // Backquoted names have no escapes: the next backquote closes the name. An empty pair
            // is refused as well, so a Quoted token has at least one byte of text.
            if (close == npos || close == i + 1)
                return std::unexpected(syntax(fmt::format("Unclosed quoted name in Cypher query: '{}'", text.substr(i))));
            t.kind = Kind::Quoted;
            t.text = std::string(text.substr(i + 1, close - i - 1));
            i = close + 1;
        } else if (is_digit(c) || (c == '.' && i + 1 < text.size() && is_digit(text[i + 1]))) {
            t.kind = Kind::Number;
            while (i < text.size() && is_digit(text[i])) ++i;
            // "1..3" is a range, not a fraction.
            if (i + 1 < text.size() && text[i] == '.' && is_digit(text[i + 1])) {
                ++i;
                while (i < text.size() && is_digit(text[i])) ++i;
            }
            // The exponent is taken only if a digit follows, after an optional sign. For "1e5" the
            // index moves past the 5; for "1e" it stays behind the 1, and the run-on check below
            // then refuses the whole "1e".
            if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
                size_t k = i + 1;
                if (k < text.size() && (text[k] == '+' || text[k] == '-')) ++k;
                if (k < text.size() && is_digit(text[k])) {
                    while (k < text.size() && is_digit(text[k])) ++k;
                    i = k;
                }
            }
            // A number runs into no word: 0x10 and 12abc are no numbers here.
            size_t after = i;
            // Looks ahead over word characters without moving `i`, so the message can quote the
            // whole run: "12abc" stops at `i` = 2 and `after` = 5 and is refused as written.
            // Without this it would split into the number 12 and a word abc.
            while (after < text.size()) {
                size_t k = after;
                if (!word_char(platform::decode_utf8(text, k), false)) break;
                after = k;
            }
            if (after > i)
                return std::unexpected(syntax(fmt::format("Invalid number in Cypher query: '{}'",
                                                          text.substr(t.begin, after - t.begin))));
            t.text = std::string(text.substr(t.begin, i - t.begin));
        } else if (word_char(cp, true)) {
            t.kind = Kind::Word;
            i = next;
            while (i < text.size()) {
                size_t k = i;
                if (!word_char(platform::decode_utf8(text, k), false)) break;
                i = k;
            }
            t.text = std::string(text.substr(t.begin, i - t.begin));
        } else {
            // Arrows are left out of the pairs on purpose of meaning: "<-" in a.x<-5 is a
            // comparison with minus five, while between nodes it is an arrow. It stays two tokens,
            // and the pattern code checks that they touch.
            static constexpr std::string_view kPairs[] = {"..", "<=", ">=", "!=", "<>"};
            static constexpr std::string_view kSingles = "()[]{}:,.*=<>-+;";
            t.kind = Kind::Punct;
            for (std::string_view p : kPairs)
                if (text.substr(i, 2) == p) t.text = std::string(p);
            // Reached with an empty text only when no pair matched, so "<=" does not fall apart
            // into "<" and "=". A lone "!" is in neither table and is refused.
            if (t.text.empty() && kSingles.find(c) != npos) t.text = std::string(1, c);
            if (t.text.empty()) {
                return std::unexpected(syntax(fmt::format("Character '{}' is not supported in a Cypher query",
                                                          text.substr(i, next - i))));
            }
            i += t.text.size();
        }
        t.end = i;
        out.push_back(std::move(t));
    }
    // The End token sits at the length of the text with an empty range. It gives peek something to
    // return past the last real token, and lets messages cut an empty rest from there.
    Token end;
    end.begin = end.end = text.size();
    out.push_back(std::move(end));
    return out;
}

// Words that begin a clause or an expression the subset does not have.
constexpr std::string_view kUnsupportedWords[] = {
    "DISTINCT", "ORDER", "SKIP", "NOT",    "OR",     "XOR",      "OPTIONAL", "WITH", "UNWIND", "UNION",
    "MERGE",    "DELETE", "DETACH", "SET", "REMOVE", "CALL",     "IS",       "IN",   "STARTS", "ENDS",
    "CONTAINS", "EXISTS", "CASE",  "YIELD", "FOREACH", "LOAD",   "USING",
};

// Cursor over the token list. The reading functions look with peek, punct and keyword, which leave
// the position alone, and move on with take and the eat_ pair, which advance only on a match.
class Parser {
public:
    // `text` is kept as a view, so it must outlive the parser, and it must be the same text the
    // tokens were cut from, since their byte ranges index into it.
    Parser(std::string_view text, std::vector<Token> tokens) : text_(text), tokens_(std::move(tokens)) {}

    // Looking past the end yields the End token again, so callers may test several tokens ahead
    // without a bounds check. This relies on the list never being empty.
    const Token& peek(size_t ahead = 0) const { return tokens_[std::min(at_ + ahead, tokens_.size() - 1)]; }
    // The reference stays valid after later calls because the list is not changed once built. At
    // the End token the position stays put, so extra calls do no harm.
    const Token& take() {
        const Token& t = peek();
        if (at_ + 1 < tokens_.size()) ++at_;
        return t;
    }
    bool at_end() const { return peek().kind == Kind::End; }
    bool punct(std::string_view p, size_t ahead = 0) const {
        return peek(ahead).kind == Kind::Punct && peek(ahead).text == p;
    }
    // Compares kind as well as text: a name such as `match` in backquotes is of kind Quoted and
    // therefore stays usable where the bare word would read as a keyword.
    bool keyword(std::string_view w, size_t ahead = 0) const {
        return peek(ahead).kind == Kind::Word && ascii_ci(peek(ahead).text, w);
    }
    bool eat_punct(std::string_view p) {
        if (!punct(p)) return false;
        take();
        return true;
    }
    bool eat_keyword(std::string_view w) {
        if (!keyword(w)) return false;
        take();
        return true;
    }
    // An arrow's '<' '-' or '-' '>' is written with nothing between its two tokens.
    bool adjacent(size_t ahead) const { return peek(ahead).end == peek(ahead + 1).begin; }
    // True when no white space separates the current token from the one before it. This is how the
    // "->" of an arrow is told from "- >".
    bool adjacent_to_previous() const { return at_ > 0 && tokens_[at_ - 1].end == peek().begin; }
    // The current token for a message: its text, or nothing at the end.
    std::string_view current_text() const { return peek().kind == Kind::End ? std::string_view() : peek().text; }

    // The text as written from token `from` up to (not including) the current token.
    std::string_view written_since(size_t from) const {
        // Cuts from the original text rather than joining token texts, so quotes and spacing
        // inside the piece survive in the message. If nothing was taken since `from`, the result
        // is empty.
        const size_t b = tokens_[from].begin;
        const size_t e = at_ > from ? tokens_[at_ - 1].end : b;
        return text_.substr(b, e - b);
    }
    std::string_view rest() const { return trim(text_.substr(peek().begin)); }
    size_t position() const { return at_; }

    // The refusal for the current token where `wanted` was expected: a word the subset
    // does not have is named as such.
    DbError unexpected(std::string_view wanted) const {
        const Token& t = peek();
        if (t.kind == Kind::Word) {
            // Checked before the general messages, so that "RETURN a.x ORDER BY a.x" is answered
            // with the name of the feature and not merely with what was expected. Only bare words
            // count, since a quoted one is of another kind.
            for (std::string_view w : kUnsupportedWords) {
                if (!ascii_ci(t.text, w)) continue;
                if (ascii_ci(w, "ORDER")) return syntax("Cypher ORDER BY is not supported");
                if (ascii_ci(w, "NOT")) return syntax("NOT is not supported in a Cypher WHERE clause");
                return syntax(fmt::format("Cypher {} is not supported", std::string(w)));
            }
        }
        if (t.kind == Kind::End) return syntax(fmt::format("Cypher query ends where {} was expected", wanted));
        return syntax(fmt::format("Expected {} in Cypher query, found '{}'", wanted, rest()));
    }

    // Accepts a bare or backquoted word, keywords included, because position alone decides that a
    // name is due: in (:Match) the word is a label. `what` is used only for the refusal.
    DbResult<std::string> name(std::string_view what) {
        if (peek().kind != Kind::Word && peek().kind != Kind::Quoted) return std::unexpected(unexpected(what));
        return take().text;
    }

private:
    std::string_view text_;
    std::vector<Token> tokens_;
    size_t at_ = 0;
};

// ---- literals and maps ----

// A number token, signed: Integer when written without fraction or exponent and within
// i64, else Real (beyond the double range, the infinity or zero it tends to).
Value number_value(const Token& t, bool negative) {
    // The sign is joined before conversion because the smallest integer has no positive
    // counterpart: -9223372036854775808 fits i64, whereas 9223372036854775808 does not and becomes
    // a Real.
    const std::string digits = (negative ? "-" : "") + t.text;
    const bool integral = t.text.find_first_of(".eE") == npos;
    if (integral) {
        int64_t v = 0;
        auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        if (r.ec == std::errc() && r.ptr == digits.data() + digits.size()) return Value::integer(v);
    }
    double d = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), d);
    // std::from_chars leaves `d` unset when the value is out of range, so the limit is filled in
    // by hand. The sign of the exponent picks it: 1e400 gives infinity, 1e-400 gives zero, and the
    // minus sign is applied afterwards.
    if (r.ec == std::errc::result_out_of_range) {
        const size_t e = t.text.find_first_of("eE");
        const bool tiny = e != npos && e + 1 < t.text.size() && t.text[e + 1] == '-';
        d = tiny ? 0.0 : HUGE_VAL;
        if (negative) d = -d;
    }
    return Value::real(d);
}

// A number or a quoted text, as a WHERE or MATCH map value; none for anything else.
std::optional<Value> scalar_literal(Parser& p) {
    if (p.peek().kind == Kind::String) return Value::text(p.take().text);
    // Sign and digits are separate tokens, so both are checked before either is taken. When there
    // is no literal, nothing has been consumed and the caller's message can quote from the
    // offending token, sign included.
    const bool signed_number = (p.punct("-") || p.punct("+")) && p.peek(1).kind == Kind::Number;
    if (p.peek().kind != Kind::Number && !signed_number) return std::nullopt;
    const bool negative = p.punct("-");
    // Drops a plus as well as a minus. The plus has no further effect, and std::from_chars would
    // not accept it.
    if (signed_number) p.take();
    return number_value(p.take(), negative);
}

DbResult<std::string> map_key(Parser& p) {
    if (p.peek().kind == Kind::String) return p.take().text;
    return p.name("a property name");
}

// A MATCH map: each member an equality condition at `place`.
DbResult<void> match_map(Parser& p, CypherPlace place, std::vector<CypherCondition>& out) {
    // The caller has already seen the opening brace, so it is taken without a check. The same
    // holds in json_map.
    p.take();  // '{'
    std::set<std::string> seen;
    while (!p.punct("}")) {
        auto key = map_key(p);
        if (!key) return std::unexpected(key.error());
        if (!p.eat_punct(":")) return std::unexpected(p.unexpected("':' after a property name"));
        auto value = scalar_literal(p);
        if (!value) {
            return std::unexpected(syntax(fmt::format(
                "Cypher MATCH property values must be numbers or quoted texts, found '{}'", p.rest())));
        }
        // Keys are compared exactly, so {a: 1, A: 2} holds two properties while {a: 1, a: 2} is
        // refused.
        if (!seen.insert(*key).second)
            return std::unexpected(syntax(fmt::format("Cypher map names property '{}' twice", *key)));
        // The variable stays empty and `place` says which part of the pattern is meant. That lets
        // a map constrain a node or relationship that has no variable at all: (:City {zip: 5})
        // becomes zip = 5 at the source.
        out.push_back(CypherCondition{"", *key, "=", std::move(*value), place});
        if (!p.eat_punct(",")) break;
    }
    if (!p.eat_punct("}")) return std::unexpected(p.unexpected("'}' closing the property map"));
    return {};
}

// Declared ahead because maps contain values and values contain maps, so the two functions call
// each other.
DbResult<void> json_value(Parser& p, json::JsonWriter& w, size_t depth);

// Writes into `w` while reading, so a failure leaves unfinished JSON behind; create_properties
// then returns the error and drops its buffer.
DbResult<void> json_map(Parser& p, json::JsonWriter& w, size_t depth) {
    if (depth > kMaxCypherNesting) return std::unexpected(too_deep());
    p.take();  // '{'
    w.begin_object();
    std::set<std::string> seen;
    while (!p.punct("}")) {
        auto key = map_key(p);
        if (!key) return std::unexpected(key.error());
        if (!seen.insert(*key).second)
            return std::unexpected(syntax(fmt::format("Cypher map names property '{}' twice", *key)));
        if (!p.eat_punct(":")) return std::unexpected(p.unexpected("':' after a property name"));
        w.key(*key);
        // Each level inside counts one more: in {a: {b: 1}} the outer map is at depth 0, the value
        // of a at 1 and the value of b at 2. A value at depth 65 is refused.
        if (auto v = json_value(p, w, depth + 1); !v) return v;
        if (!p.eat_punct(",")) break;
    }
    if (!p.eat_punct("}")) return std::unexpected(p.unexpected("'}' closing the property map"));
    w.end_object();
    return {};
}

// A CREATE value as JSON: numbers, texts, true, false, null, lists and maps.
DbResult<void> json_value(Parser& p, json::JsonWriter& w, size_t depth) {
    // Checked here too, since lists recurse through this function without passing json_map.
    if (depth > kMaxCypherNesting) return std::unexpected(too_deep());
    if (p.punct("{")) return json_map(p, w, depth);
    if (p.eat_punct("[")) {
        w.begin_array();
        while (!p.punct("]")) {
            if (auto v = json_value(p, w, depth + 1); !v) return v;
            if (!p.eat_punct(",")) break;
        }
        if (!p.eat_punct("]")) return std::unexpected(p.unexpected("']' closing the list"));
        w.end_array();
        return {};
    }
    // The three words are tried before the literals and in any letter case. In backquotes they are
    // not keywords, so they fall through to the refusal below.
    if (p.eat_keyword("true")) w.boolean(true);
    else if (p.eat_keyword("false")) w.boolean(false);
    else if (p.eat_keyword("null")) w.null();
    else if (auto v = scalar_literal(p)) {
        // Integers and reals are written by separate calls, so 5 does not pass through a double. A
        // value such as 1e400 has become infinity by now, and JSON has no way to write that.
        if (v->kind() == Value::Kind::Text) w.string(v->as_text());
        else if (v->kind() == Value::Kind::Integer) w.i64(v->as_integer());
        else if (!std::isfinite(v->as_real()))
            return std::unexpected(syntax("Cypher property values must be finite numbers"));
        else w.f64(v->as_real());
    } else {
        return std::unexpected(syntax(fmt::format(
            "Cypher property values must be numbers, quoted texts, true, false, null, lists or maps, found '{}'",
            p.rest())));
    }
    return {};
}

DbResult<std::string> create_properties(Parser& p) {
    std::string out;
    // With no map written the properties are an empty JSON object, so later readers find an object
    // in either case.
    if (!p.punct("{")) return std::string("{}");
    json::JsonWriter w(out);
    if (auto m = json_map(p, w, 0); !m) return std::unexpected(m.error());
    return out;
}

// Space, ':', quotes, controls 9 to 13 and every other Unicode white space are skipped
// before the weight's digits; its digits end at a space, ',', '}' or white space.
bool weight_lead(char32_t c) { return c == ':' || c == '\'' || c == '"' || platform::is_white_space(c); }
bool weight_end(char32_t c) { return c == ',' || c == '}' || platform::is_white_space(c); }

// The edge weight: the number after the first key holding "weight" in any case.
float weight_of(std::string_view properties) {
    // Lowering changes no lengths, so an offset found in this copy is valid in `properties` as
    // well.
    std::string lower;
    for (char c : properties) lower += ascii_lower(c);
    const size_t at = lower.find("weight");
    if (at == npos) return 1.0f;
    size_t pos = at + 6;
    while (pos < properties.size()) {
        size_t next = pos;
        if (!weight_lead(platform::decode_utf8(properties, next))) break;
        pos = next;
    }
    size_t end = pos;
    while (end < properties.size()) {
        size_t next = end;
        if (weight_end(platform::decode_utf8(properties, next))) break;
        end = next;
    }
    const std::string_view digits = properties.substr(pos, end - pos);
    float v = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // The whole run must be one number that fits a float; otherwise the weight falls back to 1, as
    // it does for {"weight":null}.
    if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return 1.0f;
    return v;
}

// ---- CREATE ----

// "(id)" of a CREATE edge: the text naming an end node.
DbResult<std::string> edge_end(Parser& p) {
    if (!p.eat_punct("(")) return std::unexpected(p.unexpected("'(' opening a node"));
    std::string end;
    if (p.punct("+") && p.peek(1).kind == Kind::Number) end = p.take().text;
    if (p.peek().kind == Kind::Number || (end.empty() && (p.peek().kind == Kind::Word || p.peek().kind == Kind::Quoted)))
        end += p.take().text;
    if (!p.eat_punct(")")) return std::unexpected(p.unexpected("')' after the node id of a CREATE edge"));
    return end;
}

DbResult<CypherQuery> parse_create(Parser& p) {
    // An edge: (id)-[:TYPE {map}]->(id), or written the other way round with "<-".
    const bool is_edge = [&] {
        // Looks ahead to the first closing parenthesis and at the token behind it, without taking
        // anything: "-" or "<" there means an edge. Tokens are searched, not characters, so a ")"
        // inside a quoted property value does not end the search.
        size_t k = 0;
        while (p.peek(k).kind != Kind::End && !p.punct(")", k)) ++k;
        return p.punct(")", k) && (p.punct("-", k + 1) || p.punct("<", k + 1));
    }();
    CypherCreate create;
    if (!is_edge) {
        if (!p.eat_punct("(")) return std::unexpected(syntax("Malformed CREATE node pattern"));
        CypherCreateNode node;
        if (p.peek().kind == Kind::Word || p.peek().kind == Kind::Quoted) node.variable = p.take().text;
        // The label used when none is written, as in CREATE ({name: 'x'}).
        node.label = "Entity";
        if (p.eat_punct(":")) {
            auto label = p.name("a label");
            if (!label) return std::unexpected(label.error());
            node.label = *label;
            // Caught here for a message of its own; otherwise the second colon would only be
            // reported as a missing ")".
            if (p.punct(":")) return std::unexpected(syntax("Cypher nodes with more than one label are not supported"));
        }
        auto props = create_properties(p);
        if (!props) return std::unexpected(props.error());
        node.properties = std::move(*props);
        if (!p.eat_punct(")")) return std::unexpected(p.unexpected("')' closing the node"));
        create.nodes.push_back(std::move(node));
    } else {
        CypherCreateEdge edge;
        auto first = edge_end(p);
        if (!first) return std::unexpected(first.error());
        const bool incoming = p.punct("<");
        if (incoming && !(p.adjacent(0) && p.punct("-", 1))) return std::unexpected(p.unexpected("'<-'"));
        if (incoming) p.take();
        // Needs no test: `is_edge` saw a "-" or "<" after the first node, and in the "<" case the
        // check above made sure that a "-" follows.
        p.take();  // '-'
        // Defaults for an edge written without brackets or without a type, as in (1)-->(2).
        edge.rel_type = "RELATED";
        edge.properties = "{}";
        if (p.eat_punct("[")) {
            if (p.peek().kind == Kind::Word || p.peek().kind == Kind::Quoted) p.take();  // a variable, unused
            if (p.eat_punct(":")) {
                auto type = p.name("a relationship type");
                if (!type) return std::unexpected(type.error());
                edge.rel_type = *type;
            }
            auto props = create_properties(p);
            if (!props) return std::unexpected(props.error());
            edge.properties = std::move(*props);
            edge.weight = weight_of(edge.properties);
            if (!p.eat_punct("]")) return std::unexpected(p.unexpected("']' closing the relationship"));
            if (!p.eat_punct("-")) return std::unexpected(p.unexpected("'-' after the relationship"));
        } else if (!p.eat_punct("-")) {
            return std::unexpected(p.unexpected("'[' or '-' in the relationship"));
        }
        // The ">" is taken only if it touches the dash before it. With a gap it is left in place,
        // and edge_end then refuses it where "(" was due.
        const bool outgoing = p.punct(">") && p.adjacent_to_previous() && p.eat_punct(">");
        if (incoming && outgoing)
            return std::unexpected(syntax("Cypher relationships with arrows at both ends are not supported"));
        auto second = edge_end(p);
        if (!second) return std::unexpected(second.error());
        // Source and target follow the arrow, not the order of writing: (2)<-[:KNOWS]-(1) gives
        // source "1" and target "2". With no arrow at either end the first node written is the
        // source.
        edge.source = incoming ? *second : *first;
        edge.target = incoming ? *first : *second;
        create.edges.push_back(std::move(edge));
    }
    if (p.punct(",")) return std::unexpected(syntax("Cypher CREATE of more than one pattern is not supported"));
    // Leftover tokens are an error, so a clause after the pattern, such as a RETURN, is refused
    // and not silently ignored.
    if (!p.at_end()) return std::unexpected(p.unexpected("the end of the CREATE statement"));
    return CypherQuery(std::move(create));
}

// ---- MATCH: pattern ----

DbResult<CypherNodePattern> match_node(Parser& p, CypherPlace place, std::vector<CypherCondition>& conditions) {
    if (!p.eat_punct("(")) return std::unexpected(p.unexpected("'(' opening a node pattern"));
    CypherNodePattern node;
    if (p.peek().kind == Kind::Word || p.peek().kind == Kind::Quoted) node.variable = p.take().text;
    if (p.eat_punct(":")) {
        auto label = p.name("a label");
        if (!label) return std::unexpected(label.error());
        node.label = *label;
        if (p.punct(":")) return std::unexpected(syntax("Cypher nodes with more than one label are not supported"));
    }
    if (p.punct("{")) {
        if (auto m = match_map(p, place, conditions); !m) return std::unexpected(m.error());
    }
    if (!p.eat_punct(")")) return std::unexpected(p.unexpected("')' closing the node pattern"));
    return node;
}

std::optional<uint64_t> hop_bound(Parser& p) {
    if (p.peek().kind != Kind::Number) return std::nullopt;
    return parse_count(p.peek().text);
}

// "*", "*n", "*n..", "*..m", "*n..m" after the '*'.
DbResult<void> hop_range(Parser& p, CypherRelPattern& rel) {
    // Reads as minimum and maximum: "*" is 1 to the maximum, "*3" is 3 to 3, "*2.." is 2 to the
    // maximum, "*..4" is 1 to 4. The tokenizer keeps the ".." apart from the digits, which is what
    // makes "*2..4" readable here.
    rel.variable_length = true;
    const size_t from = p.position();
    // Answers whether a bound was written. If not, `out` keeps its preset value, which is how an
    // omitted end gets its default. A number such as 1.5 is an error and not an omission.
    auto bound = [&](uint64_t& out) -> DbResult<bool> {
        if (p.peek().kind != Kind::Number) return false;
        const auto n = hop_bound(p);
        if (!n) return std::unexpected(syntax(fmt::format("Cypher hop bound must be a count: '{}'", p.current_text())));
        out = *n;
        p.take();
        return true;
    };
    rel.min_hops = 1;
    rel.max_hops = kMaxCypherHops;
    uint64_t low = 1;
    auto got_low = bound(low);
    if (!got_low) return std::unexpected(got_low.error());
    if (p.eat_punct("..")) {
        rel.min_hops = low;
        auto got_high = bound(rel.max_hops);
        if (!got_high) return std::unexpected(got_high.error());
    } else if (*got_low) {
        rel.min_hops = rel.max_hops = low;
    }
    // "{" is let through although it cannot follow a range, so that match_relationship can refuse
    // it with its more precise message about property maps.
    if (!p.punct("]") && !p.punct("{"))
        return std::unexpected(syntax(fmt::format("Cypher hop bound must be a count: '{}'", p.current_text())));
    // Both ends are checked because "*n.." with a large n leaves the maximum at the limit, and
    // only the minimum exceeds it.
    if (rel.max_hops > kMaxCypherHops || rel.min_hops > kMaxCypherHops) {
        return std::unexpected(syntax(fmt::format("Variable-length pattern allows at most {} hops, got '{}'",
                                                  kMaxCypherHops, std::string(p.written_since(from)))));
    }
    return {};
}

DbResult<CypherRelPattern> match_relationship(Parser& p, std::vector<CypherCondition>& conditions) {
    CypherRelPattern rel;
    const bool incoming = p.punct("<") && p.adjacent(0) && p.punct("-", 1);
    if (incoming) p.take();
    // Takes the dash unchecked: the caller must have asked relationship_follows first.
    p.take();  // '-'
    if (p.eat_punct("[")) {
        if (p.peek().kind == Kind::Word || p.peek().kind == Kind::Quoted) rel.variable = p.take().text;
        if (p.eat_punct(":")) {
            auto type = p.name("a relationship type");
            if (!type) return std::unexpected(type.error());
            rel.rel_type = *type;
        }
        if (p.eat_punct("*")) {
            if (auto h = hop_range(p, rel); !h) return std::unexpected(h.error());
        }
        if (p.punct("{")) {
            if (rel.variable_length)
                return std::unexpected(syntax("Property maps on variable-length Cypher relationships are not supported"));
            if (auto m = match_map(p, CypherPlace::Relationship, conditions); !m) return std::unexpected(m.error());
        }
        if (!p.eat_punct("]")) return std::unexpected(p.unexpected("']' closing the relationship pattern"));
    }
    if (!p.eat_punct("-")) return std::unexpected(p.unexpected("'-' in the relationship pattern"));
    const bool outgoing = p.punct(">") && p.adjacent_to_previous() && p.eat_punct(">");
    if (incoming && outgoing)
        return std::unexpected(syntax("Cypher relationships with arrows at both ends are not supported"));
    // With no arrowhead the pattern matches in both directions. Both heads together were refused
    // just above, so the order of these tests does not matter.
    rel.direction = incoming ? TraverseDirection::Incoming
                    : outgoing ? TraverseDirection::Outgoing
                               : TraverseDirection::Both;
    return rel;
}

// Tells an arrow from a stray "<": the dash must follow it directly. match_relationship repeats
// the same test to learn the direction.
bool relationship_follows(const Parser& p) { return p.punct("-") || (p.punct("<") && p.punct("-", 1) && p.adjacent(0)); }

DbResult<void> match_pattern(Parser& p, CypherMatch& m) {
    // Conditions are appended in the order of writing: source map, relationship map, target map,
    // and later those of WHERE.
    auto source = match_node(p, CypherPlace::Source, m.conditions);
    if (!source) return std::unexpected(source.error());
    m.source = std::move(*source);
    if (relationship_follows(p)) {
        auto rel = match_relationship(p, m.conditions);
        if (!rel) return std::unexpected(rel.error());
        auto target = match_node(p, CypherPlace::Target, m.conditions);
        if (!target) return std::unexpected(target.error());
        m.relationship = std::move(*rel);
        m.target = std::move(*target);
        // Only one relationship fits into the result, so a chain such as (a)-->(b)-->(c) is
        // refused here instead of being cut short.
        if (relationship_follows(p))
            return std::unexpected(syntax("Cypher patterns of more than one relationship are not supported"));
    }
    if (p.punct(",")) return std::unexpected(syntax("Cypher MATCH of more than one pattern is not supported"));
    return {};
}

// ---- WHERE ----

class WhereReader {
public:
    WhereReader(Parser& p, CypherMatch& m, size_t clause_start) : p_(p), m_(m), clause_start_(clause_start) {}

    // term (AND term)*; a parenthesised group holds ANDs only, so all of it is one list.
    DbResult<void> conjunction() {
        for (;;) {
            if (auto t = term(); !t) return t;
            if (p_.keyword("OR") || p_.keyword("XOR")) {
                while (!p_.at_end() && !p_.keyword("RETURN")) p_.take();
                // A flat list of conditions that must all hold cannot express alternatives. The
                // tokens up to RETURN were taken first so that the message can quote the clause
                // from its start.
                return std::unexpected(syntax(fmt::format("{} is not supported in a Cypher WHERE clause: '{}'",
                                                          "OR", std::string(p_.written_since(clause_start_)))));
            }
            if (!p_.eat_keyword("AND")) return {};
        }
    }

private:
    DbResult<void> term() {
        if (p_.eat_punct("(")) {
            // Counts open groups, not groups in total: it drops again after each one closes, so
            // (..) AND (..) stays at 1. The 65th parenthesis open at once is refused.
            if (++depth_ > kMaxCypherNesting) return std::unexpected(too_deep());
            if (auto c = conjunction(); !c) return c;
            --depth_;
            if (!p_.eat_punct(")")) return std::unexpected(p_.unexpected("')' closing the condition"));
            return {};
        }
        // Must come before the name test, since NOT is a word and would otherwise be taken for a
        // variable.
        if (p_.keyword("NOT")) return std::unexpected(p_.unexpected("a condition"));
        const size_t from = p_.position();
        // Consumes the rest of the condition for the sake of the message. Moving the cursor is
        // harmless, because every caller returns the error at once.
        auto refuse = [&] {
            // The piece up to the next AND or RETURN, as written.
            while (!p_.at_end() && !p_.keyword("AND") && !p_.keyword("RETURN")) p_.take();
            return std::unexpected(syntax(fmt::format(
                "Cypher WHERE condition must compare variable.property with a value: '{}'", p_.written_since(from))));
        };
        if (p_.peek().kind != Kind::Word && p_.peek().kind != Kind::Quoted) return refuse();
        // Catches an empty condition, as in WHERE AND a.x = 1, where the keyword would otherwise
        // be read as a variable.
        if (p_.keyword("AND") || p_.keyword("RETURN")) return refuse();
        std::string variable = p_.take().text;
        if (!p_.eat_punct(".")) return refuse();
        if (p_.peek().kind != Kind::Word && p_.peek().kind != Kind::Quoted) return refuse();
        std::string property = p_.take().text;
        static constexpr std::string_view kOperators[] = {"!=", "<>", "<=", ">=", "=", "<", ">"};
        std::string op;
        // Each operator is one whole token by now, so "<" does not match the start of "<=". Both
        // spellings of inequality are stored as "!=", so a condition carries one of six operators.
        for (std::string_view o : kOperators)
            if (p_.punct(o)) op = o == "<>" ? "!=" : std::string(o);
        if (op.empty()) {
            if (p_.keyword("IS") || p_.keyword("IN") || p_.keyword("STARTS") || p_.keyword("ENDS") ||
                p_.keyword("CONTAINS"))
                return std::unexpected(p_.unexpected("a comparison"));
            return refuse();
        }
        p_.take();
        // The right side must be a literal. Comparing with another property, as in a.x = b.y,
        // finds none and is refused.
        auto value = scalar_literal(p_);
        if (!value) return refuse();
        // Marked Named because the variable, not a fixed place in the pattern, says what is
        // tested. Whether the pattern has such a variable is not checked here.
        m_.conditions.push_back(CypherCondition{std::move(variable), std::move(property), std::move(op),
                                                std::move(*value), CypherPlace::Named});
        return {};
    }

    Parser& p_;
    CypherMatch& m_;
    size_t clause_start_;
    size_t depth_ = 0;
};

// ---- RETURN and LIMIT ----

DbResult<void> return_items(Parser& p, CypherMatch& m) {
    if (p.keyword("DISTINCT")) return std::unexpected(syntax("Cypher RETURN DISTINCT is not supported"));
    if (p.punct("*")) return std::unexpected(syntax("Cypher RETURN * is not supported"));
    for (;;) {
        const size_t from = p.position();
        CypherReturnItem item;
        auto refuse = [&] {
            while (!p.at_end() && !p.punct(",") && !p.keyword("AS") && !p.keyword("LIMIT")) p.take();
            return std::unexpected(syntax(fmt::format(
                "Cypher RETURN items must be variable.property or count(*): '{}'", p.written_since(from))));
        };
        // Looks at four tokens before taking any, so count can still serve as a variable: count.x
        // goes to the branch below. The word is kept as written, so COUNT(*) remains the
        // expression.
        if (p.keyword("count") && p.punct("(", 1) && p.punct("*", 2) && p.punct(")", 3)) {
            item.expression = p.take().text + "(*)";
            p.take(), p.take(), p.take();
        } else if (p.peek().kind == Kind::Word || p.peek().kind == Kind::Quoted) {
            // Catches a missing item, as after the comma in RETURN a.x, LIMIT 5, before the
            // keyword can pass for a variable.
            if (p.keyword("LIMIT") || p.keyword("AS")) return refuse();
            const std::string variable = p.take().text;
            if (!p.eat_punct(".")) return refuse();
            if (p.peek().kind != Kind::Word && p.peek().kind != Kind::Quoted) return refuse();
            const std::string property = p.take().text;
            // Refuses deeper access such as a.b.c or a.b[0]. Without this the item would end after
            // a.b, and the rest would be reported as misplaced text.
            if (p.punct(".") || p.punct("(") || p.punct("[")) return refuse();
            // Built from token contents, so spaces around the dot and any backquotes are gone: a .
            // b becomes a.b.
            item.expression = variable + "." + property;
        } else {
            return refuse();
        }
        if (p.eat_keyword("AS")) {
            auto alias = p.name("a name after AS");
            if (!alias) return std::unexpected(alias.error());
            item.alias = std::move(*alias);
        }
        m.return_items.push_back(std::move(item));
        if (!p.eat_punct(",")) return {};
    }
}

DbResult<void> limit_clause(Parser& p, CypherMatch& m) {
    const size_t from = p.position();
    const bool negative = p.punct("-");
    if (negative || p.punct("+")) p.take();
    const Token& t = p.peek();
    // Parsed before it is taken, so a bad count such as 5.5 is still the current token when the
    // message quotes the rest. Zero is accepted.
    const auto n = t.kind == Kind::Number ? parse_count(t.text) : std::nullopt;
    if (n) p.take();
    // A minus gets its own message only when a proper count follows; "-x" is reported as not being
    // a count.
    if (negative && n) {
        return std::unexpected(
            syntax(fmt::format("Cypher LIMIT must not be negative: '{}'", std::string(p.written_since(from)))));
    }
    if (!n) return std::unexpected(syntax(fmt::format("Cypher LIMIT must be a count: '{}'", p.rest())));
    m.limit = *n;
    return {};
}

// Clauses are read in fixed order: pattern, optional WHERE, RETURN, optional LIMIT. The extra
// tests between them only give misplaced or empty clauses a clearer message than the general
// refusal at the end.
DbResult<CypherQuery> parse_match(Parser& p) {
    CypherMatch m;
    if (auto r = match_pattern(p, m); !r) return std::unexpected(r.error());
    if (p.eat_keyword("WHERE")) {
        if (p.keyword("RETURN")) return std::unexpected(syntax("Cypher clause is empty"));
        // The position passed here is the first token after WHERE, from which the reader quotes
        // the clause in errors.
        WhereReader where(p, m, p.position());
        if (auto r = where.conjunction(); !r) return std::unexpected(r.error());
    }
    if (p.keyword("LIMIT")) return std::unexpected(syntax("Cypher LIMIT clause must come after RETURN"));
    if (!p.eat_keyword("RETURN")) {
        if (p.at_end()) return std::unexpected(syntax("openCypher MATCH query requires a RETURN clause"));
        return std::unexpected(p.unexpected("RETURN"));
    }
    if (p.keyword("LIMIT") || p.at_end()) return std::unexpected(syntax("Cypher clause is empty"));
    if (auto r = return_items(p, m); !r) return std::unexpected(r.error());
    if (p.eat_keyword("LIMIT")) {
        if (auto r = limit_clause(p, m); !r) return std::unexpected(r.error());
    }
    if (p.keyword("WHERE")) return std::unexpected(syntax("Cypher WHERE clause must come before RETURN"));
    if (!p.at_end()) return std::unexpected(p.unexpected("the end of the MATCH query"));
    return CypherQuery(std::move(m));
}

// The word must end where the text goes on with a non-word character: "MATCH(n)" passes, "MATCHED"
// does not. A text equal to the word also passes.
bool starts_with_word(std::string_view text, std::string_view word) {
    if (text.size() < word.size() || !ascii_ci(text.substr(0, word.size()), word)) return false;
    if (text.size() == word.size()) return true;
    size_t k = word.size();
    return !word_char(platform::decode_utf8(text, k), false);
}

}  // namespace cypher_text
}  // namespace

// Strict count for hop bounds and LIMIT: one optional plus, then digits only. "+5" gives 5, while
// "", "+", "-1", "1.5" and a value above 18446744073709551615 give none.
std::optional<uint64_t> parse_count(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (!cypher_text::all_digits(s)) return std::nullopt;
    uint64_t v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

DbResult<CypherQuery> parse_cypher(std::string_view text) {
    using namespace cypher_text;
    // Checked first because everything after it decodes characters and cuts the text by byte
    // offsets.
    if (!platform::is_valid_utf8(text)) return std::unexpected(syntax("Cypher text is not valid UTF-8"));
    std::string_view trimmed = trim(text);
    // A statement terminator is not part of the last clause.
    while (trimmed.ends_with(';')) trimmed = trim(trimmed.substr(0, trimmed.size() - 1));
    // Decided on the text before tokenizing, so another kind of statement is reported as
    // unsupported, even if it also contains characters the tokenizer would refuse.
    const bool create = starts_with_word(trimmed, "CREATE");
    if (!create && !starts_with_word(trimmed, "MATCH")) {
        return std::unexpected(
            syntax(fmt::format("Unsupported Cypher query: Expected MATCH or CREATE, got '{}'", trimmed)));
    }
    auto tokens = tokenize(trimmed);
    if (!tokens) return std::unexpected(tokens.error());
    Parser p(trimmed, std::move(*tokens));
    // The test above proved that the text starts with the keyword as a whole word, so the first
    // token is that word and can be skipped unchecked.
    p.take();  // the keyword
    return create ? parse_create(p) : parse_match(p);
}

}  // namespace pelmora
