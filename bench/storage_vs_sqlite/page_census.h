// Page census of a database file after the storage sequence: how many pages each tree holds
// and how full its leaves are, on either side.
#pragma once

#include <string>

namespace storage_bench {

void print_pelmora_census(const std::string& path);
void print_sqlite_census(const std::string& path);

}  // namespace storage_bench
