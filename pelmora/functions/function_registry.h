// FunctionRegistry: the per-database map from normalised function name to a shared scalar
// function. Names are normalised by trimming Unicode white space and upper-casing ASCII
// letters only. Thread-safe: calls share a read lock held only for the look-up; the
// function itself runs outside the lock, so it may reach the registry again.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pelmora/error/db_error.h"
#include "pelmora/sql/value.h"

namespace pelmora {

using ScalarFn = std::function<DbResult<Value>(std::span<const Value>)>;
// Immutable and shared; any number of threads may call one at once.
using ScalarFunction = std::shared_ptr<const ScalarFn>;

[[nodiscard]] ScalarFunction make_scalar_function(ScalarFn fn);

// " upper\t" -> "UPPER"; non-ASCII letters and inner white space are left as they are.
[[nodiscard]] std::string normalize_function_name(std::string_view name);

class FunctionRegistry {
public:
    // A new registry holding the 32 built-in functions.
    [[nodiscard]] static std::shared_ptr<FunctionRegistry> with_builtins();

    // Stores `fn` under the normalised name, replacing any function there.
    void register_function(std::string_view name, ScalarFunction fn);

    // None when no function has the name; otherwise the function's value or its error.
    [[nodiscard]] DbResult<std::optional<Value>> call(std::string_view name, std::span<const Value> args) const;

    // The function under the name (normalised as above), or null: callers that run one
    // function for many rows look it up once.
    [[nodiscard]] ScalarFunction find(std::string_view name) const;

    // Whether a function has the name (normalised as above).
    [[nodiscard]] bool contains(std::string_view name) const;
    [[nodiscard]] size_t size() const;

private:
    mutable std::shared_mutex mutex_;
    std::unordered_map<std::string, ScalarFunction> functions_;  // guarded by mutex_
};

// Registers the 32 built-in names in their fixed order; aliases share one function.
void register_builtin_functions(FunctionRegistry& registry);

}  // namespace pelmora
