/*
 * Saves repeated parsing for prepared statements. A text without placeholders is parsed once, when
 * it is prepared. With placeholders, early calls bind and parse in full; when the same parameter
 * kinds come a second time, a parsed template is built, and later calls copy it and put their
 * values into its WHERE literals. The templates and the kinds seen so far are shared state guarded
 * by one mutex, which is not held while parsing.
 */
#include "pelmora/database/prepared.h"

#include <algorithm>
#include <bit>
#include <string>
#include <utility>

#include "pelmora/sql/lexer.h"
#include "pelmora/sql/parser.h"

namespace pelmora {

namespace {

using LiteralSlots = std::vector<std::pair<std::vector<uint32_t>, Value*>>;

// Every literal of the WHERE tree a parameter can become: comparison values and IN-list
// values under AND and OR. Subqueries and texts are left out, so a parameter landing there
// is found nowhere and gives no shape.
void collect_literals(WhereExpr& w, std::vector<uint32_t>& path, LiteralSlots& out) {
    // A path records the turns down the tree, 0 for left and 1 for right, and ends with the
    // position inside an IN list. For a = ? AND (b = ? OR c IN (?, ?)) the paths are {0}, {1,0},
    // {1,1,0} and {1,1,1}. The shared path vector is restored before returning.
    auto pair = [&](WhereExpr& left, WhereExpr& right) {
        path.push_back(0);
        collect_literals(left, path, out);
        path.back() = 1;
        collect_literals(right, path, out);
        path.pop_back();
    };
    if (auto* a = std::get_if<where::And>(&w.v)) {
        pair(*a->left, *a->right);
    } else if (auto* o = std::get_if<where::Or>(&w.v)) {
        pair(*o->left, *o->right);
    } else if (auto* c = std::get_if<where::Condition>(&w.v)) {
        // The pointer leads into the tree itself, so the collected list is valid only while that
        // tree is neither moved nor changed.
        out.emplace_back(path, &c->cond.value);
    } else if (auto* in = std::get_if<where::InList>(&w.v)) {
        for (uint32_t k = 0; k < in->values.size(); ++k) {
            path.push_back(k);
            out.emplace_back(path, &in->values[k]);
            path.pop_back();
        }
    }
}

// Walks a path made by collect_literals back to its literal, so both must number branches alike. A
// WHERE that is a single comparison has the empty path. A path that does not fit the tree gives
// null.
Value* literal_at(WhereExpr& w, std::span<const uint32_t> path) {
    if (auto* a = std::get_if<where::And>(&w.v))
        return path.empty() ? nullptr : literal_at(path[0] ? *a->right : *a->left, path.subspan(1));
    if (auto* o = std::get_if<where::Or>(&w.v))
        return path.empty() ? nullptr : literal_at(path[0] ? *o->right : *o->left, path.subspan(1));
    if (auto* c = std::get_if<where::Condition>(&w.v)) return path.empty() ? &c->cond.value : nullptr;
    if (auto* in = std::get_if<where::InList>(&w.v))
        return path.size() == 1 && path[0] < in->values.size() ? &in->values[path[0]] : nullptr;
    return nullptr;
}

// Statements other than SELECT, and a SELECT without WHERE, give null and therefore never get a
// usable template.
WhereExpr* top_where(Statement& st) {
    auto* s = std::get_if<stmt::Select>(&st.v);
    return s && s->where_clause ? &*s->where_clause : nullptr;
}

// A value of the kind that no statement text plausibly holds, different for each parameter.
std::optional<Value> probe_value(Value::Kind kind, size_t i) {
    const uint64_t n = static_cast<uint64_t>(i) + 1;
    switch (kind) {
        case Value::Kind::Null: return std::nullopt;  // every NULL looks alike
        case Value::Kind::Integer:
            // Multiplying by an odd constant modulo 2^64 and then XOR-ing are both one-to-one, so
            // different parameters get different integers.
            return Value::integer(static_cast<int64_t>(0x6a09e667f3bcc908ULL ^ (n * 0x9e3779b97f4a7c15ULL)));
        // Adding n to the bit pattern gives a different neighbouring double for each parameter.
        case Value::Kind::Real: return Value::real(std::bit_cast<double>(0x4005bf0a8b145769ULL + n));
        case Value::Kind::Text: return Value::text("\x01pelmora-parameter-" + std::to_string(n) + "\x02");
        case Value::Kind::Blob: {
            std::vector<uint8_t> b{0xb1, 0x0b, 0x5e, 0xed};
            for (int k = 0; k < 8; ++k) b.push_back(static_cast<uint8_t>(n >> (8 * k)));
            return Value::blob(std::move(b));
        }
        case Value::Kind::Vector: return Value::vector({0.739085133f, static_cast<float>(n), -3.5f});
    }
    return std::nullopt;
}

}  // namespace

// Lexing errors surface here. Only a text without placeholders is parsed now, because the others
// need their values bound first.
DbResult<PreparedStatement> Database::prepare(std::string_view sql) {
    auto tokens = tokenize_sql(sql);
    if (!tokens) return std::unexpected(tokens.error());
    std::optional<Statement> statement;
    const bool has_placeholder =
        std::any_of(tokens->begin(), tokens->end(), [](const Token& t) { return t.is(Tok::QuestionMark); });
    if (!has_placeholder && !tokens->empty()) {
        // A parse error is reported by every query, which parses again.
        if (auto parsed = parse_statement(*tokens)) statement = std::move(*parsed);
    }
    return PreparedStatement(*this, std::move(*tokens), std::move(statement));
}

PreparedStatement::PreparedStatement(Database db, std::vector<Token> tokens, std::optional<Statement> statement)
    : db_(std::move(db)), tokens_(std::move(tokens)), statement_(std::move(statement)) {
    // Counts in the member tokens_, since the constructor's argument has already been moved from.
    // Each question mark counts, including repeats of the same number.
    placeholders_ = static_cast<size_t>(
        std::count_if(tokens_.begin(), tokens_.end(), [](const Token& t) { return t.is(Tok::QuestionMark); }));
}

// Finds what was learned for exactly these parameter kinds. A shape whose statement is empty
// records that these kinds cannot use a template, so callers must test the statement as well as
// the pointer.
std::shared_ptr<const PreparedStatement::Shape> PreparedStatement::shape_for(std::span<const Value> params) const {
    if (params.size() != placeholders_) return nullptr;
    auto same_kinds = [&](const std::vector<Value::Kind>& kinds) {
        for (size_t i = 0; i < params.size(); ++i)
            if (params[i].kind() != kinds[i]) return false;
        return true;
    };
    std::lock_guard lock(learned_->mutex);
    for (const auto& shape : learned_->shapes)
        if (same_kinds(shape->kinds)) return shape;
    return nullptr;
}

// Needs a shape that has a statement. It works on a copy, so the shared template stays unchanged.
// The pointers can be dereferenced because the slot paths were collected from this same tree.
Statement PreparedStatement::filled(const Shape& shape, std::span<const Value> params) {
    Statement st = *shape.statement;
    WhereExpr* where = top_where(st);
    for (const Slot& slot : shape.slots) *literal_at(*where, slot.path) = params[slot.param];
    return st;
}

// Gives a statement only if a template exists already; unlike query, it does not learn one.
std::optional<Statement> PreparedStatement::shaped_statement(std::span<const Value> params) const {
    auto shape = shape_for(params);
    if (!shape || !shape->statement) return std::nullopt;
    return filled(*shape, params);
}

DbResult<std::vector<Row>> PreparedStatement::query(std::span<const Value> params) {
    if (statement_) return db_.run_statement(*statement_);
    if (tokens_.empty()) return std::vector<Row>{};
    auto shape = shape_for(params);
    if (shape && shape->statement) return db_.run_statement(filled(*shape, params));
    auto bound = bind_parameters(tokens_, params);
    if (!bound) return std::unexpected(bound.error());
    auto parsed = parse_statement(*bound);
    if (!parsed) return std::unexpected(parsed.error());
    // A shape without a statement also stops learning, so unsuitable kinds are not analysed on
    // every call. This has to come before the run, which moves parsed away.
    if (!shape) learn(params, *parsed);
    return db_.run_statement(std::move(*parsed));
}

// The first call with a set of kinds only notes it; the second pays for the extra parse. Kinds
// used once therefore cost little. Both lists stop growing at kMaxShapes.
void PreparedStatement::learn(std::span<const Value> params, const Statement& parsed) {
    std::vector<Value::Kind> kinds;
    for (const Value& v : params) kinds.push_back(v.kind());
    {
        std::lock_guard lock(learned_->mutex);
        if (learned_->shapes.size() >= kMaxShapes) return;
        auto& seen = learned_->seen;
        auto it = std::find(seen.begin(), seen.end(), kinds);
        if (it == seen.end()) {
            if (seen.size() < kMaxShapes) seen.push_back(std::move(kinds));
            return;
        }
    }
    // Done without the lock, as it binds and parses. A null result leaves the kinds in seen, so a
    // later call with other values tries again.
    auto shape = shape_of(params, parsed);
    if (!shape) return;
    std::lock_guard lock(learned_->mutex);
    auto& seen = learned_->seen;
    seen.erase(std::remove(seen.begin(), seen.end(), shape->kinds), seen.end());
    for (const auto& known : learned_->shapes)
        if (known->kinds == shape->kinds) return;  // another call learned it meanwhile
    // The size is tested again because other calls may have added shapes while the lock was free.
    if (learned_->shapes.size() < kMaxShapes) learned_->shapes.push_back(std::move(shape));
}

std::shared_ptr<const PreparedStatement::Shape> PreparedStatement::shape_of(std::span<const Value> params,
                                                                            const Statement& parsed) const {
    // Parse once more with a probe value for each parameter, find each probe at exactly one
    // literal of the WHERE, and keep the result only when this call's values put there give
    // back this call's statement.
    auto shape = std::make_shared<Shape>();
    std::vector<Value> probes;
    for (size_t i = 0; i < params.size(); ++i) {
        shape->kinds.push_back(params[i].kind());
        auto probe = probe_value(params[i].kind(), i);
        // A NULL, or a value equal to its probe, cannot be told apart, and one unequal to
        // itself (NaN) fails the final comparison: decide another time.
        if (!probe || *probe == params[i] || !(params[i] == params[i])) return nullptr;
        probes.push_back(std::move(*probe));
    }
    std::optional<Statement> probed;
    // If the probes fail to bind or parse, probed stays empty and the shape is kept as unsuitable.
    if (auto pb = bind_parameters(tokens_, probes))
        if (auto pp = parse_statement(*pb)) probed = std::move(*pp);
    WhereExpr* where = probed ? top_where(*probed) : nullptr;
    bool found_all = where != nullptr;
    if (where) {
        LiteralSlots literals;
        std::vector<uint32_t> path;
        collect_literals(*where, path, literals);
        // Counts how often each probe turns up. For a = ? AND b = ? with values 5 and 9, the
        // probes are found at {0} and {1}, and filling those slots gives a = 5 AND b = 9 again.
        std::vector<size_t> seen(params.size(), 0);
        for (const auto& [at, value] : literals)
            for (size_t i = 0; i < probes.size(); ++i)
                if (*value == probes[i]) {
                    ++seen[i];
                    shape->slots.push_back(Slot{i, at});
                }
        // Zero hits mean the parameter landed outside the collected literals, for example in a
        // subquery; two or more mean it is used repeatedly. Either rules the template out.
        found_all = std::all_of(seen.begin(), seen.end(), [](size_t n) { return n == 1; });
    }
    if (found_all) {
        shape->statement = std::move(probed);
        // Comparing with the real parse catches a statement that depends on a parameter in some
        // way the slots do not reproduce.
        if (!(filled(*shape, params) == parsed)) shape->statement.reset();
    }
    // The shape is returned even without a statement, so learn stores the negative result; only a
    // null return means undecided.
    if (!shape->statement) shape->slots.clear();
    return shape;
}

}  // namespace pelmora
