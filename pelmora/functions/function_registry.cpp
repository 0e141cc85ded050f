/*
 * Maps normalised names to shared functions behind a reader-writer lock and fills the map with the
 * built-ins. Registration, look-up and contains pass the name through normalize_function_name, so
 * the spellings they accept agree. call gets its function from find, which releases the lock
 * before returning, and then runs it unlocked. That lets a running function use the registry
 * itself, even to register another function.
 */
#include "pelmora/functions/function_registry.h"

#include <mutex>

#include "pelmora/functions/datetime_functions.h"
#include "pelmora/functions/numeric_text.h"
#include "pelmora/functions/scalar_functions.h"

namespace pelmora {

ScalarFunction make_scalar_function(ScalarFn fn) { return std::make_shared<const ScalarFn>(std::move(fn)); }

std::string normalize_function_name(std::string_view name) {
    std::string out(trim_white_space(name));
    for (char& c : out) {
        // Bytes of non-ASCII UTF-8 characters lie outside a to z, so they pass through unchanged.
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::shared_ptr<FunctionRegistry> FunctionRegistry::with_builtins() {
    auto registry = std::make_shared<FunctionRegistry>();
    // The registry is filled before it is handed out, so no other thread can see it with only some
    // of the built-ins.
    register_builtin_functions(*registry);
    return registry;
}

void FunctionRegistry::register_function(std::string_view name, ScalarFunction fn) {
    // The key is built before the lock is taken, which keeps the exclusive section down to the map
    // update.
    std::string key = normalize_function_name(name);
    std::unique_lock lock(mutex_);
    // Replacing drops only the map's reference. A call already running the old function holds its
    // own and finishes with it.
    functions_.insert_or_assign(std::move(key), std::move(fn));
}

DbResult<std::optional<Value>> FunctionRegistry::call(std::string_view name, std::span<const Value> args) const {
    // Held by its own copy: a concurrent replacement cannot free it under us.
    const ScalarFunction fn = find(name);
    // An empty optional means no function was found, which differs from a function that ran and
    // returned a NULL value.
    if (!fn) return std::optional<Value>();
    auto result = (*fn)(args);
    if (!result) return std::unexpected(std::move(result.error()));
    return std::optional<Value>(std::move(*result));
}

ScalarFunction FunctionRegistry::find(std::string_view name) const {
    std::string key = normalize_function_name(name);
    std::shared_lock lock(mutex_);
    auto it = functions_.find(key);
    // The shared pointer is copied while the lock is still held. Returning a reference or iterator
    // instead would leave the caller exposed to a concurrent replacement or rehash.
    return it == functions_.end() ? nullptr : it->second;
}

bool FunctionRegistry::contains(std::string_view name) const {
    std::string key = normalize_function_name(name);
    std::shared_lock lock(mutex_);
    return functions_.contains(key);
}

size_t FunctionRegistry::size() const {
    std::shared_lock lock(mutex_);
    return functions_.size();
}

void register_builtin_functions(FunctionRegistry& r) {
    // The pointer parameter fixes the signature the built-ins must have. Each use of this lambda
    // makes a new shared object, so functions with several names are made once below and reused.
    auto fn = [](DbResult<Value> (*f)(std::span<const Value>)) { return make_scalar_function(f); };
    auto length = fn(sql_length);
    auto coalesce = fn(sql_coalesce);
    auto ceil = fn(sql_ceil);
    auto power = fn(sql_power);
    r.register_function("UPPER", fn(sql_upper));
    r.register_function("LOWER", fn(sql_lower));
    r.register_function("LENGTH", length);
    r.register_function("LEN", length);
    r.register_function("ABS", fn(sql_abs));
    r.register_function("ROUND", fn(sql_round));
    r.register_function("COALESCE", coalesce);
    r.register_function("CONCAT", fn(sql_concat));
    r.register_function("SUBSTR", fn(sql_substr));
    r.register_function("TRIM", fn(sql_trim));
    r.register_function("LTRIM", fn(sql_ltrim));
    r.register_function("RTRIM", fn(sql_rtrim));
    r.register_function("REVERSE", fn(sql_reverse));
    // IFNULL is the same object as COALESCE, so a change to sql_coalesce affects both names.
    r.register_function("IFNULL", coalesce);
    r.register_function("NULLIF", fn(sql_nullif));
    r.register_function("REPLACE", fn(sql_replace));
    r.register_function("INSTR", fn(sql_instr));
    r.register_function("TYPEOF", fn(sql_typeof));
    r.register_function("FLOOR", fn(sql_floor));
    r.register_function("CEIL", ceil);
    r.register_function("CEILING", ceil);
    r.register_function("SQRT", fn(sql_sqrt));
    r.register_function("POWER", power);
    r.register_function("POW", power);
    r.register_function("MOD", fn(sql_mod));
    r.register_function("HEX", fn(sql_hex));
    r.register_function("DATE", fn(sql_date));
    r.register_function("TIME", fn(sql_time));
    r.register_function("DATETIME", fn(sql_datetime));
    r.register_function("STRFTIME", fn(sql_strftime));
    r.register_function("UNIXEPOCH", fn(sql_unixepoch));
    r.register_function("JULIANDAY", fn(sql_julianday));
}

}  // namespace pelmora
