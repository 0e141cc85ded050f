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

}  // namespace pelmora::test
