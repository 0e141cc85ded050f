// Generic deep copy, equality and debug text for the syntax tree's records.
//
// A record declares its fields once with PELMORA_RECORD (named fields, debug text
// "Name { a: .., b: .. }") or PELMORA_TUPLE (unnamed fields, "Name(.., ..)"); tree_eq and
// tree_debug then follow the fields mechanically. Box<T> is an owned, deep-copied pointer.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "pelmora/sql/value.h"

// The field list is used twice, as text in kFields and as references in tie(), so names and values
// share one order. tree_debug splits the text at commas, so the arguments must be plain member
// names. tie() copies nothing, and its references last only as long as the record.
#define PELMORA_RECORD(NAME, ...)                                  \
    static constexpr const char* kName = #NAME;                    \
    static constexpr const char* kFields = #__VA_ARGS__;           \
    static constexpr bool kTuple = false;                          \
    auto tie() const { return std::tie(__VA_ARGS__); }

// kFields stays empty because the unnamed form does not read it; kTuple is what selects the
// parentheses in tree_debug.
#define PELMORA_TUPLE(NAME, ...)                                   \
    static constexpr const char* kName = #NAME;                    \
    static constexpr const char* kFields = "";                     \
    static constexpr bool kTuple = true;                           \
    auto tie() const { return std::tie(__VA_ARGS__); }

// With no fields, tree_debug writes just the name, and tree_eq folds over nothing, which makes two
// values of the type equal.
#define PELMORA_UNIT(NAME)                                         \
    static constexpr const char* kName = #NAME;                    \
    static constexpr const char* kFields = "";                     \
    static constexpr bool kTuple = true;                           \
    auto tie() const { return std::tuple<>(); }

namespace pelmora {

// Owned, never-null pointer with value semantics (copies are deep).
template <typename T>
class Box {
public:
    Box() : p_(std::make_unique<T>()) {}
    explicit Box(T v) : p_(std::make_unique<T>(std::move(v))) {}
    Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
    // A move hands over the allocation and leaves the source null. A moved-from Box may only be
    // assigned to or destroyed, since dereferencing or copying it would follow the null pointer.
    Box(Box&& o) noexcept = default;
    Box& operator=(const Box& o) {
        // The copy is complete before the old object is released. This lets o live inside the tree
        // that this Box owns, as when a node is replaced by one of its own children, and keeps the
        // old value if the copy throws.
        if (this != &o) p_ = std::make_unique<T>(*o.p_);
        return *this;
    }
    Box& operator=(Box&& o) noexcept = default;
    ~Box() = default;
    T& operator*() { return *p_; }
    // Constness carries through to the pointee, unlike with a bare unique_ptr, so a const tree
    // cannot be changed through its boxes.
    const T& operator*() const { return *p_; }
    T* operator->() { return p_.get(); }
    const T* operator->() const { return p_.get(); }

private:
    std::unique_ptr<T> p_;
};

// The alias a FROM or JOIN table keeps when the parser cannot fold it into the table's
// name (the table is read twice, or the table's own name qualifies an outer column). Empty
// in almost every statement, so the debug text shows the field only when it is set.
struct TableAlias {
    std::string name;
    // The record printer uses this to leave the field out. tree_eq still compares the names, so an
    // alias that is set differs from an empty one.
    [[nodiscard]] bool empty() const { return name.empty(); }
};

template <typename T, typename V>
inline constexpr bool kIsAlternative = false;
// True when T is exactly one of the alternatives: int matches std::variant<int, bool>, but const
// int does not.
template <typename T, typename... Ts>
inline constexpr bool kIsAlternative<T, std::variant<Ts...>> = (std::is_same_v<T, Ts> || ...);

// Detects the static members that the three macros add. A type should meet either this or
// CustomTree, not both, because the two overloads would then be ambiguous.
template <typename T>
concept TreeRecord = requires { T::kName; T::kTuple; };

// Enumerations supply their names through an ADL-found enum_name(E).
template <typename E>
concept NamedEnum = std::is_enum_v<E> && requires(E e) { { enum_name(e) } -> std::convertible_to<const char*>; };

// Types with a hand-written form (ConflictAction, DataType, DefaultValue, the unions).
template <typename T>
concept CustomTree = requires(const T& a, std::string& out) {
    // Both members must be callable on a const object, and tree_equals has to return exactly bool.
    a.debug_into(out);
    { a.tree_equals(a) } -> std::same_as<bool>;
};

inline void tree_debug(std::string& out, const std::string& s) { write_quoted_text(s, out); }
inline void tree_debug(std::string& out, bool b) { out += b ? "true" : "false"; }
// A plain int converts equally well to several of these scalar overloads, so such a field does not
// compile. Record fields need one of the exact types listed here.
inline void tree_debug(std::string& out, int64_t v) { out += std::to_string(v); }
inline void tree_debug(std::string& out, uint64_t v) { out += std::to_string(v); }
// Prints a number, not a character, because std::to_string widens the byte to int.
inline void tree_debug(std::string& out, uint8_t v) { out += std::to_string(v); }
// A separate overload keeps float digits short: 0.1f prints as 0.1, where widening to double first
// would expose the extra digits.
inline void tree_debug(std::string& out, float v) { format_debug_number(v, out); }
inline void tree_debug(std::string& out, double v) { format_debug_number(v, out); }
inline void tree_debug(std::string& out, const Value& v) { value_debug(v, out); }
inline void tree_debug(std::string& out, const TableAlias& a) { write_quoted_text(a.name, out); }
template <NamedEnum E>
void tree_debug(std::string& out, E e) { out += enum_name(e); }
template <CustomTree T>
void tree_debug(std::string& out, const T& v) { v.debug_into(out); }
// The container forms are declared before their definitions because they call each other. For
// element types purely from std, argument-dependent lookup does not search this namespace, so an
// overload has to be visible before the template that calls it. A new container form needs its
// declaration here too.
template <typename T>
void tree_debug(std::string& out, const Box<T>& b);
template <typename T>
void tree_debug(std::string& out, const std::optional<T>& o);
template <typename T>
void tree_debug(std::string& out, const std::vector<T>& v);
template <typename A, typename B>
void tree_debug(std::string& out, const std::pair<A, B>& p);
void tree_debug(std::string& out, const std::unordered_map<std::string, std::string>& m);
template <TreeRecord T>
void tree_debug(std::string& out, const T& r);
template <typename... Ts>
void tree_debug(std::string& out, const std::variant<Ts...>& v);

inline bool tree_eq(const std::string& a, const std::string& b) { return a == b; }
inline bool tree_eq(bool a, bool b) { return a == b; }
inline bool tree_eq(int64_t a, int64_t b) { return a == b; }
inline bool tree_eq(uint64_t a, uint64_t b) { return a == b; }
inline bool tree_eq(uint8_t a, uint8_t b) { return a == b; }
inline bool tree_eq(float a, float b) { return a == b; }
inline bool tree_eq(double a, double b) { return a == b; }
inline bool tree_eq(const Value& a, const Value& b) { return a.eq(b); }
inline bool tree_eq(const TableAlias& a, const TableAlias& b) { return a.name == b.name; }
template <NamedEnum E>
bool tree_eq(E a, E b) { return a == b; }
template <CustomTree T>
bool tree_eq(const T& a, const T& b) { return a.tree_equals(b); }
// Declared ahead for the same lookup reason as the tree_debug forms.
template <typename T>
bool tree_eq(const Box<T>& a, const Box<T>& b);
template <typename T>
bool tree_eq(const std::optional<T>& a, const std::optional<T>& b);
template <typename T>
bool tree_eq(const std::vector<T>& a, const std::vector<T>& b);
template <typename A, typename B>
bool tree_eq(const std::pair<A, B>& a, const std::pair<A, B>& b);
bool tree_eq(const std::unordered_map<std::string, std::string>& a, const std::unordered_map<std::string, std::string>& b);
template <TreeRecord T>
bool tree_eq(const T& a, const T& b);
template <typename... Ts>
bool tree_eq(const std::variant<Ts...>& a, const std::variant<Ts...>& b);

// A Box leaves no mark in the text; its content prints as if it were held directly.
template <typename T>
void tree_debug(std::string& out, const Box<T>& b) { tree_debug(out, *b); }
template <typename T>
void tree_debug(std::string& out, const std::optional<T>& o) {
    if (!o) {
        out += "None";
        return;
    }
    out += "Some(";
    tree_debug(out, *o);
    out += ')';
}
template <typename T>
void tree_debug(std::string& out, const std::vector<T>& v) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ", ";
        tree_debug(out, v[i]);
    }
    out += ']';
}
template <typename A, typename B>
void tree_debug(std::string& out, const std::pair<A, B>& p) {
    out += '(';
    tree_debug(out, p.first);
    out += ", ";
    tree_debug(out, p.second);
    out += ')';
}
inline void tree_debug(std::string& out, const std::unordered_map<std::string, std::string>& m) {
    out += '{';
    bool first = true;
    // The iteration order of an unordered_map is unspecified, so two equal maps with several
    // entries may print differently. Compare maps with tree_eq, not by their text.
    for (const auto& [k, v] : m) {
        if (!first) out += ", ";
        first = false;
        tree_debug(out, k);
        out += ": ";
        tree_debug(out, v);
    }
    out += '}';
}
template <TreeRecord T>
void tree_debug(std::string& out, const T& r) {
    out += T::kName;
    auto fields = r.tie();
    constexpr size_t n = std::tuple_size_v<decltype(fields)>;
    if constexpr (n == 0) {
        return;
    } else if constexpr (T::kTuple) {
        out += '(';
        size_t i = 0;
        // The comma fold runs left to right, and i is zero only for the first field, so the fields
        // 1 and 2 print as "(1, 2)".
        std::apply([&](const auto&... f) { ((out += (i++ ? ", " : ""), tree_debug(out, f)), ...); }, fields);
        out += ')';
    } else {
        out += " { ";
        std::string_view names = T::kFields;
        size_t i = 0;
        auto one = [&](const auto& f) {
            // Takes one name off the front for each field visited. From "a, b" the first call gets
            // "a" and leaves " b"; the second finds no comma, takes the rest and strips the
            // leading space.
            size_t comma = names.find(',');
            std::string_view name = names.substr(0, comma);
            names = comma == std::string_view::npos ? std::string_view() : names.substr(comma + 1);
            // The skip has to come after the name is consumed, or the following fields would print
            // under the wrong names.
            if constexpr (std::is_same_v<std::decay_t<decltype(f)>, TableAlias>)
                if (f.empty()) return;
            // Counts printed fields, not visited ones, so a skipped alias in first place leaves no
            // stray comma.
            if (i++) out += ", ";
            while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
            out += name;
            out += ": ";
            tree_debug(out, f);
        };
        std::apply([&](const auto&... f) { (one(f), ...); }, fields);
        out += " }";
    }
}
template <typename... Ts>
void tree_debug(std::string& out, const std::variant<Ts...>& v) {
    // Only the held alternative is printed, without its index, so two alternatives with the same
    // text look alike here although tree_eq tells them apart.
    std::visit([&](const auto& x) { tree_debug(out, x); }, v);
}

template <typename T>
bool tree_eq(const Box<T>& a, const Box<T>& b) { return tree_eq(*a, *b); }
template <typename T>
bool tree_eq(const std::optional<T>& a, const std::optional<T>& b) {
    // After this test both sides are set or both are empty, so checking a alone is enough before
    // dereferencing the two.
    if (a.has_value() != b.has_value()) return false;
    return !a || tree_eq(*a, *b);
}
template <typename T>
bool tree_eq(const std::vector<T>& a, const std::vector<T>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!tree_eq(a[i], b[i])) return false;
    return true;
}
template <typename A, typename B>
bool tree_eq(const std::pair<A, B>& a, const std::pair<A, B>& b) {
    return tree_eq(a.first, b.first) && tree_eq(a.second, b.second);
}
inline bool tree_eq(const std::unordered_map<std::string, std::string>& a,
                    const std::unordered_map<std::string, std::string>& b) {
    // Keys are unique, so with equal sizes it is enough to find each entry of a in b; no second
    // pass from b is needed.
    if (a.size() != b.size()) return false;
    for (const auto& [k, v] : a) {
        auto it = b.find(k);
        if (it == b.end() || it->second != v) return false;
    }
    return true;
}
template <TreeRecord T>
bool tree_eq(const T& a, const T& b) {
    auto x = a.tie();
    auto y = b.tie();
    // The index sequence walks both tuples in step. The fold stops at the first unequal field, in
    // declaration order.
    return [&]<size_t... I>(std::index_sequence<I...>) {
        return (tree_eq(std::get<I>(x), std::get<I>(y)) && ...);
    }(std::make_index_sequence<std::tuple_size_v<decltype(x)>>());
}
template <typename... Ts>
bool tree_eq(const std::variant<Ts...>& a, const std::variant<Ts...>& b) {
    if (a.index() != b.index()) return false;
    return std::visit(
        [&](const auto& x) {
            using X = std::decay_t<decltype(x)>;
            // Fetching by type requires each alternative type to occur once in the variant,
            // otherwise this does not compile. The index test above guarantees that b holds an X,
            // so std::get does not throw.
            return tree_eq(x, std::get<X>(b));
        },
        a);
}

template <typename T>
std::string tree_debug_text(const T& v) {
    std::string s;
    tree_debug(s, v);
    return s;
}

}  // namespace pelmora
