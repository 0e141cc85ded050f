/*
 * Gives the syntax tree its out-of-line parts: names for the enums, debug text and equality for
 * the types whose meaningful fields depend on a `kind` tag, and the copy, move and destruction of
 * the two recursive variants. The tagged types look at `kind` first and then only at the fields
 * that kind uses. WhereExpr and Statement pass their whole variant to tree_debug and tree_eq,
 * which is how a nested condition or subquery is reached.
 */
#include "pelmora/sql/statement.h"

#include <type_traits>

#include "pelmora/sql/sql_text.h"

namespace pelmora {

// The enumerator's value is the array index, so the strings must stay in declaration order:
// LessThan is 3 and reads n[3]. A new enumerator needs its string at the same position, or later
// names shift and the last one reads past the end. The same holds for the other arrays here.
const char* enum_name(CompareOp v) {
    static const char* n[] = {"Equals", "NotEquals", "GreaterThan", "LessThan", "GreaterOrEqual", "LessOrEqual",
                              "Like", "NotLike", "Match", "IsNull", "IsNotNull"};
    return n[static_cast<int>(v)];
}
const char* enum_name(JoinType v) {
    static const char* n[] = {"Inner", "Left", "Right", "Full", "Cross"};
    return n[static_cast<int>(v)];
}
const char* enum_name(CompoundOp v) {
    static const char* n[] = {"Union", "UnionAll", "Intersect", "Except"};
    return n[static_cast<int>(v)];
}
const char* enum_name(TraverseDirection v) {
    static const char* n[] = {"Outgoing", "Incoming", "Both"};
    return n[static_cast<int>(v)];
}
const char* enum_name(TriggerTiming v) { return v == TriggerTiming::Before ? "Before" : "After"; }
const char* enum_name(TriggerEvent v) {
    static const char* n[] = {"Insert", "Update", "Delete"};
    return n[static_cast<int>(v)];
}
const char* enum_name(ForeignKeyAction v) {
    static const char* n[] = {"NoAction", "Restrict", "Cascade", "SetNull"};
    return n[static_cast<int>(v)];
}

void DataType::debug_into(std::string& out) const {
    static const char* n[] = {"Integer", "Real", "Text", "Blob", "Vector"};
    out += n[static_cast<int>(kind)];
    // A Vector with dims 3 prints as Vector(3); the other kinds print their bare name.
    if (kind == Kind::Vector) out += "(" + std::to_string(dims) + ")";
}

void DefaultValue::debug_into(std::string& out) const {
    switch (kind) {
        case Kind::Null: out += "Null"; break;
        case Kind::Integer: out += "Integer(" + std::to_string(integer) + ")"; break;
        case Kind::RealBits: out += "RealBits(" + std::to_string(real_bits) + ")"; break;
        case Kind::Text:
            out += "Text(";
            write_quoted_text(text, out);
            out += ')';
            break;
        case Kind::Blob:
            out += "Blob(";
            tree_debug(out, blob);
            out += ')';
            break;
        case Kind::CurrentTimestamp: out += "CurrentTimestamp"; break;
    }
}

bool DefaultValue::tree_equals(const DefaultValue& o) const {
    if (kind != o.kind) return false;
    switch (kind) {
        case Kind::Integer: return integer == o.integer;
        // Compared as stored bits, not as floating-point numbers: patterns that differ in any bit
        // are unequal, and equal patterns are equal even if they encode a NaN.
        case Kind::RealBits: return real_bits == o.real_bits;
        case Kind::Text: return text == o.text;
        case Kind::Blob: return blob == o.blob;
        // Null and CurrentTimestamp have no payload, so the equal kinds already decide it.
        default: return true;
    }
}

void ConflictAction::debug_into(std::string& out) const {
    switch (kind) {
        case Kind::Abort: out += "Abort"; break;
        case Kind::Replace: out += "Replace"; break;
        case Kind::Ignore: out += "Ignore"; break;
        case Kind::DoUpdate:
            out += "DoUpdate(";
            tree_debug(out, values);
            out += ')';
            break;
        case Kind::DoUpdateExprs:
            out += "DoUpdateExprs { values: ";
            tree_debug(out, values);
            out += ", exprs: ";
            tree_debug(out, exprs);
            out += " }";
            break;
    }
    // The target is independent of the kind, so it is appended after whichever text was written
    // above.
    if (target) {
        out += " on ";
        tree_debug(out, *target);
    }
}

bool ConflictAction::tree_equals(const ConflictAction& o) const {
    // The target counts for each kind, but the lists only for the kinds that use them: two Abort
    // actions are equal whatever their lists hold.
    if (kind != o.kind || target != o.target) return false;
    if (kind == Kind::DoUpdate) return tree_eq(values, o.values);
    if (kind == Kind::DoUpdateExprs) return tree_eq(values, o.values) && tree_eq(exprs, o.exprs);
    return true;
}

// The declared noexcept of the moves below is what the compiler would have given them.
static_assert(std::is_nothrow_move_constructible_v<WhereExpr::Variant> &&
              std::is_nothrow_move_assignable_v<WhereExpr::Variant>);
static_assert(std::is_nothrow_move_constructible_v<Statement::Variant> &&
              std::is_nothrow_move_assignable_v<Statement::Variant>);

// Statement is a complete type here, which it is not yet where the header defines WhereExpr.
WhereExpr::WhereExpr(const WhereExpr&) = default;
WhereExpr::WhereExpr(WhereExpr&&) noexcept = default;
WhereExpr& WhereExpr::operator=(const WhereExpr&) = default;
WhereExpr& WhereExpr::operator=(WhereExpr&&) noexcept = default;
WhereExpr::~WhereExpr() = default;
void WhereExpr::debug_into(std::string& out) const { tree_debug(out, v); }
bool WhereExpr::tree_equals(const WhereExpr& o) const { return tree_eq(v, o.v); }

Statement::Statement(const Statement&) = default;
Statement::Statement(Statement&&) noexcept = default;
Statement& Statement::operator=(const Statement&) = default;
Statement& Statement::operator=(Statement&&) noexcept = default;
Statement::~Statement() = default;
void Statement::debug_into(std::string& out) const { tree_debug(out, v); }
bool Statement::tree_equals(const Statement& o) const { return tree_eq(v, o.v); }

// The pointer leads into `cols`, so it dangles once the vector is destroyed or reallocates.
const ColumnDef* column_def_by_name(const std::vector<ColumnDef>& cols, std::string_view name) {
    for (const ColumnDef& c : cols)
        if (ascii_ieq(c.name, name)) return &c;
    return nullptr;
}

}  // namespace pelmora
