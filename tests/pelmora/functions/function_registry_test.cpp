/*
 * Exercises a function registry from outside: how it looks names up, how it reports an unknown
 * name or a failing function, and what happens when a function is replaced while it runs or calls
 * back into the registry. Many checks go through call_text, which flattens the result of a call to
 * one string. Each test builds its own registry, so a replacement made in one cannot reach
 * another.
 */
#include "pelmora/functions/function_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/pelmora/functions/value_builders.h"

namespace pelmora {
namespace {

using namespace pelmora::test;

// A call has three outcomes: an error from the function, an empty optional when the name is not
// registered, and a value. "none" is therefore distinct from a null result, which value_debug
// shows as "Null".
std::string call_text(const FunctionRegistry& r, const char* name, std::vector<Value> args) {
    auto got = r.call(name, args);
    if (!got) return "error: " + got.error().message();
    if (!*got) return "none";
    return value_debug(**got);
}

TEST(FunctionRegistry, HoldsTheBuiltins) {
    auto r = FunctionRegistry::with_builtins();
    // LENGTH and LEN count as two entries, since an alias is registered under its own name.
    EXPECT_EQ(r->size(), 32u);
    for (const char* name : {"UPPER", "LEN", "IFNULL", "CEILING", "POW", "HEX", "DATE", "TIME", "DATETIME",
                             "STRFTIME", "UNIXEPOCH", "JULIANDAY"}) {
        auto got = r->call(name, {});
        ASSERT_TRUE(got.has_value()) << name;
        EXPECT_TRUE(got->has_value()) << name;
    }
    // The PEL_ functions and vector distances belong to the evaluator, not the registry.
    EXPECT_EQ(call_text(*r, "PEL_CLASSIFY", {}), "none");
}

TEST(FunctionRegistry, NameNormalisation) {
    auto r = FunctionRegistry::with_builtins();
    EXPECT_EQ(call_text(*r, "upper", {T("a")}), "Text(\"A\")");
    EXPECT_EQ(call_text(*r, "UpPeR", {T("a")}), "Text(\"A\")");
    EXPECT_EQ(call_text(*r, " \tupper\n\xC2\xA0", {T("a")}), "Text(\"A\")");
    // Whitespace is dropped at the ends only; a space inside stays part of the name.
    EXPECT_EQ(call_text(*r, "UP PER", {T("a")}), "none");
    EXPECT_EQ(call_text(*r, "nosuch", {}), "none");
    EXPECT_EQ(normalize_function_name(" l\xC3\xA9n "), "L\xC3\xA9N");  // non-ASCII keeps its case
    EXPECT_EQ(call_text(*r, "l\xC3\x89n", {}), "none");
}

TEST(FunctionRegistry, ErrorsPassThroughAndLeaveItUsable) {
    auto r = FunctionRegistry::with_builtins();
    EXPECT_EQ(call_text(*r, "ABS", {T("x")}), "error: Constraint violation: Cannot compute ABS on Text(\"x\")");
    EXPECT_EQ(call_text(*r, "ABS", {I(-2)}), "Integer(2)");
}

TEST(FunctionRegistry, ReplacingOneNameLeavesItsAlias) {
    auto r = FunctionRegistry::with_builtins();
    r->register_function("length", make_scalar_function([](std::span<const Value>) -> DbResult<Value> {
                             return Value::integer(-1);
                         }));
    // The lower-case name lands on the existing LENGTH entry, so the count does not grow.
    EXPECT_EQ(r->size(), 32u);
    EXPECT_EQ(call_text(*r, "LENGTH", {T("abc")}), "Integer(-1)");
    EXPECT_EQ(call_text(*r, "LEN", {T("abc")}), "Integer(3)");
    // Registries of two databases are separate.
    auto other = FunctionRegistry::with_builtins();
    EXPECT_EQ(call_text(*other, "LENGTH", {T("abc")}), "Integer(3)");
}

TEST(FunctionRegistry, RunningCallFinishesWithItsFunction) {
    auto r = FunctionRegistry::with_builtins();
    std::atomic<bool> started{false}, release{false};
    r->register_function("SLOW", make_scalar_function([&](std::span<const Value>) -> DbResult<Value> {
                             started = true;
                             while (!release) std::this_thread::yield();
                             return Value::text("old");
                         }));
    std::string first;
    // The thread writes first and the test reads it after join, so it needs no lock.
    std::thread t([&] { first = call_text(*r, "SLOW", {}); });
    while (!started) std::this_thread::yield();
    // The function runs outside the lock: registering and calling proceed meanwhile.
    r->register_function("SLOW", make_scalar_function([](std::span<const Value>) -> DbResult<Value> {
                             return Value::text("new");
                         }));
    // release is still false here, so a lookup that found the old function would spin forever
    // instead of returning.
    EXPECT_EQ(call_text(*r, "SLOW", {}), "Text(\"new\")");
    release = true;
    t.join();
    EXPECT_EQ(first, "Text(\"old\")");
}

TEST(FunctionRegistry, FunctionMayReachTheRegistry) {
    auto r = FunctionRegistry::with_builtins();
    FunctionRegistry* raw = r.get();
    // The captured plain pointer stays valid because r outlives the call. The inner call would
    // deadlock if the registry held a non-recursive lock while running a function.
    r->register_function("SHOUT", make_scalar_function([raw](std::span<const Value> args) -> DbResult<Value> {
                             auto inner = raw->call("UPPER", args);
                             if (!inner) return std::unexpected(inner.error());
                             return **inner;
                         }));
    EXPECT_EQ(call_text(*r, "shout", {T("hi")}), "Text(\"HI\")");
}

}  // namespace
}  // namespace pelmora
