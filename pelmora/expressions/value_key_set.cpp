/*
 * Sorts the members of an IN list into one hash set per scalar kind, so that most look-ups cost
 * one or two probes. Integers and reals live in separate sets, and key_set_contains tries the
 * other set through an exact conversion. Reals must pass through real_key both when stored and
 * when looked up, or equal zeros would miss each other. Blobs and vectors have no hash and are
 * searched one by one.
 */
#include "pelmora/expressions/value_key_set.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>

namespace pelmora {

using K = Value::Kind;

namespace {

// -0.0 == 0.0 holds, so both zeros get the key of 0.0.
uint64_t real_key(double x) { return std::bit_cast<uint64_t>(x == 0.0 ? 0.0 : x); }

// The i64 a real stands for exactly, when it is a whole number in range.
std::optional<int64_t> whole_real(double x) {
    // The negated form also turns away NaN, for which both comparisons are false. The range must
    // be checked before the cast.
    if (!(x >= -9223372036854775808.0 && x < 9223372036854775808.0)) return std::nullopt;
    auto n = static_cast<int64_t>(x);
    if (static_cast<double>(n) != x) return std::nullopt;
    return n;
}

bool same_member(const Value& a, const Value& b) {
    if (a.kind() != b.kind()) return false;
    if (a.kind() == K::Blob) return a.as_blob() == b.as_blob();
    if (a.kind() == K::Vector) {
        const auto& x = a.as_vector();
        const auto& y = b.as_vector();
        if (x.size() != y.size()) return false;
        // Elements compare as numbers, so 0.0 matches -0.0, and a vector holding NaN does not
        // match even itself.
        for (size_t i = 0; i < x.size(); ++i)
            if (!(x[i] == y[i])) return false;
        return true;
    }
    return false;
}

}  // namespace

ValueKeySet build_value_key_set(const std::vector<Value>& values) {
    ValueKeySet s;
    for (const auto& v : values) {
        switch (v.kind()) {
            case K::Null: s.has_null = true; break;
            case K::Integer: s.integers.insert(v.as_integer()); break;
            case K::Real:
                if (!std::isnan(v.as_real())) s.reals.insert(real_key(v.as_real()));
                break;
            case K::Text: s.texts.insert(v.as_text()); break;
            case K::Blob:
            case K::Vector: s.others.push_back(v); break;
        }
    }
    return s;
}

SharedKeySet make_shared_key_set(const std::vector<Value>& values) {
    return std::make_shared<const ValueKeySet>(build_value_key_set(values));
}

bool key_set_contains(const ValueKeySet& set, const Value& v) {
    switch (v.kind()) {
        case K::Null: return false;
        case K::Integer: {
            int64_t i = v.as_integer();
            if (set.integers.contains(i)) return true;
            if (set.reals.empty()) return false;
            // Only a real that is exactly this integer matches it.
            auto d = static_cast<double>(i);
            // whole_real also refuses 2^63, to which INT64_MAX rounds, so the cast back stays
            // defined.
            auto back = whole_real(d);
            return back && *back == i && set.reals.contains(real_key(d));
        }
        case K::Real: {
            double x = v.as_real();
            if (std::isnan(x)) return false;
            if (set.reals.contains(real_key(x))) return true;
            // Real 3.0 also matches a stored integer 3, while 3.5 ends here with no whole number.
            auto n = whole_real(x);
            return n && set.integers.contains(*n);
        }
        case K::Text: return set.texts.contains(v.as_text());
        case K::Blob:
        case K::Vector:
            for (const auto& m : set.others)
                if (same_member(m, v)) return true;
            return false;
    }
    return false;
}

std::vector<Value> collect_key_set_values(const ValueKeySet& set) {
    std::vector<Value> out;
    for (int64_t i : set.integers) out.push_back(Value::integer(i));
    for (uint64_t r : set.reals) out.push_back(Value::real(std::bit_cast<double>(r)));
    for (const auto& t : set.texts) out.push_back(Value::text(t));
    size_t listed = out.size();
    for (const auto& m : set.others) {
        bool seen = false;
        // Only entries after the scalars are searched. Equal debug text also counts as a
        // duplicate, which can catch vectors that same_member rejects because of a NaN.
        for (size_t i = listed; i < out.size() && !seen; ++i) seen = same_member(out[i], m) || value_debug(out[i]) == value_debug(m);
        if (!seen) out.push_back(m);
    }
    return out;
}

std::vector<int64_t> sorted_rowids_from_set(const ValueKeySet& set) {
    std::vector<int64_t> out(set.integers.begin(), set.integers.end());
    for (uint64_t r : set.reals)
        if (auto n = whole_real(std::bit_cast<double>(r))) out.push_back(*n);
    // A set holding 2 and 2.0 yields 2 twice. std::unique removes only neighbours, so the sort has
    // to come first.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace pelmora
