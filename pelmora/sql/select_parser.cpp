// SELECT: select list, FROM (table, subquery or table function), joins, AS OF, WHERE,
// GROUP BY (expression texts), HAVING, ORDER BY, LIMIT/OFFSET, and the two nearest-neighbour
// forms. A SELECT without FROM takes the same clauses after its select list.
#include <algorithm>

#include "pelmora/sql/parser_internal.h"
#include "pelmora/sql/qualify.h"

namespace pelmora {

using namespace detail;

namespace {

DbResult<uint64_t> int_clause(Tokens t, size_t& pos, const char* msg) {
    if (pos >= t.size()) return end_of_input();
    const Token& tok = t[pos++];
    if (!tok.is(Tok::IntLit)) return fail(std::string(msg) + dbg(tok));
    return static_cast<uint64_t>(tok.int_value());
}

bool cross_join_at(Tokens t, size_t pos) { return is_ident_word(t, pos, "cross") && at(t, pos + 1, Tok::Join); }

// Alias after a table name; empty when none. `from_table` enables the AS OF look-ahead.
DbResult<std::string> read_alias(Tokens t, size_t& pos, bool from_table) {
    if (at(t, pos, Tok::As)) {
        if (from_table && at(t, pos + 1, Tok::Of)) return std::string();
        ++pos;
        return expect_identifier(t, pos);
    }
    if (pos < t.size() && t[pos].is(Tok::Ident) && !is_set_operation_word(t[pos].text()) && !cross_join_at(t, pos))
        return t[pos++].text();
    return std::string();
}

// SELECT ALL, the opposite of DISTINCT, keeps every row: the word is the keyword unless
// it stands where a lone column named "all" would (before ",", FROM, AS or the end).
bool select_all_at(Tokens t, size_t pos) {
    if (!is_ident_word(t, pos, "all")) return false;
    if (pos + 1 >= t.size()) return false;
    const Tok next = t[pos + 1].kind();
    return next != Tok::Comma && next != Tok::From && next != Tok::As && next != Tok::Dot &&
           next != Tok::Semicolon;
}

// One table of FROM or a JOIN: the table's name (empty for a FROM subquery or table
// function, whose alias is its name), its alias as written (empty when none) and which
// join it is (-1: FROM).
struct TableUse {
    std::string table;
    std::string alias;
    int join = -1;
};

// Aliases are folded into their tables' names (o.total becomes orders.total), so later
// stages see one name per table, except where that loses which use a column belongs to:
// a table read twice keeps the aliases of its uses, and so does a table whose own name
// qualifies a column of the query (t.b beside FROM t AS x names an outer t) or that a
// subquery of the query reads too. A kept alias is recorded on its clause and stays in the
// texts. Two uses under one name are refused.
DbResult<AliasList> fold_aliases(stmt::Select& s, const std::vector<TableUse>& uses) {
    AliasList folded;
    std::vector<std::string> names;  // the name each use is written under
    for (const TableUse& u : uses) {
        const bool aliased = !u.table.empty() && !u.alias.empty() && !ascii_ieq(u.alias, u.table);
        bool keep = false;
        if (aliased) {
            for (const TableUse& other : uses)
                if (&other != &u && ascii_ieq(other.table, u.table)) keep = true;
            keep = keep || select_uses_qualifier(s, u.table) || subqueries_read_table(s, u.table);
        }
        if (keep) {
            TableAlias& slot = u.join < 0 ? s.table_alias
                               : u.join == 0 ? s.join->alias
                                             : s.extra_joins[static_cast<size_t>(u.join - 1)].alias;
            slot.name = u.alias;
        } else if (aliased) {
            folded.emplace_back(u.alias, u.table);
        }
        names.push_back(u.alias.empty() ? u.table : u.alias);
    }
    for (size_t i = 0; i < names.size(); ++i)
        for (size_t k = 0; k < i; ++k) {
            if (!ascii_ieq(names[i], names[k])) continue;
            if (ascii_ieq(uses[i].table, uses[k].table) && uses[i].alias.empty() && uses[k].alias.empty())
                return fail("Table '" + uses[i].table + "' is read twice: give each use its own alias");
            return fail("Name '" + names[i] + "' stands for two tables in FROM");
        }
    return folded;
}

bool join_starts(Tokens t, size_t pos) {
    if (pos >= t.size()) return false;
    Tok k = t[pos].kind();
    return k == Tok::Left || k == Tok::Right || k == Tok::Full || k == Tok::Inner || k == Tok::Join ||
           cross_join_at(t, pos);
}

DbResult<std::vector<float>> vector_after_arrow(Tokens t, size_t& pos) {
    PELMORA_TRY(v, parse_literal_value(t, pos));
    if (v.kind() == Value::Kind::Vector) return v.as_vector();
    if (v.kind() == Value::Kind::Text) {
        std::string_view s = trim_ascii(v.as_text());
        if (s.size() < 2 || s.front() != '[' || s.back() != ']') return fail("Expected vector literal after <->");
        return parse_vector_components(s.substr(1, s.size() - 2));
    }
    return fail("Expected vector literal after <->, got " + value_debug(v));
}

// Whether t[begin, end) is one integer literal, perhaps signed and in parentheses.
bool only_integer_tokens(Tokens t, size_t begin, size_t end) {
    int integers = 0;
    for (size_t i = begin; i < end; ++i) {
        const Tok k = t[i].kind();
        if (k == Tok::IntLit) ++integers;
        else if (k != Tok::OpenParen && k != Tok::CloseParen && k != Tok::Plus && k != Tok::Dash) return false;
    }
    return integers == 1;
}

// WHERE, GROUP BY, HAVING, ORDER BY, LIMIT and OFFSET, with or without FROM. An ORDER BY
// on a vector distance turns the query into a nearest-neighbour search, which is returned.
DbResult<std::optional<stmt::VectorSearch>> parse_select_tail(Tokens t, size_t& pos, stmt::Select& s, bool has_from) {
    if (at(t, pos, Tok::Where)) {
        ++pos;
        PELMORA_TRY(w, parse_condition(t, pos));
        s.where_clause = std::move(w);
    }
    if (at(t, pos, Tok::Group)) {
        ++pos;
        PELMORA_CHECK(expect_token(t, pos, Token(Tok::By)));
        TextList g;
        while (true) {
            const size_t start = pos;
            PELMORA_TRY(n, parse_expression(t, pos));
            // SQL reads a lone integer here as the position of a select item; the entries
            // are grouped by as expressions, so that would be one group of everything.
            if (only_integer_tokens(t, start, pos)) return fail("GROUP BY position is not supported: " + n);
            g.push_back(std::move(n));
            if (!at(t, pos, Tok::Comma)) break;
            ++pos;
        }
        s.group_by = std::move(g);
    }
    if (at(t, pos, Tok::Having)) {
        ++pos;
        PELMORA_TRY(h, parse_condition(t, pos));
        s.having = std::move(h);
    }
    if (at(t, pos, Tok::Order)) {
        ++pos;
        PELMORA_CHECK(expect_token(t, pos, Token(Tok::By)));
        while (true) {
            PELMORA_TRY(col, parse_qualified_name(t, pos));
            if (has_from && s.order_by.empty()) {
                size_t arrow = 0;
                if (at(t, pos, Tok::LessThan) && at(t, pos + 1, Tok::Arrow)) arrow = 2;
                else if (at(t, pos, Tok::LessThan) && at(t, pos + 1, Tok::Dash) && at(t, pos + 2, Tok::GreaterThan)) arrow = 3;
                if (arrow) {
                    pos += arrow;
                    stmt::VectorSearch vs;
                    PELMORA_TRY(qv, vector_after_arrow(t, pos));
                    vs.query_vector = std::move(qv);
                    vs.top_k = 10;
                    if (at(t, pos, Tok::Limit)) {
                        ++pos;
                        PELMORA_TRY(k, int_clause(t, pos, "Expected integer for LIMIT, got "));
                        vs.top_k = k;
                    }
                    vs.columns = std::move(s.columns);
                    vs.table = std::move(s.table);
                    vs.vector_col = std::move(col);
                    vs.where_clause = std::move(s.where_clause);
                    return std::optional<stmt::VectorSearch>(std::move(vs));
                }
            }
            OrderByClause o{std::move(col), true};
            if (at(t, pos, Tok::Desc)) {
                ++pos;
                o.is_ascending = false;
            } else if (at(t, pos, Tok::Asc)) {
                ++pos;
            }
            s.order_by.push_back(std::move(o));
            if (!at(t, pos, Tok::Comma)) break;
            ++pos;
        }
    }
    if (at(t, pos, Tok::Limit)) {
        ++pos;
        PELMORA_TRY(l, int_clause(t, pos, "Expected integer for LIMIT, got "));
        s.limit = l;
    }
    if (at(t, pos, Tok::Offset)) {
        ++pos;
        const bool negative = pos < t.size() && t[pos].is(Tok::IntLit) && t[pos].int_value() < 0;
        PELMORA_TRY(o, int_clause(t, pos, "Expected integer for OFFSET, got "));
        // Stored bit for bit, -1 would skip every row; SQL reads a negative OFFSET as none.
        if (negative) return fail("Negative OFFSET is not supported: " + std::to_string(static_cast<int64_t>(o)));
        s.offset = o;
    }
    return std::optional<stmt::VectorSearch>();
}

}  // namespace

DbResult<Statement> parse_select(Tokens t, size_t& pos) {
    PELMORA_DEPTH();
    if (pos >= t.size()) return end_of_input();
    ++pos;
    stmt::Select s;
    if (at(t, pos, Tok::Distinct)) {
        ++pos;
        s.distinct = true;
    } else if (select_all_at(t, pos)) {
        ++pos;
    }
    // "*" alone is an empty list; beside other items it is an item of its own.
    if (at(t, pos, Tok::Asterisk) && !at(t, pos + 1, Tok::Comma)) {
        ++pos;
    } else {
        while (pos < t.size()) {
            if (at(t, pos, Tok::Asterisk)) {
                ++pos;
                s.columns.emplace_back("*");
            } else {
                PELMORA_TRY(item, parse_select_item(t, pos));
                s.columns.push_back(std::move(item));
            }
            if (!at(t, pos, Tok::Comma)) break;
            ++pos;
            // "SELECT a," cut off after its comma is an incomplete statement.
            if (pos >= t.size()) return fail("Unexpected end of tokens in column list");
        }
    }
    if (!at(t, pos, Tok::From)) {
        if (s.columns.empty() || std::find(s.columns.begin(), s.columns.end(), "*") != s.columns.end())
            return fail("SELECT * requires FROM");
        // Without a table there is no vector search, so the tail gives none.
        PELMORA_CHECK(parse_select_tail(t, pos, s, false));
        return Statement(std::move(s));
    }
    ++pos;
    if (pos >= t.size()) return end_of_input();
    std::vector<TableUse> uses;  // FROM and every join, in order
    const Token& src = t[pos];
    // A derived table or a table function: its name, which may be left out, after it.
    auto from_rows = [&](Statement inner, std::string alias) -> DbResult<void> {
        if (at(t, pos, Tok::As)) {
            ++pos;
            PELMORA_TRY(a, expect_identifier(t, pos));
            alias = a;
        } else if (pos < t.size() && t[pos].is(Tok::Ident) && !is_set_operation_word(t[pos].text()) &&
                   !cross_join_at(t, pos)) {
            alias = t[pos++].text();
        }
        s.table = alias;
        uses.push_back({"", alias, -1});
        s.from_subquery.emplace(Box<Statement>(std::move(inner)), std::move(alias));
        return {};
    };
    if (src.is(Tok::OpenParen)) {
        ++pos;
        // A compound select is a derived table like any other.
        PELMORA_TRY(sub, parse_compound_select(t, pos));
        PELMORA_CHECK(expect_token(t, pos, Token(Tok::CloseParen)));
        PELMORA_CHECK(from_rows(std::move(sub), "__subquery"));
    } else if (src.is(Tok::Ident) && is_external_scan_function(src.text()) && at(t, pos + 1, Tok::OpenParen)) {
        PELMORA_TRY(scan, parse_external_scan(t, pos));
        PELMORA_CHECK(from_rows(std::move(scan), "__external"));
    } else if (src.is(Tok::Ident)) {
        s.table = src.text();
        ++pos;
        PELMORA_TRY(alias, read_alias(t, pos, true));
        uses.push_back({s.table, alias, -1});
    } else {
        return fail("Expected table name, got " + dbg(src));
    }
    while (join_starts(t, pos)) {
        JoinClause j;
        if (cross_join_at(t, pos)) {
            pos += 2;
            j.join_type = JoinType::Cross;
        } else {
            Tok k = t[pos].kind();
            if (k == Tok::Left || k == Tok::Right || k == Tok::Full) {
                ++pos;
                if (at(t, pos, Tok::Outer)) ++pos;
                j.join_type = k == Tok::Left ? JoinType::Left : k == Tok::Right ? JoinType::Right : JoinType::Full;
            } else {
                if (at(t, pos, Tok::Inner)) ++pos;
                if (at(t, pos, Tok::Outer)) ++pos;
                j.join_type = JoinType::Inner;
            }
            PELMORA_CHECK(expect_token(t, pos, Token(Tok::Join)));
        }
        j.is_left = j.join_type == JoinType::Left;
        if (pos >= t.size()) return end_of_input();
        if (!t[pos].is(Tok::Ident)) return fail("Expected table name after JOIN, got " + dbg(t[pos]));
        j.table = t[pos++].text();
        PELMORA_TRY(alias, read_alias(t, pos, false));
        uses.push_back({j.table, alias, static_cast<int>(uses.size()) - 1});
        if (j.join_type != JoinType::Cross) {
            PELMORA_CHECK(expect_token(t, pos, Token(Tok::On)));
            PELMORA_TRY(l, parse_qualified_name(t, pos));
            PELMORA_CHECK(expect_token(t, pos, Token(Tok::Equals)));
            PELMORA_TRY(r, parse_qualified_name(t, pos));
            j.left_col = std::move(l);
            j.right_col = std::move(r);
        }
        if (!s.join) s.join = std::move(j);
        else s.extra_joins.push_back(std::move(j));
    }
    if (at(t, pos, Tok::Vector)) {
        ++pos;
        PELMORA_CHECK(expect_token(t, pos, Token(Tok::Near)));
        if (pos >= t.size()) return end_of_input();
        const Token& col = t[pos++];
        if (!col.is(Tok::Ident)) return fail("Expected vector column, got " + dbg(col));
        stmt::VectorSearch vs;
        vs.columns = std::move(s.columns);
        vs.table = std::move(s.table);
        vs.vector_col = col.text();
        PELMORA_CHECK(expect_token(t, pos, Token(Tok::Equals)));
        PELMORA_TRY(v, parse_literal_value(t, pos));
        if (v.kind() != Value::Kind::Vector) return fail("Expected vector literal, got " + value_debug(v));
        vs.query_vector = v.as_vector();
        PELMORA_CHECK(expect_token(t, pos, Token(Tok::Top)));
        PELMORA_TRY(k, int_clause(t, pos, "Expected integer TOP k, got "));
        vs.top_k = k;
        if (at(t, pos, Tok::Where)) {
            ++pos;
            PELMORA_TRY(w, parse_condition(t, pos));
            vs.where_clause = std::move(w);
        }
        return Statement(std::move(vs));
    }
    if (at(t, pos, Tok::As) && at(t, pos + 1, Tok::Of) && at(t, pos + 2, Tok::Timestamp)) {
        pos += 3;
        PELMORA_TRY(ts, int_clause(t, pos, "Expected integer timestamp for AS OF TIMESTAMP, got "));
        s.as_of_timestamp = ts;
    }
    PELMORA_TRY(search, parse_select_tail(t, pos, s, true));
    if (search) return Statement(std::move(*search));
    PELMORA_TRY(usable, fold_aliases(s, uses));
    if (!usable.empty()) {
        for (auto& c : s.columns) c = qualify_select_item(c, usable);
        auto fix_join = [&](JoinClause& j) {
            j.left_col = qualify_column(j.left_col, usable);
            j.right_col = qualify_column(j.right_col, usable);
        };
        if (s.join) fix_join(*s.join);
        for (auto& j : s.extra_joins) fix_join(j);
        if (s.where_clause) qualify_condition(*s.where_clause, usable);
        if (s.having) qualify_condition(*s.having, usable);
        if (s.group_by)
            for (auto& g : *s.group_by) g = rewrite_qualifiers(g, usable);
        for (auto& o : s.order_by) o.column = qualify_operand(o.column, usable);
    }
    return Statement(std::move(s));
}

}  // namespace pelmora
