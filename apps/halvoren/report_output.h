// How a command that renders one report finishes: the report on standard output and status
// 0, or "error: …" on standard error and status 1.
#pragma once

#include <expected>
#include <ostream>
#include <string>

namespace halvoren {

template <typename E>
int print_report(const std::expected<std::string, E>& report, std::ostream& out, std::ostream& err) {
    if (!report) {
        err << "error: " << report.error().message() << '\n';
        err.flush();
        return 1;
    }
    out << *report;
    out.flush();
    return 0;
}

}  // namespace halvoren
