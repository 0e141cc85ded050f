// Short builders for Value in table tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pelmora/sql/value.h"

namespace pelmora::test {

inline Value N() { return Value(); }
inline Value I(int64_t v) { return Value::integer(v); }
inline Value R(double v) { return Value::real(v); }
inline Value T(std::string v) { return Value::text(std::move(v)); }
inline Value B(std::vector<uint8_t> v) { return Value::blob(std::move(v)); }
inline Value V(std::vector<float> v) { return Value::vector(std::move(v)); }

// "FN(arg, arg)" with each argument as value_debug shows it, for failure messages.
inline std::string describe(const char* fn, const std::vector<Value>& args) {
    std::string s = std::string(fn) + "(";
    for (size_t i = 0; i < args.size(); ++i) s += (i ? ", " : "") + value_debug(args[i]);
    return s + ")";
}

}  // namespace pelmora::test
