/*
 * Replaces table aliases used as qualifiers with the names an AliasList gives for them, in the
 * text and the condition trees of parsed statements, and finds the tables that nested subqueries
 * read. Statements and conditions are walked recursively down to single operands; plain text is
 * then rewritten character by character, while text that may hold a subquery goes through the
 * lexer so that inner names can hide outer ones. The test for whether a query uses a qualifier
 * runs the same rewriting with a probe name and looks for a change. Subqueries embedded in
 * expression text are lexed and parsed again whenever they are needed, since only conditions hold
 * them as parsed statements.
 */
#include "pelmora/sql/qualify.h"

#include "pelmora/sql/lexer.h"
#include "pelmora/sql/parser.h"
#include "pelmora/sql/sql_text.h"

namespace pelmora {

namespace {

// The first entry matching without regard to case wins. The pointer refers into the alias list and
// is valid only while that list is unchanged.
const std::string* find_alias(std::string_view q, const AliasList& aliases) {
    for (const auto& [a, table] : aliases)
        if (ascii_ieq(a, q)) return &table;
    return nullptr;
}

bool word_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// A cheap pre-test that may say yes too often: "f(selected)" passes it as well. That only selects
// the lexer route; callers still look for a real SELECT token after a parenthesis.
bool contains_select(std::string_view text) {
    return text.find('(') != std::string_view::npos && ascii_upper(text).find("SELECT") != std::string::npos;
}

std::string rewrite_tokens(std::string_view text, const AliasList& aliases) {
    auto lexed = tokenize_sql(text);
    // Text that does not lex is returned as it came, so this function has no error path.
    if (!lexed) return std::string(text);
    std::vector<Token>& t = *lexed;
    std::vector<std::vector<std::string>> scopes;
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i].is(Tok::OpenParen)) {
            std::vector<std::string> names;
            if (i + 1 < t.size() && t[i + 1].is(Tok::Select)) {
                int depth = 0;
                // Looks ahead to the matching parenthesis because the select list uses names that
                // only the later FROM introduces. Tables inside deeper parentheses are left out
                // here and get their own entry when the main loop reaches them.
                for (size_t j = i + 2; j < t.size(); ++j) {
                    if (t[j].is(Tok::OpenParen)) ++depth;
                    else if (t[j].is(Tok::CloseParen)) {
                        if (depth == 0) break;
                        --depth;
                    } else if (depth == 0 && (t[j].is(Tok::From) || t[j].is(Tok::Join)) && j + 1 < t.size() &&
                               t[j + 1].is(Tok::Ident)) {
                        names.push_back(t[j + 1].text());
                        // Steps over an optional AS to pick up the alias. UNION, INTERSECT and
                        // EXCEPT are excluded because they too arrive as identifiers: in "FROM a
                        // UNION SELECT ..." the word after the table is no alias.
                        size_t k = j + 2;
                        if (k < t.size() && t[k].is(Tok::As)) ++k;
                        if (k < t.size() && t[k].is(Tok::Ident) && !is_set_operation_word(t[k].text()))
                            names.push_back(t[k].text());
                    }
                }
            }
            // Pushed even when empty, as for a function call, so that each ")" removes the entry
            // of its own "(".
            scopes.push_back(std::move(names));
        } else if (t[i].is(Tok::CloseParen)) {
            if (!scopes.empty()) scopes.pop_back();
        } else if (t[i].is(Tok::Ident) && i + 1 < t.size() && t[i + 1].is(Tok::Dot)) {
            // All open scopes are searched and not just the innermost, since a nested subquery
            // also sees the names of those around it.
            bool own = false;
            for (const auto& s : scopes)
                for (const auto& n : s)
                    if (ascii_ieq(n, t[i].text())) own = true;
            if (own) continue;
            if (const std::string* rep = find_alias(t[i].text(), aliases)) t[i] = Token::ident(*rep);
        }
    }
    // The text is rendered afresh, so its spacing is that of tokens_to_text even when no name was
    // replaced.
    return tokens_to_text(t);
}

std::string rewrite_chars(std::string_view s, const AliasList& aliases) {
    std::string out;
    bool in_str = false;
    size_t i = 0;
    while (i < s.size()) {
        char c = s[i];
        if (c == '\'') {
            in_str = !in_str;
            out += c;
            ++i;
            continue;
        }
        // Only the start of a word that does not follow a dot can be a qualifier. In "a.b.c" just
        // "a" is tried, and "xu.id" is not mistaken for "u.id".
        if (!in_str && word_char(c) && (i == 0 || !(word_char(s[i - 1]) || s[i - 1] == '.'))) {
            size_t dot = s.find('.', i);
            if (dot != std::string_view::npos && dot > i) {
                bool word = true;
                // The next dot may belong to a later word, so everything before it must be word
                // characters. In "a + u.id" the try at "a" fails on the space, and the one at "u"
                // succeeds.
                for (size_t k = i; k < dot; ++k)
                    if (!word_char(s[k])) word = false;
                if (word) {
                    if (const std::string* rep = find_alias(s.substr(i, dot - i), aliases)) {
                        out += *rep;
                        out += '.';
                        i = dot + 1;
                        continue;
                    }
                }
            }
        }
        out += c;
        ++i;
    }
    return out;
}

}  // namespace

bool is_set_operation_word(std::string_view text) {
    return ascii_ieq(text, "union") || ascii_ieq(text, "intersect") || ascii_ieq(text, "except");
}

// Looks at the part before the first dot only. The tail is taken from the dot onwards, so "u.id"
// becomes "users" plus ".id"; a name without a dot or with an unknown qualifier comes back
// unchanged.
std::string qualify_column(std::string_view column, const AliasList& aliases) {
    size_t dot = column.find('.');
    if (dot != std::string_view::npos) {
        if (const std::string* rep = find_alias(column.substr(0, dot), aliases))
            return *rep + std::string(column.substr(dot));
    }
    return std::string(column);
}

// Text without a space or "(" is treated as a single column name; everything else is an expression
// that may hold several qualifiers.
std::string qualify_operand(std::string_view text, const AliasList& aliases) {
    if (text.find_first_of("( ") == std::string_view::npos) return qualify_column(text, aliases);
    return rewrite_qualifiers(text, aliases);
}

// Changes the tree in place. Compared values and list members are not touched, only column
// operands and nested statements.
void qualify_condition(WhereExpr& cond, const AliasList& aliases) {
    std::visit(
        [&](auto& n) {
            using N = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<N, where::Condition>) {
                n.cond.column = qualify_operand(n.cond.column, aliases);
            } else if constexpr (std::is_same_v<N, where::And> || std::is_same_v<N, where::Or>) {
                qualify_condition(*n.left, aliases);
                qualify_condition(*n.right, aliases);
            } else if constexpr (std::is_same_v<N, where::InList>) {
                n.column = qualify_operand(n.column, aliases);
            } else if constexpr (std::is_same_v<N, where::ColumnComparison>) {
                n.left_col = qualify_operand(n.left_col, aliases);
                n.right_col = qualify_operand(n.right_col, aliases);
            } else if constexpr (std::is_same_v<N, where::InSubquery> ||
                                 std::is_same_v<N, where::ScalarSubqueryComparison>) {
                n.column = qualify_operand(n.column, aliases);
                qualify_statement(*n.subquery, aliases);
            } else {
                // Reached by the alternatives that have a subquery but no column operand. A new
                // alternative without a `subquery` member will not compile until it gets a branch
                // of its own.
                qualify_statement(*n.subquery, aliases);
            }
        },
        cond.v);
}

// Only subqueries need scopes, so other text takes the character route, which also keeps its
// spacing.
std::string rewrite_qualifiers(std::string_view text, const AliasList& aliases) {
    if (contains_select(text)) return rewrite_tokens(text, aliases);
    return rewrite_chars(text, aliases);
}

std::string qualify_select_item(std::string_view item, const AliasList& aliases) {
    std::string_view s = trim_ascii(item);
    auto [found, p] = find_top_level_as(s);
    if (found) {
        std::string_view expr = trim_ascii(s.substr(0, p));
        // Skips the four characters of " AS ". The alias is an output name and is never rewritten.
        std::string_view alias = trim_ascii(s.substr(p + 4));
        return rewrite_qualifiers(expr, aliases) + " AS " + std::string(alias);
    }
    std::string r = rewrite_qualifiers(s, aliases);
    // A plain column whose qualifier changed would also change its output name, so the old text is
    // added as the alias: "u.id" becomes "users.id AS u.id". Unchanged items need none, and
    // expressions with a space or parenthesis are returned without one.
    if (r == s) return r;
    if (s.find('(') != std::string_view::npos || s.find(' ') != std::string_view::npos) return r;
    return r + " AS " + std::string(s);
}

// Handles a subquery seen from the query around it: `aliases` are the outer names. Both sides of a
// compound are treated separately, each with its own tables, and statements other than selects are
// left alone.
void qualify_statement(Statement& st, const AliasList& aliases) {
    if (st.is<stmt::Compound>()) {
        auto& c = st.as<stmt::Compound>();
        qualify_statement(*c.left, aliases);
        qualify_statement(*c.right, aliases);
        return;
    }
    if (!st.is<stmt::Select>()) return;
    auto& s = st.as<stmt::Select>();
    AliasList outer;
    // With u and o as outer aliases and a subquery "FROM items o WHERE o.uid = u.id", o is dropped
    // from the list and only u is rewritten. Passing the full list would tie the subquery's own o
    // to the outer table.
    for (const auto& pair : aliases) {
        // The subquery's own tables and the aliases it keeps hide the outer names.
        bool shadowed = ascii_ieq(pair.first, s.table) || ascii_ieq(pair.first, from_qualifier(s));
        std::vector<const JoinClause*> joins;
        if (s.join) joins.push_back(&*s.join);
        for (const auto& j : s.extra_joins) joins.push_back(&j);
        for (const JoinClause* j : joins)
            if (ascii_ieq(pair.first, j->table) || ascii_ieq(pair.first, join_qualifier(*j))) shadowed = true;
        if (!shadowed) outer.push_back(pair);
    }
    if (outer.empty()) return;
    // Uses the plain rewrite and not qualify_select_item, so no alias is added to the subquery's
    // columns.
    for (auto& c : s.columns) c = rewrite_qualifiers(c, outer);
    if (s.where_clause) qualify_condition(*s.where_clause, outer);
    if (s.group_by)
        for (auto& g : *s.group_by) g = qualify_operand(g, outer);
    if (s.having) qualify_condition(*s.having, outer);
    for (auto& o : s.order_by) o.column = qualify_operand(o.column, outer);
}

// Covers select items, grouping, ordering, join columns and both conditions. A nested subquery
// that defines `name` itself does not count, since the rewriting leaves hidden names alone.
bool select_uses_qualifier(const stmt::Select& s, std::string_view name) {
    // Rewriting `name` into a word no query holds changes a text exactly where it qualifies.
    const AliasList probe{{std::string(name), "__pelmora_probe"}};
    auto text_uses = [&](const std::string& text) { return rewrite_qualifiers(text, probe) != text; };
    auto column_uses = [&](const std::string& column) { return qualify_operand(column, probe) != column; };
    auto condition_uses = [&](const std::optional<WhereExpr>& w) {
        if (!w) return false;
        // qualify_condition works in place and the select is const, so the probe runs on a copy
        // that is then compared with the original.
        WhereExpr copy = *w;
        qualify_condition(copy, probe);
        return !(copy == *w);
    };
    for (const auto& c : s.columns)
        if (text_uses(c)) return true;
    if (s.group_by)
        for (const auto& g : *s.group_by)
            if (text_uses(g)) return true;
    for (const auto& o : s.order_by)
        if (column_uses(o.column)) return true;
    std::vector<const JoinClause*> joins;
    if (s.join) joins.push_back(&*s.join);
    for (const auto& j : s.extra_joins) joins.push_back(&j);
    for (const JoinClause* j : joins)
        if (column_uses(j->left_col) || column_uses(j->right_col)) return true;
    return condition_uses(s.where_clause) || condition_uses(s.having);
}

namespace {

// Looks at the statement's own tables first and then at everything nested in it. It and
// subqueries_read_table call each other, one nesting level deeper each time. Statements other than
// selects and compounds give false.
bool statement_reads_table(const Statement& st, std::string_view table) {
    if (const auto* c = std::get_if<stmt::Compound>(&st.v))
        return statement_reads_table(*c->left, table) || statement_reads_table(*c->right, table);
    const auto* s = std::get_if<stmt::Select>(&st.v);
    if (!s) return false;
    // With a subquery in FROM, `table` is not compared, since the rows come from that subquery; it
    // is searched separately below.
    if (!s->from_subquery && ascii_ieq(s->table, table)) return true;
    if (s->join && ascii_ieq(s->join->table, table)) return true;
    for (const auto& j : s->extra_joins)
        if (ascii_ieq(j.table, table)) return true;
    if (s->from_subquery && statement_reads_table(*s->from_subquery->first, table)) return true;
    return subqueries_read_table(*s, table);
}

bool condition_subqueries_read(const WhereExpr& w, std::string_view table) {
    return std::visit(
        [&](const auto& n) {
            using N = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<N, where::And> || std::is_same_v<N, where::Or>)
                return condition_subqueries_read(*n.left, table) || condition_subqueries_read(*n.right, table);
            else if constexpr (std::is_same_v<N, where::InSubquery> || std::is_same_v<N, where::Exists> ||
                               std::is_same_v<N, where::ScalarSubqueryComparison> ||
                               std::is_same_v<N, where::SubqueryComparison>)
                return statement_reads_table(*n.subquery, table);
            else
                return false;
        },
        w.v);
}

}  // namespace

// Reports on nested subqueries only, so a table in the select's own FROM does not count here.
// Select items and grouping are text and have to be parsed again, while WHERE and HAVING already
// hold their subqueries as statements.
bool subqueries_read_table(const stmt::Select& s, std::string_view table) {
    auto text_reads = [&](std::string_view text) {
        for (const auto& piece : extract_subqueries(text))
            if (const auto* st = std::get_if<Statement>(&piece); st && statement_reads_table(*st, table)) return true;
        return false;
    };
    for (const auto& c : s.columns)
        if (text_reads(c)) return true;
    if (s.group_by)
        for (const auto& g : *s.group_by)
            if (text_reads(g)) return true;
    if (s.where_clause && condition_subqueries_read(*s.where_clause, table)) return true;
    return s.having && condition_subqueries_read(*s.having, table);
}

// Splits text into alternating text and parsed subqueries, in order. "a + (SELECT n FROM t) * 2"
// gives "a +", the statement and "* 2"; the subquery's parentheses appear in no piece. An empty
// result means that no subquery was found or the text did not lex.
std::vector<SubqueryPiece> extract_subqueries(std::string_view text) {
    std::vector<SubqueryPiece> pieces;
    if (!contains_select(text)) return pieces;
    auto lexed = tokenize_sql(text);
    if (!lexed) return pieces;
    Tokens t = *lexed;
    size_t last = 0, i = 0;
    bool found = false;
    while (i < t.size()) {
        if (t[i].is(Tok::OpenParen) && i + 1 < t.size() && t[i + 1].is(Tok::Select)) {
            size_t pos = i + 1;
            auto q = parse_compound_select(t, pos);
            // The parse must stop exactly at the closing parenthesis. Otherwise the tokens stay
            // ordinary text and the scan moves on by one, so a subquery further inside can still
            // be found.
            if (q && pos < t.size() && t[pos].is(Tok::CloseParen)) {
                if (i > last) pieces.emplace_back(tokens_to_text(t.subspan(last, i - last)));
                pieces.emplace_back(std::move(*q));
                found = true;
                // Jumping past the parenthesis keeps deeper subqueries inside this statement
                // instead of listing them again.
                last = i = pos + 1;
                continue;
            }
        }
        ++i;
    }
    if (!found) return {};
    if (last < t.size()) pieces.emplace_back(tokens_to_text(t.subspan(last)));
    return pieces;
}

// The alias is cut off first so that only the expression is searched. Statements are moved out in
// text order and the text pieces are dropped.
std::vector<Statement> select_item_subqueries(std::string_view item) {
    std::string_view s = trim_ascii(item);
    auto [found, p] = find_top_level_as(s);
    if (found) s = trim_ascii(s.substr(0, p));
    std::vector<Statement> out;
    for (auto& piece : extract_subqueries(s))
        if (auto* st = std::get_if<Statement>(&piece)) out.push_back(std::move(*st));
    return out;
}

}  // namespace pelmora
