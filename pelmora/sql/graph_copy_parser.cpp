// GRAPH statements (insert, traverse, shortest path, algorithm, match) and COPY.
#include "pelmora/sql/parser_internal.h"
#include "platform/unicode.h"

namespace pelmora {

using namespace detail;

// Turns the tokens of GRAPH and COPY statements into Statement values by recursive descent. The
// parsing functions share one cursor, pos, passed by reference; on success it rests on the first
// token they did not use, and checking what follows is left to the caller. A statement function is
// entered with pos still on its own keyword and steps over it first. parse_graph_statement looks
// at the word after GRAPH and hands over to one function per form, while parse_copy branches on a
// parenthesised query or a table name and then on the direction. Clauses that are absent leave the
// defaults set beforehand.
DbResult<Statement> parse_graph_match(Tokens t, size_t& pos);

namespace {

// Takes one token and accepts it if its kind is in the list. The found token is appended to msg,
// so each message passed in ends with "got ".
DbResult<const Token*> take_kind(Tokens t, size_t& pos, std::initializer_list<Tok> kinds, const char* msg) {
    PELMORA_TRY(tok, next_token(t, pos));
    for (Tok k : kinds)
        if (tok->is(k)) return tok;
    return fail(std::string(msg) + dbg(*tok));
}

std::string float_text(double d) {
    std::string s;
    format_plain_shortest(d, s);
    return s;
}

DbResult<Statement> graph_insert(Tokens t, size_t& pos) {
    ++pos;
    // Confirms the token before it is indexed and consumed below.
    if (!at(t, pos, Tok::Node) && !at(t, pos, Tok::Edge)) return fail("Expected NODE or EDGE after GRAPH INSERT");
    bool node = t[pos++].is(Tok::Node);
    if (pos >= t.size()) return end_of_input();
    if (node) {
        stmt::GraphInsertNode n;
        // Stays in place when no LABEL clause follows.
        n.label = "Default";
        PELMORA_TRY(id, take_kind(t, pos, {Tok::IntLit}, "Expected node ID integer, got "));
        n.id = static_cast<uint64_t>(id->int_value());
        // The node clauses have a fixed order, LABEL before PROPERTIES. Written the other way
        // round, LABEL is left unread at pos.
        if (is_ident_word(t, pos, "LABEL")) {
            ++pos;
            PELMORA_TRY(l, take_kind(t, pos, {Tok::Ident, Tok::StringLit}, "Expected label name, got "));
            n.label = l->text();
        }
        if (is_ident_word(t, pos, "PROPERTIES")) {
            ++pos;
            PELMORA_TRY(p, take_kind(t, pos, {Tok::StringLit}, "Expected properties string, got "));
            n.properties = p->text();
        }
        return Statement(std::move(n));
    }
    stmt::GraphInsertEdge e;
    e.label = "CONNECTS";
    PELMORA_TRY(from, take_kind(t, pos, {Tok::IntLit}, "Expected from_id integer, got "));
    e.from_id = static_cast<uint64_t>(from->int_value());
    // The connector between the two ids is optional: "1 -> 2", "1 TO 2" and "1 2" all give from_id
    // 1 and to_id 2. The lexer makes "->" one Arrow token; Dash followed by GreaterThan arises
    // when a space parts the two characters.
    if (at(t, pos, Tok::Arrow) || at(t, pos, Tok::To) || is_ident_word(t, pos, "TO")) ++pos;
    else if (at(t, pos, Tok::Dash) && at(t, pos + 1, Tok::GreaterThan)) pos += 2;
    PELMORA_TRY(to, take_kind(t, pos, {Tok::IntLit}, "Expected to_id integer, got "));
    e.to_id = static_cast<uint64_t>(to->int_value());
    // Unlike the node clauses, these come in any order and may repeat, the last one winning:
    // WEIGHT 1 WEIGHT 2 stores 2. The first token that starts no clause ends the loop and stays
    // unread.
    while (true) {
        if (is_ident_word(t, pos, "LABEL")) {
            ++pos;
            PELMORA_TRY(l, take_kind(t, pos, {Tok::Ident, Tok::StringLit}, "Expected edge label, got "));
            e.label = l->text();
        } else if (is_ident_word(t, pos, "WEIGHT")) {
            ++pos;
            PELMORA_TRY(w, take_kind(t, pos, {Tok::IntLit, Tok::FloatLit}, "Expected weight number, got "));
            // An integer weight is accepted as well, so WEIGHT 2 and WEIGHT 2.0 store the same
            // float.
            e.weight = w->is(Tok::IntLit) ? static_cast<float>(w->int_value()) : static_cast<float>(w->float_value());
        } else if (is_ident_word(t, pos, "PROPERTIES")) {
            ++pos;
            PELMORA_TRY(p, take_kind(t, pos, {Tok::StringLit}, "Expected properties string, got "));
            e.properties = p->text();
        } else {
            break;
        }
    }
    return Statement(std::move(e));
}

DbResult<Statement> graph_traverse(Tokens t, size_t& pos) {
    ++pos;
    PELMORA_CHECK(expect_token(t, pos, Token(Tok::From)));
    stmt::GraphTraverse g;
    g.max_depth = 1;
    PELMORA_TRY(s, take_kind(t, pos, {Tok::IntLit}, "Expected integer start_id for GRAPH TRAVERSE, got "));
    g.start_id = static_cast<uint64_t>(s->int_value());
    // The bound is tested here because the bare-string branch indexes t[pos] directly. Options may
    // come in any order, and a later one overwrites an earlier one.
    while (pos < t.size()) {
        if (is_ident_word(t, pos, "BOTH")) g.direction = TraverseDirection::Both, ++pos;
        else if (is_ident_word(t, pos, "OUTGOING")) g.direction = TraverseDirection::Outgoing, ++pos;
        else if (is_ident_word(t, pos, "INCOMING")) g.direction = TraverseDirection::Incoming, ++pos;
        else if (is_ident_word(t, pos, "DEPTH") || is_ident_word(t, pos, "MAX_DEPTH")) {
            ++pos;
            PELMORA_TRY(d, take_kind(t, pos, {Tok::IntLit}, "Expected integer depth, got "));
            // Depth is at least 1: DEPTH 0 and DEPTH -3 both become 1. The comparison is made on
            // the signed value, since a negative number cast first would turn into a huge unsigned
            // depth.
            g.max_depth = d->int_value() < 1 ? 1 : static_cast<uint64_t>(d->int_value());
        } else if (is_ident_word(t, pos, "LABEL")) {
            ++pos;
            PELMORA_TRY(l, take_kind(t, pos, {Tok::Ident, Tok::StringLit}, "Expected label name in GRAPH TRAVERSE, got "));
            g.label = l->text();
        } else if (t[pos].is(Tok::StringLit)) {
            // A string without the LABEL word is shorthand for it: FROM 1 'knows' sets the label
            // to knows.
            g.label = t[pos++].text();
        } else {
            break;
        }
    }
    // WHERE is no option, so it ends the loop above and has to follow all of the options.
    if (at(t, pos, Tok::Where)) {
        ++pos;
        PELMORA_TRY(w, parse_condition(t, pos));
        g.where_clause = std::move(w);
    }
    return Statement(std::move(g));
}

DbResult<Statement> graph_shortest_path(Tokens t, size_t& pos) {
    ++pos;
    PELMORA_CHECK(expect_token(t, pos, Token(Tok::From)));
    PELMORA_TRY(s, take_kind(t, pos, {Tok::IntLit}, "Expected integer start_id for GRAPH SHORTEST_PATH, got "));
    // The word between the ids may be TO or INTO, or be left out.
    if (at(t, pos, Tok::To) || at(t, pos, Tok::Into) || is_ident_word(t, pos, "TO")) ++pos;
    PELMORA_TRY(e, take_kind(t, pos, {Tok::IntLit}, "Expected integer end_id for GRAPH SHORTEST_PATH, got "));
    return Statement(stmt::GraphShortestPath{static_cast<uint64_t>(s->int_value()), static_cast<uint64_t>(e->int_value())});
}

DbResult<Statement> graph_algorithm(Tokens t, size_t& pos) {
    ++pos;
    PELMORA_TRY(name, expect_identifier(t, pos));
    stmt::GraphAlgorithm g;
    g.algorithm = platform::to_upper(name);
    // Here the options run to a semicolon or the end of the tokens, so anything in between has to
    // read as a key and a value; no unknown word ends the list quietly.
    while (pos < t.size() && !t[pos].is(Tok::Semicolon)) {
        PELMORA_TRY(key, expect_identifier(t, pos));
        // Keys are folded to lower case and the algorithm name to upper case: "pagerank Iterations
        // = 20" gives algorithm PAGERANK and the option iterations with the text 20.
        std::string k = platform::to_lower(key);
        // The equals sign may be omitted.
        if (at(t, pos, Tok::Equals)) ++pos;
        // The key may have been the last token, and the next line indexes without a check.
        if (pos >= t.size()) return end_of_input();
        const Token& v = t[pos++];
        std::string value;
        if (v.is(Tok::Ident) || v.is(Tok::StringLit)) value = v.text();
        else if (v.is(Tok::IntLit)) value = std::to_string(v.int_value());
        else if (v.is(Tok::FloatLit)) value = float_text(v.float_value());
        else return fail("Unexpected value for option " + k + ": " + dbg(v));
        g.options[k] = std::move(value);
    }
    return Statement(std::move(g));
}

// Reads "(var)" or "(var:Label)" and returns the variable with its label, which is nullopt when
// there is no colon. The variable itself is required.
DbResult<std::pair<std::string, std::optional<std::string>>> match_node(Tokens t, size_t& pos) {
    PELMORA_CHECK(expect_token(t, pos, Token(Tok::OpenParen)));
    PELMORA_TRY(var, expect_identifier(t, pos));
    std::optional<std::string> label;
    if (at(t, pos, Tok::Colon)) {
        ++pos;
        PELMORA_TRY(l, expect_identifier(t, pos));
        label = std::move(l);
    }
    PELMORA_CHECK(expect_token(t, pos, Token(Tok::CloseParen)));
    return std::pair{std::move(var), std::move(label)};
}

// Gives an option value as text. It has no failure path: a token of another kind falls back to its
// dbg form, where graph_algorithm reports an error.
std::string copy_value(const Token& v) {
    if (v.is(Tok::Ident) || v.is(Tok::StringLit)) return v.text();
    if (v.is(Tok::IntLit)) return std::to_string(v.int_value());
    if (v.is(Tok::FloatLit)) return float_text(v.float_value());
    // The lexer turns this word into a keyword token that keeps no spelling, so the text is
    // supplied here, in lower case however it was written.
    if (v.is(Tok::Table)) return "table";
    return dbg(v);
}

// Reads an optional "WITH" and a parenthesised option list into pairs, in written order with
// duplicates kept. No list gives an empty vector.
DbResult<std::vector<TextPair>> parse_copy_options(Tokens t, size_t& pos) {
    std::vector<TextPair> opts;
    if (at(t, pos, Tok::With)) {
        ++pos;
        // WITH at the very end is an incomplete statement.
        if (pos >= t.size()) return fail("Unexpected end of input, expected " + dbg(Token(Tok::OpenParen)));
    }
    if (!at(t, pos, Tok::OpenParen)) return opts;
    ++pos;
    // Each round starts at a closing parenthesis or a key, so "()" is accepted, and so is a
    // trailing comma.
    while (true) {
        if (pos >= t.size()) return fail("Unexpected end of input, expected " + dbg(Token(Tok::CloseParen)));
        if (t[pos].is(Tok::CloseParen)) {
            ++pos;
            break;
        }
        // TABLE names the table inside a source that holds several; the word is a keyword.
        std::string key;
        if (at(t, pos, Tok::Table)) {
            ++pos;
            key = "TABLE";
        } else {
            PELMORA_TRY(k, expect_identifier(t, pos));
            key = std::move(k);
        }
        if (at(t, pos, Tok::Equals)) ++pos;
        if (pos >= t.size()) return end_of_input();
        // Keys are stored in upper case because option() compares them exactly with upper-case
        // spellings. The equals sign and the comma are both optional, so "(format csv)" yields
        // FORMAT with csv.
        opts.emplace_back(ascii_upper(key), copy_value(t[pos++]));
        if (at(t, pos, Tok::Comma)) ++pos;
    }
    return opts;
}

// Returns the value of the first pair, in written order, whose key is any of the given spellings.
// The order of keys does not matter: for PARTITION_BY 'a', PARTITION 'b' the result is a.
std::optional<std::string> option(const std::vector<TextPair>& opts, std::initializer_list<const char*> keys) {
    for (const auto& [k, v] : opts)
        for (const char* want : keys)
            if (k == want) return v;
    return std::nullopt;
}

// Like take_kind for a single string literal, but takes a std::string message, since parse_copy
// builds its messages with the table name.
DbResult<std::string> take_string(Tokens t, size_t& pos, const std::string& msg) {
    if (pos >= t.size()) return end_of_input();
    const Token& s = t[pos++];
    if (!s.is(Tok::StringLit)) return fail(msg + dbg(s));
    return s.text();
}

}  // namespace

DbResult<Statement> parse_graph_statement(Tokens t, size_t& pos) {
    ++pos;
    const char* msg = "Expected INSERT, TRAVERSE, SHORTEST_PATH, or MATCH after GRAPH";
    if (pos >= t.size()) return fail(msg);
    // The dispatch leaves pos on the chosen word, because each function called from here skips it
    // itself. Words tested in two ways are matched both as a keyword token and as a plain
    // identifier.
    if (at(t, pos, Tok::Match) || is_ident_word(t, pos, "MATCH")) return parse_graph_match(t, pos);
    if (at(t, pos, Tok::Algorithm) || is_ident_word(t, pos, "ALGORITHM")) return graph_algorithm(t, pos);
    if (at(t, pos, Tok::Insert)) return graph_insert(t, pos);
    if (is_ident_word(t, pos, "TRAVERSE")) return graph_traverse(t, pos);
    if (is_ident_word(t, pos, "SHORTEST_PATH") || is_ident_word(t, pos, "PATH")) return graph_shortest_path(t, pos);
    // An identifier carries its text and can be shown; other tokens get the bare message.
    if (t[pos].is(Tok::Ident)) return fail(std::string(msg) + ", got " + t[pos].text());
    return fail(msg);
}

DbResult<Statement> parse_graph_match(Tokens t, size_t& pos) {
    // Both words are skipped only if present, so parsing can begin at GRAPH, at MATCH or directly
    // at the pattern.
    if (at(t, pos, Tok::Graph)) ++pos;
    if (at(t, pos, Tok::Match) || is_ident_word(t, pos, "MATCH")) ++pos;
    stmt::GraphMatch m;
    PELMORA_TRY(src, match_node(t, pos));
    m.source_var = std::move(src.first);
    m.source_label = std::move(src.second);
    if (at(t, pos, Tok::Arrow)) {
        ++pos;
    } else if (at(t, pos, Tok::Dash) && at(t, pos + 1, Tok::GreaterThan)) {
        pos += 2;
    } else if (at(t, pos, Tok::Dash) && at(t, pos + 1, Tok::OpenBracket)) {
        // The bracketed form: "-[r:KNOWS]->" arrives as Dash, OpenBracket, r, Colon, KNOWS,
        // CloseBracket, Arrow. Variable and label are each optional, so "-[]-" sets neither and
        // "-[:KNOWS]->" only the label.
        pos += 2;
        if (!at(t, pos, Tok::Colon) && !at(t, pos, Tok::CloseBracket)) {
            PELMORA_TRY(v, expect_identifier(t, pos));
            m.rel_var = std::move(v);
        }
        if (at(t, pos, Tok::Colon)) {
            ++pos;
            PELMORA_TRY(l, expect_identifier(t, pos));
            m.rel_label = std::move(l);
        }
        PELMORA_CHECK(expect_token(t, pos, Token(Tok::CloseBracket)));
        if (at(t, pos, Tok::Arrow)) ++pos;
        else if (at(t, pos, Tok::Dash)) {
            ++pos;
            if (at(t, pos, Tok::GreaterThan)) ++pos;
        }
    } else if (at(t, pos, Tok::Dash)) {
        ++pos;
    }
    PELMORA_TRY(dst, match_node(t, pos));
    m.target_var = std::move(dst.first);
    m.target_label = std::move(dst.second);
    if (at(t, pos, Tok::Where)) {
        ++pos;
        PELMORA_TRY(w, parse_condition(t, pos));
        m.where_clause = std::move(w);
    }
    if (at(t, pos, Tok::Return)) {
        ++pos;
        // After a comma another item is required. A dotted item is joined into one string, so
        // "RETURN a.name, b" stores "a.name" and "b".
        while (true) {
            if (at(t, pos, Tok::Asterisk)) {
                ++pos;
                m.return_items.push_back("*");
            } else {
                PELMORA_TRY(n, expect_identifier(t, pos));
                if (at(t, pos, Tok::Dot)) {
                    ++pos;
                    PELMORA_TRY(f, expect_identifier(t, pos));
                    n += "." + f;
                }
                m.return_items.push_back(std::move(n));
            }
            if (!at(t, pos, Tok::Comma)) break;
            ++pos;
        }
    } else {
        // Without RETURN the whole pattern is returned: (a)-[r]->(b) gives a, r, b, and an unnamed
        // relation is listed as "edge".
        m.return_items = {m.source_var, m.rel_var.value_or("edge"), m.target_var};
    }
    return Statement(std::move(m));
}

DbResult<Statement> parse_copy(Tokens t, size_t& pos) {
    ++pos;
    // A parenthesis means a query as the source, which can only be copied TO a destination.
    if (at(t, pos, Tok::OpenParen)) {
        ++pos;
        PELMORA_TRY(q, parse_select(t, pos));
        PELMORA_CHECK(expect_token(t, pos, Token(Tok::CloseParen)));
        PELMORA_CHECK(expect_token(t, pos, Token(Tok::To)));
        PELMORA_TRY(dest, take_string(t, pos, "Expected destination path string after COPY (...) TO, got "));
        PELMORA_TRY(opts, parse_copy_options(t, pos));
        stmt::CopyTo c;
        // The query is a Statement inside another Statement, hence the Box.
        c.source_query = Box<Statement>(std::move(q));
        c.dest = std::move(dest);
        c.format = option(opts, {"FORMAT"});
        c.partition_by = option(opts, {"PARTITION", "PARTITION_BY"});
        return Statement(std::move(c));
    }
    PELMORA_TRY(table, expect_identifier(t, pos));
    if (!at(t, pos, Tok::From) && !at(t, pos, Tok::To)) return fail("Expected FROM or TO after COPY table name");
    bool from = t[pos++].is(Tok::From);
    if (from) {
        // The message uses table, so the move out of table has to come after this call.
        PELMORA_TRY(src, take_string(t, pos, "Expected source file/glob string after COPY " + table + " FROM, got "));
        PELMORA_TRY(opts, parse_copy_options(t, pos));
        stmt::CopyFrom c;
        c.table = std::move(table);
        c.source = std::move(src);
        // Must be read before opts is moved away on the next line. CopyFrom keeps the full list,
        // FORMAT included, while the CopyTo branches take just the format and the partition from
        // theirs.
        c.format = option(opts, {"FORMAT"});
        c.options = std::move(opts);
        return Statement(std::move(c));
    }
    PELMORA_TRY(dest, take_string(t, pos, "Expected destination path string after COPY " + table + " TO, got "));
    PELMORA_TRY(opts, parse_copy_options(t, pos));
    stmt::CopyTo c;
    // Set in place of source_query, which the parenthesised form fills; each branch sets one of
    // the two.
    c.source_table = std::move(table);
    c.dest = std::move(dest);
    c.format = option(opts, {"FORMAT"});
    c.partition_by = option(opts, {"PARTITION", "PARTITION_BY"});
    return Statement(std::move(c));
}

}  // namespace pelmora
