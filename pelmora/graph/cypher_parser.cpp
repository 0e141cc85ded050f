// parse_cypher: cuts a Cypher text at keywords and punctuation found in a fixed order.
//
// Map: text helpers (trimming, ASCII case-insensitive search, number syntaxes), CREATE,
// MATCH clauses, pattern, WHERE, RETURN, dispatch.
//
// Keyword positions come from the text as written, never from a case-mapped copy, so a
// cut never lands inside a character; the text is checked to be UTF-8 first.
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "pelmora/graph/cypher_query.h"
#include "platform/unicode.h"

namespace pelmora {

namespace {

constexpr size_t npos = std::string_view::npos;

std::string_view trim(std::string_view s) { return platform::trim_white_space(s); }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// First position at or after `from` where `word` occurs, ASCII letters compared without
// regard to case and every other byte exactly.
size_t find_ci(std::string_view text, std::string_view word, size_t from = 0) {
    if (word.size() > text.size()) return npos;
    for (size_t i = from; i + word.size() <= text.size(); ++i) {
        size_t k = 0;
        while (k < word.size() && ascii_lower(text[i + k]) == ascii_lower(word[k])) ++k;
        if (k == word.size()) return i;
    }
    return npos;
}

// The end of a quoted literal that opens at `at` ('...' or "...", a backslash escaping the
// next character): the position after its closing quote; npos when none closes it, and the
// quote is then an ordinary character.
size_t skip_quoted(std::string_view text, size_t at) {
    const char quote = text[at];
    for (size_t i = at + 1; i < text.size(); ++i) {
        if (text[i] == '\\') ++i;
        else if (text[i] == quote) return i + 1;
    }
    return npos;
}

// As find_ci, but never inside a quoted literal: an operator, a keyword or a parenthesis
// written in a string is part of the string. `from` must stand outside quotes.
size_t find_unquoted(std::string_view text, std::string_view word, size_t from = 0) {
    for (size_t i = from; i + word.size() <= text.size();) {
        if (text[i] == '\'' || text[i] == '"') {
            if (const size_t end = skip_quoted(text, i); end != npos) {
                i = end;
                continue;
            }
        }
        if (find_ci(text.substr(i, word.size()), word) == 0) return i;
        ++i;
    }
    return npos;
}

size_t find_unquoted(std::string_view text, char c, size_t from = 0) {
    return find_unquoted(text, std::string_view(&c, 1), from);
}

// The last `c` outside quoted literals.
size_t rfind_unquoted(std::string_view text, char c) {
    size_t last = npos;
    for (size_t at = find_unquoted(text, c); at != npos; at = find_unquoted(text, c, at + 1)) last = at;
    return last;
}

// text_between with both characters found outside quoted literals.
std::optional<std::string> unquoted_between(std::string_view text, char open, char close) {
    const size_t o = find_unquoted(text, open);
    if (o == npos) return std::nullopt;
    const size_t c = find_unquoted(text, close, o + 1);
    if (c == npos) return std::nullopt;
    return std::string(trim(text.substr(o + 1, c - o - 1)));
}

bool starts_ci(std::string_view text, std::string_view word) {
    return text.size() >= word.size() && find_ci(text.substr(0, word.size()), word) == 0;
}

bool ascii_eq_ci(std::string_view text, std::string_view word) { return text.size() == word.size() && starts_ci(text, word); }

std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (size_t i = text.find(sep); i != npos; i = text.find(sep, start)) {
        out.push_back(text.substr(start, i - start));
        start = i + 1;
    }
    out.push_back(text.substr(start));
    return out;
}

std::optional<std::string> non_empty(std::string_view s) {
    if (s.empty()) return std::nullopt;
    return std::string(s);
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Signed integer syntax: an optional '+' or '-', then ASCII digits, within i64.
std::optional<int64_t> parse_signed(std::string_view s) {
    const bool sign = !s.empty() && (s[0] == '+' || s[0] == '-');
    if (!all_digits(s.substr(sign ? 1 : 0))) return std::nullopt;
    if (s[0] == '+') s.remove_prefix(1);
    int64_t v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

// Floating-point syntax: optional sign, digits with at most one '.' and at least one
// digit, an optional exponent; or inf, infinity, nan in any case. No white space, no hex.
bool float_syntax(std::string_view s) {
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    std::string lower;
    for (char c : s) lower += ascii_lower(c);
    if (lower == "inf" || lower == "infinity" || lower == "nan") return true;
    size_t i = 0, digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    }
    return i == s.size();
}

// A text of the floating-point syntax as T; none when it does not fit T.
template <typename T>
std::optional<T> parse_float(std::string_view s) {
    if (!float_syntax(s)) return std::nullopt;
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    T v{};
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

DbError syntax(std::string text) { return DbError::sql_syntax(std::move(text)); }

// Space, ':', quotes, controls 9 to 13 and every other Unicode white space are skipped
// before the weight's digits; its digits end at a space, ',', '}' or white space.
bool weight_lead(char32_t c) { return c == ':' || c == '\'' || c == '"' || platform::is_white_space(c); }
bool weight_end(char32_t c) { return c == ',' || c == '}' || platform::is_white_space(c); }

float weight_of(std::string_view properties) {
    const size_t at = find_ci(properties, "weight");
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
    return parse_float<float>(properties.substr(pos, end - pos)).value_or(1.0f);
}

std::string close_brace(std::string_view text) {
    std::string out(text);
    if (out.empty() || out.back() != '}') out += '}';
    return out;
}

// ---- CREATE ----

DbResult<CypherQuery> parse_create_node(std::string_view rest) {
    const size_t open = find_unquoted(rest, '(');
    const size_t close = open == npos ? npos : find_unquoted(rest, ')', open);
    if (close == npos) return std::unexpected(syntax("Malformed CREATE node pattern"));
    // Anything after the node (a second pattern, an arrow the edge form does not take)
    // would be lost without a word.
    if (!trim(rest.substr(close + 1)).empty()) return std::unexpected(syntax("Malformed CREATE node pattern"));
    const std::string_view inner = trim(rest.substr(open + 1, close - open - 1));
    const size_t brace = find_unquoted(inner, '{');
    CypherCreateNode node;
    // The properties run from the first '{' to the end, nested objects included.
    node.properties = brace == npos ? "{}" : close_brace(trim(inner.substr(brace)));
    const std::string_view head = trim(inner.substr(0, brace));
    const auto pieces = split(head, ':');
    node.variable = non_empty(trim(pieces[0]));
    node.label = pieces.size() > 1 ? std::string(trim(pieces[1])) : std::string("Entity");
    CypherCreate create;
    create.nodes.push_back(std::move(node));
    return CypherQuery(std::move(create));
}

CypherQuery parse_create_edge(std::string_view rest) {
    CypherCreateEdge edge;
    edge.source = unquoted_between(rest, '(', ')').value_or("a");
    const std::string bracket = unquoted_between(rest, '[', ']').value_or("REL");
    auto strip_colons = [](std::string_view s) {
        while (!s.empty() && s.front() == ':') s.remove_prefix(1);
        return std::string(trim(s));
    };
    if (const size_t brace = find_unquoted(bracket, '{'); brace != npos) {
        edge.rel_type = strip_colons(trim(std::string_view(bracket).substr(0, brace)));
        edge.properties = close_brace(trim(std::string_view(bracket).substr(brace)));
        edge.weight = weight_of(edge.properties);
    } else {
        edge.rel_type = strip_colons(bracket);
        edge.properties = "{}";
    }
    if (edge.rel_type.empty()) edge.rel_type = "RELATED";
    std::string_view after;
    if (const size_t first = find_unquoted(rest, ']'); first != npos) {
        after = rest.substr(first + 1);
        after = after.substr(0, find_unquoted(after, ']'));
    }
    edge.target = unquoted_between(after, '(', ')').value_or("b");
    CypherCreate create;
    create.edges.push_back(std::move(edge));
    return CypherQuery(std::move(create));
}

DbResult<CypherQuery> parse_create(std::string_view text) {
    const std::string_view rest = trim(text);
    const bool is_edge = find_unquoted(rest, ")-[") != npos || find_unquoted(rest, ")->(") != npos ||
                         find_unquoted(rest, ") -[") != npos;
    if (is_edge) return parse_create_edge(rest);
    return parse_create_node(rest);
}

// ---- MATCH ----

DbResult<CypherRelPattern> parse_relationship(std::string_view tail) {
    CypherRelPattern rel;
    if (tail.starts_with("<-")) rel.direction = TraverseDirection::Incoming;
    else if (tail.find("->") != npos) rel.direction = TraverseDirection::Outgoing;
    else rel.direction = TraverseDirection::Both;
    const std::string spec = text_between(tail, '[', ']').value_or("");
    std::string_view specifier = spec;
    if (const size_t star = spec.find('*'); star != std::string::npos) {
        rel.variable_length = true;
        specifier = std::string_view(spec).substr(0, star);
        const std::string_view hops = trim(std::string_view(spec).substr(star + 1));
        if (const size_t dots = hops.find(".."); dots != npos) {
            // "*n..": n to the hop limit; "*..m": 1 to m.
            const std::string_view low = trim(hops.substr(0, dots));
            const std::string_view high = trim(hops.substr(dots + 2));
            rel.min_hops = parse_count(low).value_or(1);
            rel.max_hops = high.empty() ? kMaxCypherHops : parse_count(high).value_or(1);
        } else if (hops.empty()) {
            rel.min_hops = 1;
            rel.max_hops = kMaxCypherHops;
        } else {
            const auto n = parse_count(hops);
            rel.min_hops = rel.max_hops = n.value_or(1);
        }
        if (rel.max_hops > kMaxCypherHops || rel.min_hops > kMaxCypherHops) {
            return std::unexpected(syntax(fmt::format("Variable-length pattern allows at most {} hops, got '{}'",
                                                      kMaxCypherHops, std::string(hops))));
        }
    }
    const auto pieces = split(specifier, ':');
    rel.variable = non_empty(trim(pieces[0]));
    if (pieces.size() > 1) rel.rel_type = non_empty(trim(pieces[1]));
    return rel;
}

DbResult<void> parse_pattern(std::string_view pattern, CypherMatch& m) {
    const size_t open = find_unquoted(pattern, '(');
    if (open == npos) return std::unexpected(syntax(fmt::format("Invalid node pattern in: '{}'", pattern)));
    const size_t close = find_unquoted(pattern, ')', open);
    if (close == npos) return std::unexpected(syntax(fmt::format("Unclosed node pattern in: '{}'", pattern)));
    auto [var, label] = split_variable_label(pattern.substr(open + 1, close - open - 1));
    m.source = {std::move(var), std::move(label)};
    const std::string_view tail = trim(pattern.substr(close + 1));
    if (tail.empty()) return {};
    auto rel = parse_relationship(tail);
    if (!rel) return std::unexpected(rel.error());
    const size_t target_open = rfind_unquoted(tail, '(');
    if (target_open == npos) return std::unexpected(syntax("Missing target node in graph pattern"));
    const size_t target_close = find_unquoted(tail, ')', target_open);
    if (target_close == npos) return std::unexpected(syntax("Unclosed target node in graph pattern"));
    auto [tvar, tlabel] = split_variable_label(tail.substr(target_open + 1, target_close - target_open - 1));
    m.relationship = std::move(*rel);
    m.target = CypherNodePattern{std::move(tvar), std::move(tlabel)};
    return {};
}

Value typed_value(std::string_view v) {
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        return Value::text(std::string(v.substr(1, v.size() - 2)));
    if (auto i = parse_signed(v)) return Value::integer(*i);
    if (float_syntax(v)) {
        // Out of the double range: the infinity or zero the digits tend to.
        double d = 0;
        std::string_view digits = v.front() == '+' ? v.substr(1) : v;
        auto r = std::from_chars(digits.data(), digits.data() + digits.size(), d);
        if (r.ec == std::errc::result_out_of_range) {
            const size_t e = find_ci(digits, "e");
            const bool tiny = e != npos && e + 1 < digits.size() && digits[e + 1] == '-';
            d = tiny ? 0.0 : HUGE_VAL;
            if (digits.front() == '-') d = -d;
        }
        return Value::real(d);
    }
    return Value::text(std::string(v));
}

DbResult<void> parse_where(std::string_view where, CypherMatch& m) {
    std::vector<std::string_view> pieces;
    // An AND at either end of the clause lost its outer space to the trim or to the
    // neighbouring keyword; it still stands between two pieces, one of them empty.
    if (starts_ci(where, "AND ") || ascii_eq_ci(where, "AND")) {
        pieces.emplace_back();
        where.remove_prefix(where.size() > 3 ? 4 : 3);
    }
    bool and_at_end = false;
    if (where.size() >= 4) {
        size_t at = find_unquoted(where, " AND");
        while (at != npos && at < where.size() - 4) at = find_unquoted(where, " AND", at + 1);
        and_at_end = at == where.size() - 4;
    }
    if (and_at_end) where.remove_suffix(4);
    size_t start = 0;
    for (size_t at = find_unquoted(where, " AND "); at != npos; at = find_unquoted(where, " AND ", start)) {
        pieces.push_back(where.substr(start, at - start));
        start = at + 5;
    }
    pieces.push_back(where.substr(start));
    if (and_at_end) pieces.emplace_back();
    static constexpr std::string_view kOperators[] = {"!=", "<=", ">=", "=", "<", ">"};
    for (std::string_view raw : pieces) {
        const std::string_view piece = trim(raw);
        if (find_unquoted(piece, " OR ") != npos)
            return std::unexpected(syntax(fmt::format("OR is not supported in a Cypher WHERE clause: '{}'", piece)));
        bool taken = false;
        for (std::string_view op : kOperators) {
            const size_t p = find_unquoted(piece, op);
            if (p == npos) continue;
            const auto sides = split(trim(piece.substr(0, p)), '.');
            if (sides.size() != 2) continue;
            m.conditions.push_back(CypherCondition{std::string(sides[0]), std::string(sides[1]), std::string(op),
                                                   typed_value(trim(piece.substr(p + op.size())))});
            taken = true;
            break;
        }
        if (!taken) {
            return std::unexpected(
                syntax(fmt::format("Cypher WHERE condition must compare variable.property with a value: '{}'", piece)));
        }
    }
    return {};
}

void parse_return(std::string_view items, CypherMatch& m) {
    for (std::string_view raw : split(items, ',')) {
        const std::string_view piece = trim(raw);
        CypherReturnItem item;
        if (const size_t as = find_ci(piece, " AS "); as != npos) {
            item.expression = std::string(trim(piece.substr(0, as)));
            item.alias = std::string(trim(piece.substr(as + 4)));
        } else {
            item.expression = std::string(piece);
        }
        m.return_items.push_back(std::move(item));
    }
}

DbResult<CypherQuery> parse_match(std::string_view text) {
    const std::string_view body = trim(text);
    const size_t r = find_unquoted(body, " RETURN ");
    if (r == npos) return std::unexpected(syntax("openCypher MATCH query requires a RETURN clause"));
    const size_t w = find_unquoted(body, " WHERE ");
    if (w != npos && w > r) return std::unexpected(syntax("Cypher WHERE clause must come before RETURN"));
    if (find_unquoted(body, " WHERE ", r) != npos)
        return std::unexpected(syntax("Cypher WHERE clause must come before RETURN"));
    const size_t l = find_unquoted(body, " LIMIT ");
    if (l != npos && l < r) return std::unexpected(syntax("Cypher LIMIT clause must come after RETURN"));
    // Keywords that share their space (" WHERE RETURN ", " RETURN LIMIT ") leave a clause
    // with no text at all.
    if ((w != npos && w + 7 > r) || (l != npos && r + 8 > l))
        return std::unexpected(syntax("Cypher clause is empty"));

    CypherMatch m;
    const std::string_view pattern = trim(body.substr(0, w != npos ? w : r));
    const std::string_view returns = trim(body.substr(r + 8, l != npos ? l - r - 8 : npos));
    if (l != npos) {
        const std::string_view limit = trim(body.substr(l + 7));
        if (limit.starts_with('-') && all_digits(limit.substr(1)))
            return std::unexpected(syntax(fmt::format("Cypher LIMIT must not be negative: '{}'", limit)));
        m.limit = parse_count(limit);
    }
    if (auto p = parse_pattern(pattern, m); !p) return std::unexpected(p.error());
    if (w != npos) {
        if (auto c = parse_where(trim(body.substr(w + 7, r - w - 7)), m); !c) return std::unexpected(c.error());
    }
    parse_return(returns, m);
    return CypherQuery(std::move(m));
}

}  // namespace

std::optional<uint64_t> parse_count(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (!all_digits(s)) return std::nullopt;
    uint64_t v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<std::string> text_between(std::string_view text, char open, char close) {
    const size_t o = text.find(open);
    if (o == npos) return std::nullopt;
    const size_t c = text.find(close, o + 1);
    if (c == npos) return std::nullopt;
    return std::string(trim(text.substr(o + 1, c - o - 1)));
}

std::pair<std::optional<std::string>, std::optional<std::string>> split_variable_label(std::string_view text) {
    const auto pieces = split(trim(text), ':');
    std::optional<std::string> label;
    if (pieces.size() > 1) label = non_empty(trim(pieces[1]));
    return {non_empty(trim(pieces[0])), std::move(label)};
}

DbResult<CypherQuery> parse_cypher(std::string_view text) {
    if (!platform::is_valid_utf8(text)) return std::unexpected(syntax("Cypher text is not valid UTF-8"));
    std::string_view trimmed = trim(text);
    // A statement terminator is not part of the last clause.
    while (trimmed.ends_with(';')) trimmed = trim(trimmed.substr(0, trimmed.size() - 1));
    if (starts_ci(trimmed, "CREATE")) return parse_create(trimmed.substr(6));
    if (starts_ci(trimmed, "MATCH")) return parse_match(trimmed.substr(5));
    return std::unexpected(
        syntax(fmt::format("Unsupported Cypher query: Expected MATCH or CREATE, got '{}'", trimmed)));
}

}  // namespace pelmora
