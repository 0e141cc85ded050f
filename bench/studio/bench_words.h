// What the studio benches share: a steady clock in seconds and made-up words of two to four
// syllables, so texts and queries are reproducible from a seed.
#pragma once

#include <chrono>
#include <random>
#include <string>

namespace studio_bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

inline std::string word(std::mt19937& random) {
    static const char* const kSyllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "ze", "pu", "do", "fe", "gu", "ha"};
    std::string w;
    const int n = 2 + static_cast<int>(random() % 3);
    for (int k = 0; k < n; ++k) w += kSyllables[random() % 14];
    return w;
}

}  // namespace studio_bench
