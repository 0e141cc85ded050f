/*
 * Ids are made from a clock reading and a shared atomic counter, and the counter can be read back
 * out of an id. Passing that number to raise_record_counter_above keeps later ids clear of loaded
 * ones.
 */
#include "engine/runtime/local_store/record_id.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>

namespace halvoren {
namespace {

// The value the next id takes.
std::atomic<uint64_t> g_next_counter{1};

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

uint64_t unix_now_secs() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs > 0 ? static_cast<uint64_t>(secs) : 0;
}

std::string new_record_id(std::string_view prefix) {
    const uint64_t counter = g_next_counter.fetch_add(1);
    return fmt::format("{}_{:x}_{:x}", prefix, unix_now_secs(), counter);
}

std::optional<uint64_t> record_counter_part(std::string_view id) {
    const size_t cut = id.rfind('_');
    if (cut == std::string_view::npos) return std::nullopt;
    std::string_view hex = id.substr(cut + 1);
    if (hex.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : hex) {
        const int d = hex_digit(c);
        // Above UINT64_MAX >> 4 the top four bits are in use and the shift would lose them.
        // Otherwise "doc_65a1_1f" gives 1, then 1 * 16 + 15 = 31.
        if (d < 0 || value > (UINT64_MAX >> 4)) return std::nullopt;
        value = (value << 4) | static_cast<uint64_t>(d);
    }
    return value;
}

void raise_record_counter_above(uint64_t value) {
    // At the top of the range there is nothing above; the counter then stays where it is.
    if (value == UINT64_MAX) return;
    uint64_t current = g_next_counter.load();
    // A failed exchange reloads current, so a counter another thread has already raised past value
    // ends the loop. With value 31, a counter at 5 becomes 32 and one at 40 stays.
    while (current <= value && !g_next_counter.compare_exchange_weak(current, value + 1)) {
    }
}

}  // namespace halvoren
