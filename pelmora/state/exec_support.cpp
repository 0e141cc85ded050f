/*
 * Two stateless helpers give the wall clock in whole Unix seconds and the upper-case SQL spelling
 * of a column type.
 */
#include <chrono>

#include <fmt/format.h>

#include "pelmora/state/exec_internal.h"

namespace pelmora::exec_detail {

uint64_t unix_now() {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A clock set before 1970 counts negative, which the unsigned cast would turn into a huge
    // time.
    return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

std::string type_name_upper(const DataType& t) {
    switch (t.kind) {
        case DataType::Kind::Integer: return "INTEGER";
        case DataType::Kind::Real: return "REAL";
        case DataType::Kind::Text: return "TEXT";
        case DataType::Kind::Blob: return "BLOB";
        case DataType::Kind::Vector: return fmt::format("VECTOR({})", t.dims);
    }
    return "TEXT";
}

}  // namespace pelmora::exec_detail
