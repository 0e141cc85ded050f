// The JOIN case of exec_vs_sqlite.
#pragma once

#include <cstdint>
#include <string>

namespace exec_bench {

// `orders` orders (id, customer_id, amount) over `orders / 10` customers (INTEGER PRIMARY KEY
// id, name) on both sides, then SELECT o.amount, c.name FROM orders o JOIN customers c ON
// o.customer_id = c.id, whole, a few times per side in alternating rounds. Prints the rates
// in rows per second; false on a failure or a wrong row count.
bool run_join_case(uint64_t orders, const std::string& dir);

}  // namespace exec_bench
