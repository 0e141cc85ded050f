#include "pelmora/expressions/compiled_expression.h"

#include "pelmora/expressions/condition_eval.h"
#include "pelmora/expressions/expression_eval.h"
#include "pelmora/expressions/expression_text.h"
#include "pelmora/state/text_scan.h"
#include "pelmora/functions/numeric_text.h"
#include "pelmora/functions/scalar_functions.h"
#include "pelmora/pel/pel_sql_call.h"

namespace pelmora {

using exec_text::ieq;
using exec_text::istarts_with;
using exec_text::trim;

struct CompiledExpression::Node {
    enum class Kind : uint8_t { Literal, Column, Infix, Negate, Call, Case } kind = Kind::Literal;
    Value literal;
    size_t column = 0;
    char op = 0;
    std::vector<Node> kids;
    ScalarFunction fn;
    bool cuts_text = false;  // a call of the built-in SUBSTR, which can cut a text in place
    // Case: kids are the operand (when there is one), each WHEN's value (operand form),
    // each THEN's result, then the ELSE result (when there is one); `conditions` holds each
    // WHEN's condition in the searched form.
    bool case_operand = false, case_else = false;
    size_t case_arms = 0;
    std::vector<std::shared_ptr<const CompiledCondition::Node>> conditions;
    // A call's argument list, kept from row to row so its values keep their storage. A
    // compiled expression serves one statement on one thread at a time.
    mutable std::vector<Value> args;
};

namespace {

using Node = CompiledExpression::Node;
using NodeKind = Node::Kind;

// Deeper texts keep the text evaluator, which also reports its nesting limit.
constexpr int kMaxCompiledDepth = 32;

// What reading a text gave: a node, not this form (the caller tries the next reading), or
// refused (the whole compilation is given up).
struct Reading {
    enum class Kind : uint8_t { Node, None, Refused } kind = Kind::Refused;
    Node node;
};
Reading refused() { return {}; }
Reading none() { return {Reading::Kind::None, {}}; }
Reading node(Node n) { return {Reading::Kind::Node, std::move(n)}; }
Node literal(Value v) {
    Node n;
    n.literal = std::move(v);
    return n;
}

struct Compiler;
std::shared_ptr<const CompiledCondition::Node> compile_condition_root(Compiler& c, const ConditionTree& t);
bool test_condition(const CompiledCondition::Node& n, std::span<const Value> values);
void mark_condition_columns(const CompiledCondition::Node& n, std::vector<bool>& mask);

struct Compiler {
    const Row& probe;  // the names, with one NULL per name
    const FunctionRegistry* registry;
    int depth = 0;

    std::optional<size_t> column(std::string_view t) const { return probe.find(t); }

    // eval_operand's steps.
    Reading operand(std::string_view text) {
        std::string_view t = trim(text);
        if (t.empty()) return node(literal(Value::null()));
        if (auto q = read_quoted_literal(t)) return node(literal(Value::text(std::move(*q))));
        if (t.size() == 4) {
            if (ieq(t, "NULL")) return node(literal(Value::null()));
            if (ieq(t, "TRUE")) return node(literal(Value::integer(1)));
        }
        if (t.size() == 5 && ieq(t, "FALSE")) return node(literal(Value::integer(0)));
        if (auto i = read_integer_literal(t)) return node(literal(Value::integer(*i)));
        if (exec_detail::looks_numeric_start(t))
            if (auto f = read_decimal_number(t)) return node(literal(Value::real(*f)));
        Reading e = expression(t);
        if (e.kind != Reading::Kind::None) return e;
        if (auto c = column(t)) {
            Node n;
            n.kind = NodeKind::Column;
            n.column = *c;
            return node(std::move(n));
        }
        return refused();
    }

    // eval_expression's steps; the call forms other than registry calls are refused.
    Reading expression(std::string_view text) {
        if (++depth > kMaxCompiledDepth) return refused();
        struct Leave {
            int& d;
            ~Leave() { --d; }
        } leave{depth};
        std::string_view s = strip_outer_parens(text);
        if (s.empty()) return none();
        const exec_detail::InfixSplit sp = exec_detail::infix_split(s);
        if (sp.op) {
            std::string_view left = trim(s.substr(0, sp.pos));
            std::string_view right = trim(s.substr(sp.pos + sp.len));
            if (!left.empty() && !right.empty()) {
                Reading l = operand(left);
                if (l.kind != Reading::Kind::Node) return refused();
                Reading r = operand(right);
                if (r.kind != Reading::Kind::Node) return refused();
                Node n;
                n.kind = NodeKind::Infix;
                n.op = sp.op;
                n.kids.push_back(std::move(l.node));
                n.kids.push_back(std::move(r.node));
                return node(std::move(n));
            }
        }
        if (s[0] == '-') {
            // As eval_expression: the smallest Integer is a negative literal.
            if (auto i = read_integer_literal(s)) return node(literal(Value::integer(*i)));
            std::string_view rest = trim(s.substr(1));
            if (!rest.empty()) {
                Reading v = operand(rest);
                if (v.kind != Reading::Kind::Node) return refused();
                Node n;
                n.kind = NodeKind::Negate;
                n.kids.push_back(std::move(v.node));
                return node(std::move(n));
            }
        }
        if (istarts_with(s, "CASE")) return case_form(s);
        if (s.back() != ')' || s.find('(') == std::string_view::npos) return none();
        if (istarts_with(s, "IIF") || istarts_with(s, "CAST") || istarts_with(s, "VECTOR_") || is_pel_sql_call(s))
            return refused();
        const size_t open = s.find('(');
        const std::string_view name = trim(s.substr(0, open));
        const FunctionRegistry& builtins = builtin_function_registry();
        ScalarFunction fn;
        if (registry && registry != &builtins) fn = registry->find(name);
        if (!fn) fn = builtins.find(name);
        if (!fn) return refused();
        Node n;
        n.kind = NodeKind::Call;
        n.fn = std::move(fn);
        for (std::string_view a : split_call_args(s.substr(open + 1, s.size() - open - 2))) {
            Reading r = operand(a);
            if (r.kind != Reading::Kind::Node) return refused();
            n.kids.push_back(std::move(r.node));
        }
        using Builtin = DbResult<Value> (*)(std::span<const Value>);
        const Builtin* target = n.fn->target<Builtin>();
        n.cuts_text = target && *target == &sql_substr && !n.kids.empty() && n.kids.size() <= 3;
        return node(std::move(n));
    }

    // eval_case's steps; a form it would not evaluate through to a value, or a WHEN text
    // that fails as a condition, is refused.
    Reading case_form(std::string_view s) {
        auto form = exec_detail::read_case_form(s);
        if (!form || form->malformed) return refused();
        Node n;
        n.kind = NodeKind::Case;
        n.case_arms = form->arms.size();
        auto add = [&](std::string_view text) {
            Reading r = operand(text);
            if (r.kind != Reading::Kind::Node) return false;
            n.kids.push_back(std::move(r.node));
            return true;
        };
        if (!form->operand.empty()) {
            n.case_operand = true;
            if (!add(form->operand)) return refused();
            for (const auto& arm : form->arms)
                if (!add(arm.condition)) return refused();
        } else {
            for (const auto& arm : form->arms) {
                auto tree = exec_detail::case_condition(arm.condition);
                if (!tree) return refused();
                auto c = compile_condition_root(*this, *tree);
                if (!c) return refused();
                n.conditions.push_back(std::move(c));
            }
        }
        for (const auto& arm : form->arms)
            if (!add(arm.result)) return refused();
        if (form->else_result) {
            n.case_else = true;
            if (!add(*form->else_result)) return refused();
        }
        return node(std::move(n));
    }
};

Row probe_row(const ColumnNames& names) { return Row(names, std::vector<Value>(names ? names->size() : 0)); }

DbResult<Value> eval_node(const Node& n, std::span<const Value> values);

// The node's value where it already lies (a literal, a column), else computed into `tmp`.
DbResult<const Value*> value_at(const Node& n, std::span<const Value> values, Value& tmp) {
    if (n.kind == NodeKind::Literal) return &n.literal;
    if (n.kind == NodeKind::Column) return n.column < values.size() ? &values[n.column] : &n.literal;
    auto v = eval_node(n, values);
    if (!v) return std::unexpected(v.error());
    tmp = std::move(*v);
    return &tmp;
}

// The bytes of a Text the node gives, where they can be had without building the value: a
// Text column or literal, or the built-in SUBSTR of one. None for anything else (NULL, other
// kinds, other forms, an argument that fails), and the caller evaluates the node instead.
std::optional<std::string_view> text_view(const Node& n, std::span<const Value> values) {
    if (n.kind == NodeKind::Literal || n.kind == NodeKind::Column) {
        const Value& v = n.kind == NodeKind::Literal ? n.literal : n.column < values.size() ? values[n.column] : n.literal;
        if (v.kind() != Value::Kind::Text) return std::nullopt;
        return std::string_view(v.as_text());
    }
    if (n.kind != NodeKind::Call || !n.cuts_text) return std::nullopt;
    auto text = text_view(n.kids[0], values);
    if (!text) return std::nullopt;
    Value start_tmp, length_tmp;
    const Value* bounds[2] = {nullptr, nullptr};
    for (size_t i = 1; i < n.kids.size(); ++i) {
        const Node& k = n.kids[i];
        if (k.kind == NodeKind::Literal) {
            bounds[i - 1] = &k.literal;
            continue;
        }
        auto v = value_at(k, values, i == 1 ? start_tmp : length_tmp);
        if (!v) return std::nullopt;
        bounds[i - 1] = *v;
    }
    const auto [begin, end] = substr_range(*text, bounds[0], bounds[1]);
    return text->substr(begin, end - begin);
}

// A concatenation of two texts, or a cut of one, as one or two pieces, each operand's text
// read through `view`; false when the node is neither or an operand is not a text in place.
template <typename View>
bool join_or_cut(const Node& n, View view, std::string_view& first, std::string_view& second) {
    if (n.kind == NodeKind::Infix && n.op == '|') {
        auto l = view(n.kids[0]);
        if (!l) return false;
        auto r = view(n.kids[1]);
        if (!r) return false;
        first = *l;
        second = *r;
        return true;
    }
    if (n.kind != NodeKind::Call || !n.cuts_text) return false;
    auto t = view(n);
    if (!t) return false;
    first = *t;
    second = {};
    return true;
}

bool text_pieces(const Node& n, std::span<const Value> values, std::string_view& first, std::string_view& second) {
    return join_or_cut(n, [&](const Node& k) { return text_view(k, values); }, first, second);
}

// text_view over a row given by its columns' texts (none: the column holds no Text), for
// cuts whose bounds are literals; none wherever text_view would read a value or evaluate.
std::optional<std::string_view> text_view_of(const Node& n, std::span<const std::optional<std::string_view>> texts) {
    if (n.kind == NodeKind::Literal) {
        if (n.literal.kind() != Value::Kind::Text) return std::nullopt;
        return std::string_view(n.literal.as_text());
    }
    if (n.kind == NodeKind::Column) return n.column < texts.size() ? texts[n.column] : std::nullopt;
    if (n.kind != NodeKind::Call || !n.cuts_text) return std::nullopt;
    auto text = text_view_of(n.kids[0], texts);
    if (!text) return std::nullopt;
    const Value* bounds[2] = {nullptr, nullptr};
    for (size_t i = 1; i < n.kids.size(); ++i) {
        if (n.kids[i].kind != NodeKind::Literal) return std::nullopt;
        bounds[i - 1] = &n.kids[i].literal;
    }
    const auto [begin, end] = substr_range(*text, bounds[0], bounds[1]);
    return text->substr(begin, end - begin);
}

DbResult<Value> eval_node(const Node& n, std::span<const Value> values) {
    // Texts joined or cut straight from the row, as apply_infix and SUBSTR would give them.
    if (std::string_view a, b; text_pieces(n, values, a, b)) {
        std::string s;
        s.reserve(a.size() + b.size());
        s.append(a).append(b);
        return Value::text(std::move(s));
    }
    switch (n.kind) {
        case NodeKind::Literal: return n.literal;
        case NodeKind::Column: return n.column < values.size() ? values[n.column] : Value::null();
        case NodeKind::Infix: {
            Value lt, rt;
            auto l = value_at(n.kids[0], values, lt);
            if (!l) return std::unexpected(l.error());
            auto r = value_at(n.kids[1], values, rt);
            if (!r) return std::unexpected(r.error());
            return apply_infix(n.op, **l, **r);
        }
        case NodeKind::Negate: {
            Value t;
            auto v = value_at(n.kids[0], values, t);
            if (!v) return std::unexpected(v.error());
            return negate_value(**v);
        }
        case NodeKind::Call: {
            if (n.kids.size() == 1) {
                Value t;
                auto v = value_at(n.kids[0], values, t);
                if (!v) return std::unexpected(v.error());
                return (*n.fn)(std::span<const Value>(*v, 1));
            }
            std::vector<Value>& args = n.args;
            args.resize(n.kids.size());
            for (size_t i = 0; i < n.kids.size(); ++i) {
                auto v = value_at(n.kids[i], values, args[i]);
                if (!v) return std::unexpected(v.error());
                if (*v != &args[i]) args[i] = **v;
            }
            return (*n.fn)(args);
        }
        case NodeKind::Case: {
            size_t at = 0;
            Value operand_tmp;
            const Value* operand = nullptr;
            if (n.case_operand) {
                auto v = value_at(n.kids[at++], values, operand_tmp);
                if (!v) return std::unexpected(v.error());
                operand = *v;
            }
            const size_t results = at + (n.case_operand ? n.case_arms : 0);
            for (size_t w = 0; w < n.case_arms; ++w) {
                bool matched;
                if (operand) {
                    Value t;
                    auto v = value_at(n.kids[at + w], values, t);
                    if (!v) return std::unexpected(v.error());
                    matched = compare_with_operator(*operand, CompareOp::Equals, **v);
                } else {
                    matched = test_condition(*n.conditions[w], values);
                }
                if (matched) return eval_node(n.kids[results + w], values);
            }
            if (n.case_else) return eval_node(n.kids.back(), values);
            return Value::null();
        }
    }
    return Value::null();
}

// The Integer a column or literal node holds, into `out`; false for any other node or kind.
inline bool leaf_integer(const Node& n, std::span<const Value> values, int64_t& out) {
    const Value* v;
    if (n.kind == NodeKind::Column) v = n.column < values.size() ? &values[n.column] : &n.literal;
    else if (n.kind == NodeKind::Literal) v = &n.literal;
    else return false;
    if (v->kind() != Value::Kind::Integer) return false;
    out = v->as_integer();
    return true;
}

// x op y as apply_infix gives it for two Integers, into `out`; false where it gives
// anything but an Integer (an overflow's Real, a division by zero's NULL).
inline bool integer_infix(char op, int64_t x, int64_t y, int64_t& out) {
    switch (op) {
        case '+': return !__builtin_add_overflow(x, y, &out);
        case '-': return !__builtin_sub_overflow(x, y, &out);
        case '*': return !__builtin_mul_overflow(x, y, &out);
        case '/':
            if (y == 0 || (x == INT64_MIN && y == -1)) return false;
            out = x / y;
            return true;
        case '%':
            if (y == 0) return false;
            out = y == -1 ? 0 : x % y;
            return true;
        default: return false;
    }
}

// The node's value when it is an Integer made of Integer columns and literals by + - * / %,
// as apply_infix gives it, into `out`; false whenever anything else would come out (NULL, a
// Real from an overflow, a division by zero, another kind), and the caller evaluates the
// node instead. A flag and an out-parameter rather than an optional, and the common shape
// (a column and a literal) without recursion: this runs for every row a walk tests.
bool integer_value(const Node& n, std::span<const Value> values, int64_t& out) {
    if (n.kind != NodeKind::Infix) return leaf_integer(n, values, out);
    int64_t x = 0, y = 0;
    const Node& a = n.kids[0];
    const Node& b = n.kids[1];
    if (a.kind == NodeKind::Infix ? !integer_value(a, values, x) : !leaf_integer(a, values, x)) return false;
    if (b.kind == NodeKind::Infix ? !integer_value(b, values, y) : !leaf_integer(b, values, y)) return false;
    return integer_infix(n.op, x, y, out);
}

void mark_node(const Node& n, std::vector<bool>& mask) {
    if (n.kind == NodeKind::Column) {
        if (mask.size() <= n.column) mask.resize(n.column + 1, false);
        mask[n.column] = true;
    }
    for (const Node& k : n.kids) mark_node(k, mask);
    for (const auto& c : n.conditions) mark_condition_columns(*c, mask);
}

}  // namespace

namespace {

using Read = Reading (Compiler::*)(std::string_view);

std::shared_ptr<const Node> compile_root(std::string_view text, const ColumnNames& names,
                                         const FunctionRegistry* registry, Read read) {
    const Row probe = probe_row(names);
    Compiler c{probe, registry};
    Reading r = (c.*read)(text);
    if (r.kind != Reading::Kind::Node) return nullptr;
    return std::make_shared<const Node>(std::move(r.node));
}

}  // namespace

std::optional<CompiledExpression> CompiledExpression::of(std::shared_ptr<const Node> root) {
    if (!root) return std::nullopt;
    CompiledExpression out;
    out.root_ = std::move(root);
    return out;
}

std::optional<CompiledExpression> CompiledExpression::operand(std::string_view text, const ColumnNames& names,
                                                              const FunctionRegistry* registry) {
    return of(compile_root(text, names, registry, &Compiler::operand));
}

std::optional<CompiledExpression> CompiledExpression::expression(std::string_view text, const ColumnNames& names,
                                                                 const FunctionRegistry* registry) {
    return of(compile_root(text, names, registry, &Compiler::expression));
}

DbResult<Value> CompiledExpression::eval(std::span<const Value> values) const { return eval_node(*root_, values); }

DbResult<void> CompiledExpression::eval_into(std::span<const Value> values, Value& out) const {
    if (std::string_view a, b; text_pieces(*root_, values, a, b)) {
        if (out.kind() != Value::Kind::Text) out = Value::text({});
        std::string& s = out.text_mut();
        s.reserve(a.size() + b.size());
        s.assign(a).append(b);
        return {};
    }
    auto v = eval_node(*root_, values);
    if (!v) return std::unexpected(v.error());
    out = std::move(*v);
    return {};
}

bool CompiledExpression::text_pieces_of(std::span<const std::optional<std::string_view>> texts,
                                        std::string_view& first, std::string_view& second) const {
    return join_or_cut(*root_, [&](const Node& k) { return text_view_of(k, texts); }, first, second);
}

void CompiledExpression::mark_columns(std::vector<bool>& mask) const { mark_node(*root_, mask); }

// --- conditions ---

struct CompiledCondition::Node {
    enum class Kind : uint8_t { And, Or, Compare, ColumnCompare, Constant } kind = Kind::Constant;
    bool constant = false;
    CompareOp op = CompareOp::Equals;
    Value value;
    std::vector<CompiledExpression::Node> operands;  // Compare: one; ColumnCompare: two
    std::vector<Node> kids;                          // And, Or: two
    std::optional<std::string> like_head;            // LIKE / NOT LIKE 'head%'
    // Compare of an Integer column, or of one such column and an Integer literal by + - * / %,
    // against an Integer (id <= 100, id % 10 = 0): the column and the literal, read without
    // walking the operand.
    enum class IntShape : uint8_t { None, Column, ColumnByLiteral } int_shape = IntShape::None;
    size_t int_column = 0;
    char int_op = 0;
    int64_t int_literal = 0;
};

namespace {

using CNode = CompiledCondition::Node;
using CKind = CNode::Kind;

// resolve_named's steps: a literal, a column by the row's name rule, else an expression.
std::optional<Node> condition_operand(Compiler& c, std::string_view text) {
    if (auto lit = condition_literal(text)) return literal(std::move(*lit));
    if (auto col = c.column(text)) {
        Node n;
        n.kind = NodeKind::Column;
        n.column = *col;
        return n;
    }
    // The JSON and dotted references of row_value_by_reference stay with the text reader.
    std::string_view t = trim(text);
    if (istarts_with(t, "JSON_EXTRACT(") || text.find('.') != std::string_view::npos) return std::nullopt;
    Reading r = c.expression(text);
    if (r.kind != Reading::Kind::Node) return std::nullopt;
    return std::move(r.node);
}

std::optional<CNode> compile_condition(Compiler& c, const ConditionTree& t) {
    CNode n;
    if (t.is<cond::And>() || t.is<cond::Or>()) {
        const bool is_and = t.is<cond::And>();
        const auto& left = is_and ? *t.as<cond::And>().left : *t.as<cond::Or>().left;
        const auto& right = is_and ? *t.as<cond::And>().right : *t.as<cond::Or>().right;
        auto l = compile_condition(c, left);
        if (!l) return std::nullopt;
        auto r = compile_condition(c, right);
        if (!r) return std::nullopt;
        n.kind = is_and ? CKind::And : CKind::Or;
        n.kids.push_back(std::move(*l));
        n.kids.push_back(std::move(*r));
        return n;
    }
    if (t.is<cond::Constant>()) {
        n.constant = t.as<cond::Constant>().value;
        return n;
    }
    if (t.is<cond::Compare>()) {
        const auto& x = t.as<cond::Compare>();
        auto o = condition_operand(c, x.column);
        if (!o) return std::nullopt;
        n.kind = CKind::Compare;
        n.op = x.op;
        n.value = x.value;
        n.operands.push_back(std::move(*o));
        if ((n.op == CompareOp::Like || n.op == CompareOp::NotLike) && n.value.kind() == Value::Kind::Text)
            if (auto head = like_literal_head(n.value.as_text())) n.like_head = std::string(*head);
        if (n.value.kind() == Value::Kind::Integer) {
            const Node& a = n.operands[0];
            if (a.kind == NodeKind::Column) {
                n.int_shape = CNode::IntShape::Column;
                n.int_column = a.column;
            } else if (a.kind == NodeKind::Infix && a.kids[0].kind == NodeKind::Column &&
                       a.kids[1].kind == NodeKind::Literal && a.kids[1].literal.kind() == Value::Kind::Integer) {
                n.int_shape = CNode::IntShape::ColumnByLiteral;
                n.int_column = a.kids[0].column;
                n.int_op = a.op;
                n.int_literal = a.kids[1].literal.as_integer();
            }
        }
        return n;
    }
    if (t.is<cond::ColumnCompare>()) {
        const auto& x = t.as<cond::ColumnCompare>();
        auto l = condition_operand(c, x.left);
        if (!l) return std::nullopt;
        auto r = condition_operand(c, x.right);
        if (!r) return std::nullopt;
        n.kind = CKind::ColumnCompare;
        n.op = x.op;
        n.operands.push_back(std::move(*l));
        n.operands.push_back(std::move(*r));
        return n;
    }
    return std::nullopt;
}

bool test_node(const CNode& n, std::span<const Value> values) {
    switch (n.kind) {
        case CKind::And: return test_node(n.kids[0], values) && test_node(n.kids[1], values);
        case CKind::Or: return test_node(n.kids[0], values) || test_node(n.kids[1], values);
        case CKind::Constant: return n.constant;
        case CKind::Compare: {
            // An Integer column, or Integer arithmetic (id % 10 = 0), against an Integer compares
            // the numbers alone, as compare_with_operator compares two Integers.
            if (n.value.kind() == Value::Kind::Integer &&
                (n.operands[0].kind == NodeKind::Infix || n.operands[0].kind == NodeKind::Column)) {
                int64_t x = 0;
                bool integer = false;
                if (n.int_shape != CNode::IntShape::None) {
                    if (n.int_column < values.size() && values[n.int_column].kind() == Value::Kind::Integer) {
                        x = values[n.int_column].as_integer();
                        integer = n.int_shape == CNode::IntShape::Column || integer_infix(n.int_op, x, n.int_literal, x);
                    }
                } else {
                    integer = integer_value(n.operands[0], values, x);
                }
                if (integer) {
                    const int64_t y = n.value.as_integer();
                    switch (n.op) {
                        case CompareOp::Equals: return x == y;
                        case CompareOp::NotEquals: return x != y;
                        case CompareOp::GreaterThan: return x > y;
                        case CompareOp::LessThan: return x < y;
                        case CompareOp::GreaterOrEqual: return x >= y;
                        case CompareOp::LessOrEqual: return x <= y;
                        default: break;
                    }
                }
            }
            Value t;
            auto v = value_at(n.operands[0], values, t);
            if (!v) return false;
            if (n.like_head && (*v)->kind() == Value::Kind::Text)
                if (auto matched = like_head_match(*n.like_head, (*v)->as_text()))
                    return n.op == CompareOp::Like ? *matched : !*matched;
            return compare_with_operator(**v, n.op, n.value);
        }
        case CKind::ColumnCompare: {
            Value lt, rt;
            auto l = value_at(n.operands[0], values, lt);
            if (!l) return false;
            auto r = value_at(n.operands[1], values, rt);
            return r && compare_with_operator(**l, n.op, **r);
        }
    }
    return false;
}

void mark_condition(const CNode& n, std::vector<bool>& mask) {
    for (const auto& o : n.operands) mark_node(o, mask);
    for (const auto& k : n.kids) mark_condition(k, mask);
}

}  // namespace

namespace {

std::shared_ptr<const CompiledCondition::Node> compile_condition_root(Compiler& c, const ConditionTree& t) {
    auto n = compile_condition(c, t);
    if (!n) return nullptr;
    return std::make_shared<const CNode>(std::move(*n));
}

bool test_condition(const CompiledCondition::Node& n, std::span<const Value> values) { return test_node(n, values); }

void mark_condition_columns(const CompiledCondition::Node& n, std::vector<bool>& mask) { mark_condition(n, mask); }

}  // namespace

std::optional<CompiledCondition> CompiledCondition::compile(const ConditionTree& t, const ColumnNames& names,
                                                            const FunctionRegistry* registry) {
    const Row probe = probe_row(names);
    Compiler c{probe, registry};
    auto n = compile_condition(c, t);
    if (!n) return std::nullopt;
    CompiledCondition out;
    out.root_ = std::make_shared<const Node>(std::move(*n));
    return out;
}

bool CompiledCondition::test(std::span<const Value> values) const { return test_node(*root_, values); }

void CompiledCondition::mark_columns(std::vector<bool>& mask) const { mark_condition(*root_, mask); }

}  // namespace pelmora
