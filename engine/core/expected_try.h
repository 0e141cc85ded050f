// Early-return helpers for std::expected chains inside engine sources.
// HV_TRY(var, expr): evaluates expr; on error returns it, else binds the value to var.
#pragma once

#include <expected>
#include <utility>

#define HV_TRY(var, expr)                                                 \
    auto var##_result = (expr);                                           \
    if (!var##_result) return std::unexpected(std::move(var##_result.error())); \
    auto var = std::move(*var##_result)

#define HV_TRY_VOID(expr)                                                 \
    do {                                                                  \
        auto hv_void_result = (expr);                                     \
        if (!hv_void_result) return std::unexpected(std::move(hv_void_result.error())); \
    } while (0)
