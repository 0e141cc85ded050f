// GET "/api/status" names the kernel path the process runs, with a model and without. The
// suite runs natively; its own ctest entries run it again with the scalar and with the AVX2
// table forced.
#include <gtest/gtest.h>

#include <string>

#include "engine/compute/kernel_table.h"
#include "engine/runtime/json/json_value.h"
#include "tests/engine/runtime/gateway/gateway_fixture.h"
#include "tests/support/scripted_model.h"

namespace halvoren {
namespace {

std::string simd_isa_of(testing::GatewayHarness& gw) {
    auto status = parse_json(gw.get("/api/status").body);
    EXPECT_TRUE(status.has_value());
    if (!status) return {};
    const JsonValue* hardware = status->get("hardware");
    const JsonValue* simd = hardware != nullptr ? hardware->get("simd_isa") : nullptr;
    const std::string* text = simd != nullptr ? simd->as_string() : nullptr;
    return text != nullptr ? *text : std::string("(none)");
}

TEST(StatusSimd, NamesTheKernelPathWithAndWithoutAModel) {
    const CpuFeatures f = detect_cpu_features();
    std::string want = "Scalar-Unrolled";
    if (!force_scalar_requested() && f.avx2 && f.fma) {
        want = f.avx512 && !force_avx2_requested() ? "x86_64 AVX-512" : "x86_64 AVX2+FMA";
    }
    testing::ModelsDirScope models;
    const std::string path = testing::write_scripted_model(models.file("scripted.gguf"), {"Hi"}, "Scripted");
    GatewayExtras extras;
    extras.loader = testing::small_loader(64);
    testing::GatewayHarness gw;
    gw.start({}, std::move(extras));
    EXPECT_EQ(simd_isa_of(gw), want) << "no model";
    ASSERT_EQ(gw.load(path).status, 200);
    EXPECT_EQ(simd_isa_of(gw), want) << "with a model";
    gw.stop();
}

}  // namespace
}  // namespace halvoren
