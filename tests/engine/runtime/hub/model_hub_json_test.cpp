#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "engine/runtime/hub/model_hub_json.h"
#include "tests/engine/runtime/hub/hub_fixture.h"

namespace halvoren {
namespace {

using ModelHubJsonTest = halvoren::testing::HubFolderTest;

constexpr const char* IDLE_DOWNLOAD =
    "{\"active\":false,\"model_id\":\"\",\"filename\":\"\",\"dest_path\":\"\",\"downloaded_bytes\":0,"
    "\"total_bytes\":0,\"status\":\"idle\",\"error\":null}";

HardwareProfile fixed_machine() {
    HardwareProfile hw;
    hw.ram_total_bytes = 16ull << 30;
    hw.ram_available_bytes = 12ull << 30;
    hw.gpus.push_back(GpuInfo{"NVIDIA GeForce RTX 3060", 12ull << 30, 8ull << 30, false, GpuVendor::Nvidia});
    return hw;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) text.replace(pos, from.size(), to);
    return text;
}

std::string read_golden(const std::string& name) {
    std::ifstream in(std::string(HALVOREN_SOURCE_DIR) + "/tests/engine/runtime/hub/golden/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

TEST_F(ModelHubJsonTest, GoldenDocument) {
    // A vision model without its own projector: the one stray projector still pairs with it,
    // because its name holds "vlm" and it is the only candidate.
    model("SmolVLM-256M-Instruct-Q8_0.gguf", 10);
    model("mmproj-gemma-3-4b-it-F16.gguf", 3);      // projector without its model
    model("Qwen3-0.6B-Q4_K_M.gguf.part", 4);        // a partial download counts on disk
    model("My \"odd\"\tmodel.GGUF", 2);              // quoting in names and paths
    ::mkdir((models_ + "/sub").c_str(), 0755);
    write_file(models_ + "/sub/deep.gguf", 1000);   // sub-folders are not counted

    const std::string doc = render_model_hub_json(fixed_machine(), IDLE_DOWNLOAD);
    const std::string normalised = replace_all(doc, models_, "@MODELS@");
    if (std::getenv("HALVOREN_WRITE_GOLDEN")) std::ofstream("/tmp/model_hub.json") << normalised << "\n";
    EXPECT_EQ(normalised, read_golden("model_hub.json"));
    EXPECT_EQ(models_dir_disk_bytes(), 19u);
}

TEST_F(ModelHubJsonTest, EmptyFolder) {
    const std::string doc = render_model_hub_json(fixed_machine(), IDLE_DOWNLOAD);
    EXPECT_NE(doc.find("\"total_disk_bytes\":0,\"local_models\":[],\"catalog\":[{"), std::string::npos);
    size_t objects = 0;
    for (size_t pos = 0; (pos = doc.find("\"installed\":false", pos)) != std::string::npos; ++pos) ++objects;
    EXPECT_EQ(objects, 19u);
    EXPECT_NE(doc.find("\"local_path\":\"" + models_ + "/Qwen3-8B-Q4_K_M.gguf\""), std::string::npos);
    EXPECT_TRUE(doc.ends_with(std::string(",\"download\":") + IDLE_DOWNLOAD + "}"));
}

TEST_F(ModelHubJsonTest, LocalProfileIsNotTurnedIntoEco) {
    // A sparse 4 GiB file: too big for 0.8 x 4.6 GiB of free RAM, yet the stored profile stays
    // "balanced" (4.6 GiB >= size + 512 MiB), while the fit advice says eco_stream.
    const std::string big = models_ + "/big.gguf";
    ASSERT_EQ(truncate(write_file(big, 0).c_str(), 4ll << 30), 0);
    HardwareProfile hw;
    hw.ram_total_bytes = 16ull << 30;
    hw.ram_available_bytes = (46ull << 30) / 10;
    const std::string doc = render_model_hub_json(hw, IDLE_DOWNLOAD);
    EXPECT_NE(doc.find("\"strategy\":\"Auto-3-Tier\",\"recommended_profile\":\"balanced\",\"lang_badge\":"
                       "\"Multilingual GGUF\",\"fit_level\":\"eco_stream\",\"fit_warning\":\"Exceeds your free"),
              std::string::npos)
        << doc.substr(0, 900);
    EXPECT_NE(doc.find("\"total_disk_bytes\":4294967296,"), std::string::npos);
}

}  // namespace
}  // namespace halvoren
