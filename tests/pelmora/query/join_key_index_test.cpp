// JoinKeyIndex against a plain list of key groups: every key's rows in the order they were
// added, over key sets that crowd the open-addressing table (runs of equal low bits, the
// ends of the Integer range, wrap-around at the table's end), duplicates, NULLs and kinds
// that hold equal numbers but never pair.
#include "pelmora/query/join_key_index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace pelmora {
namespace {

// The pairing rule as the joins state it: NULL pairs with nothing; otherwise two keys pair
// when their group keys are equal (Integers by value, kinds apart).
struct ReferenceIndex {
    std::vector<std::pair<Value, std::vector<uint32_t>>> groups;
    void add(const Value& key, uint32_t row) {
        if (key.is_null()) return;
        for (auto& [k, rows] : groups)
            if (values_eq_as_key(GroupKey{k.to_group_key()}, GroupKey{key.to_group_key()})) {
                rows.push_back(row);
                return;
            }
        groups.push_back({key, {row}});
    }
    std::vector<uint32_t> find(const Value& key) const {
        if (key.is_null()) return {};
        for (const auto& [k, rows] : groups)
            if (values_eq_as_key(GroupKey{k.to_group_key()}, GroupKey{key.to_group_key()})) return rows;
        return {};
    }
};

std::vector<Value> integers(std::initializer_list<int64_t> v) {
    std::vector<Value> out;
    for (int64_t x : v) out.push_back(Value::integer(x));
    return out;
}

struct Case {
    std::string name;
    std::vector<Value> keys;  // row i's key
};

std::vector<Case> cases() {
    constexpr int64_t lo = std::numeric_limits<int64_t>::min();
    constexpr int64_t hi = std::numeric_limits<int64_t>::max();
    std::vector<Case> out;
    out.push_back({"empty", {}});
    out.push_back({"only NULLs", {Value::null(), Value::null()}});
    out.push_back({"one key", integers({42})});
    Case dense{"unique keys, descending", {}};
    for (int64_t i = 1000; i >= 1; --i) dense.keys.push_back(Value::integer(i));
    out.push_back(dense);
    Case dup{"duplicates interleaved", {}};
    for (int64_t i = 0; i < 500; ++i) dup.keys.push_back(i % 9 == 4 ? Value::null() : Value::integer((i * 5) % 7 - 3));
    out.push_back(dup);
    out.push_back({"ends of the range", integers({hi, lo, 0, -1, 1, lo + 1, hi - 1, lo, hi, 0, lo, -1})});
    // Keys equal in their low bits land on few slots of a small table: long probe runs that
    // wrap past the table's end.
    Case crowded{"equal low bits", {}};
    for (int64_t i = 0; i < 300; ++i) crowded.keys.push_back(Value::integer(static_cast<int64_t>(static_cast<uint64_t>(i % 150) << 54)));
    out.push_back(crowded);
    Case top{"top bit only", {}};
    for (int64_t i = 0; i < 20; ++i) top.keys.push_back(Value::integer(i % 2 ? lo : 0));
    out.push_back(top);
    Case holes{"dense with holes and duplicates", {}};
    for (int64_t i = 0; i < 400; ++i) holes.keys.push_back(Value::integer(-50 + (i * 37) % 300 * (i % 5 == 0 ? 1 : 2)));
    out.push_back(holes);
    // Dense ranges at both ends of the Integer range, and ranges either side of the width
    // past which keys are hashed (twice the rows, and 16).
    out.push_back({"dense at the top", integers({hi, hi - 3, hi - 1, hi, hi - 7})});
    out.push_back({"dense at the bottom", integers({lo + 2, lo, lo + 9, lo})});
    for (int64_t width : {2 * 20 + 15, 2 * 20 + 16}) {
        Case edge{"20 rows spanning " + std::to_string(width), {}};
        for (int64_t i = 0; i < 20; ++i) edge.keys.push_back(Value::integer(i == 19 ? 1000 + width : 1000 + i * 2));
        out.push_back(edge);
    }
    out.push_back({"kinds apart",
                   {Value::integer(1), Value::real(1.0), Value::text("1"), Value::null(), Value::blob({1}), Value::integer(1),
                    Value::real(-0.0), Value::real(0.0), Value::integer(0), Value::real(std::nan("")), Value::text("1"),
                    Value::real(std::nan("")), Value::text(""), Value::integer(1)}});
    return out;
}

TEST(JoinKeyIndex, FindsEveryKeysRowsInTheirOrder) {
    for (const Case& c : cases()) {
        JoinKeyIndex index;
        ReferenceIndex want;
        for (size_t r = 0; r < c.keys.size(); ++r) {
            index.add(c.keys[r], static_cast<uint32_t>(r));
            want.add(c.keys[r], static_cast<uint32_t>(r));
        }
        index.finish();
        // Every key added, its neighbours, and keys of the other kinds.
        std::vector<Value> probes = c.keys;
        for (const Value& k : c.keys)
            if (k.kind() == Value::Kind::Integer) {
                const int64_t v = k.as_integer();
                if (v != std::numeric_limits<int64_t>::max()) probes.push_back(Value::integer(v + 1));
                if (v != std::numeric_limits<int64_t>::min()) probes.push_back(Value::integer(v - 1));
                probes.push_back(Value::real(static_cast<double>(v)));
                probes.push_back(Value::text(std::to_string(v)));
            }
        probes.push_back(Value::null());
        probes.push_back(Value::integer(7777));
        size_t rows = 0;
        for (const Value& p : probes) {
            const auto got = index.find(p);
            EXPECT_EQ(std::vector<uint32_t>(got.begin(), got.end()), want.find(p)) << c.name << ": " << value_debug(p);
        }
        for (const auto& g : want.groups) rows += g.second.size();
        EXPECT_EQ(index.size(), rows) << c.name;
        EXPECT_EQ(index.distinct(), want.groups.size()) << c.name;
    }
}

}  // namespace
}  // namespace pelmora
