/*
 * Runs the model folder scan and the pairing of vision projectors against real files in temporary
 * folders. The tests write files of chosen sizes, scan with a machine profile that has only a CPU,
 * and check the result by index. Those indexes hold because the scan returns smaller models first,
 * so the sizes decide the order as well as the totals. The fixture supplies a models folder, a
 * working folder and an outside folder, and links between them test how paths are resolved.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/runtime/hub/local_models.h"
#include "tests/engine/runtime/hub/hub_fixture.h"

namespace halvoren {
namespace {

using LocalModelsTest = halvoren::testing::HubFolderTest;

// The result points into the caller's list, so that list must outlive it and stay unchanged. Null
// means the name is absent, which one test uses to prove that a duplicate was dropped.
const LocalModel* find(const std::vector<LocalModel>& list, const std::string& filename) {
    for (const auto& m : list)
        if (m.filename == filename) return &m;
    return nullptr;
}

// The marker counts at the start of the name or after "-" or "_", in either case.
// "modelmmproj.gguf" fails because nothing separates the marker from the word before it.
TEST(MmprojName, Rules) {
    EXPECT_TRUE(is_mmproj_file_name("mmproj-model-f16.gguf"));
    EXPECT_TRUE(is_mmproj_file_name("MMPROJ.gguf"));
    EXPECT_TRUE(is_mmproj_file_name("model-mmproj-f16.gguf"));
    EXPECT_TRUE(is_mmproj_file_name("model_MMProj.gguf"));
    EXPECT_FALSE(is_mmproj_file_name("modelmmproj.gguf"));
    EXPECT_FALSE(is_mmproj_file_name("model.gguf"));
}

TEST_F(LocalModelsTest, SplitSetsProjectorsAndNames) {
    model("x-00001-of-00003.gguf", 10);
    model("x-00002-of-00003.gguf", 20);
    model("x-00003-of-00003.gguf", 30);
    model("y-00002-of-00002.gguf", 5);  // a set without its first shard
    model("mmproj-model-f16.gguf", 7);
    model("model-mmproj-f16.gguf", 7);
    model("MODEL.GGUF", 3);
    model("model.gguf.part", 9);
    model(".gguf", 9);
    model("notes.txt", 9);
    ::mkdir((models_ + "/folder.gguf").c_str(), 0755);

    auto list = scan_local_models(halvoren::testing::cpu_only_machine());
    // Eleven entries shrink to two: the 3-byte MODEL.GGUF and the x set, whose shards add up to 10
    // + 20 + 30 = 60 bytes. The smaller one comes first.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].filename, "MODEL.GGUF");
    const LocalModel& set = list[1];
    EXPECT_EQ(set.filename, "x-00001-of-00003.gguf");
    EXPECT_EQ(set.name, "x-00001-of-00003.gguf");
    EXPECT_EQ(set.shard_count, 3u);
    EXPECT_EQ(set.size_bytes, 60u);
    EXPECT_EQ(set.path, models_ + "/x-00001-of-00003.gguf");
    // Not a GGUF file: the fallback fields.
    EXPECT_EQ(set.architecture, "gguf");
    EXPECT_EQ(set.strategy, "Auto-3-Tier");
    EXPECT_EQ(set.layers, 0u);
    EXPECT_FALSE(set.is_moe);
    EXPECT_TRUE(set.managed);
    EXPECT_FALSE(set.has_vision);
    EXPECT_EQ(set.recommended_profile, "balanced");
    EXPECT_EQ(set.lang_badge, "EN Only \u2022 Ultra-Lite");
}

TEST_F(LocalModelsTest, WorkingFolderLinksAndOrder) {
    model("a.gguf", 100);
    model("b.gguf", 100);
    write_file(work_ + "/c.gguf", 100);
    write_file(work_ + "/small.gguf", 1);
    write_file(outside_ + "/far.gguf", 50);
    link(outside_ + "/far.gguf", models_ + "/far-link.gguf");
    link(models_ + "/a.gguf", work_ + "/a-again.gguf");  // the same file through a link

    auto list = scan_local_models(halvoren::testing::cpu_only_machine());
    // Sizes 1, 50, 100, 100 and 100 give the order. The link to a.gguf adds no sixth entry,
    // because both names lead to one file.
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[0].filename, "small.gguf");
    EXPECT_FALSE(list[0].managed);
    EXPECT_EQ(list[1].filename, "far-link.gguf");
    EXPECT_FALSE(list[1].managed);  // its canonical path is outside the models folder
    // Equal sizes keep discovery order: the models folder first.
    EXPECT_TRUE(list[4].filename == "c.gguf");
    EXPECT_TRUE(find(list, "a.gguf")->managed);
    EXPECT_EQ(find(list, "a-again.gguf"), nullptr);
    EXPECT_FALSE(find(list, "c.gguf")->managed);
    EXPECT_EQ(find(list, "c.gguf")->path, work_ + "/c.gguf");
}

TEST_F(LocalModelsTest, WorkingFolderIsTheModelsFolder) {
    model("a.gguf", 10);
    ASSERT_EQ(chdir(models_.c_str()), 0);
    auto list = scan_local_models(halvoren::testing::cpu_only_machine());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0].managed);
    // The same folder by another spelling of its path.
    ASSERT_EQ(chdir(tmp_.path().c_str()), 0);
    link(models_, tmp_.file("models-link"));
    ASSERT_EQ(chdir(tmp_.file("models-link").c_str()), 0);
    EXPECT_EQ(scan_local_models(halvoren::testing::cpu_only_machine()).size(), 1u);
}

TEST_F(LocalModelsTest, CatalogIdAndProjectorPairing) {
    model("gemma-3-4b-it-Q4_K_M.gguf", 40);
    model("mmproj-gemma-3-4b-it-F16.gguf", 8);
    model("mmproj-smolvlm-256m.gguf", 8);
    auto list = scan_local_models(halvoren::testing::cpu_only_machine());
    // Projectors are attached to models and do not appear as entries of their own, so three files
    // give one model.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].catalog_id, "gemma3-4b");
    EXPECT_TRUE(list[0].has_vision);
    EXPECT_EQ(list[0].mmproj_path, models_ + "/mmproj-gemma-3-4b-it-F16.gguf");
    EXPECT_EQ(list[0].mmproj_size_bytes, 8u);
}

TEST_F(LocalModelsTest, ProjectorHints) {
    // Two projectors: the one named after the model's hint pairs.
    model("gemma-3-4b-it-Q4_K_M.gguf", 1);
    model("mmproj-google_gemma-3-4b-it-f16.gguf", 1);
    model("mmproj-llava-f16.gguf", 1);
    EXPECT_EQ(find_mmproj_for_model(models_ + "/gemma-3-4b-it-Q4_K_M.gguf"),
              models_ + "/mmproj-google_gemma-3-4b-it-f16.gguf");  // catalog file missing, hint pairs
    // Several projectors and no hint: nothing.
    EXPECT_EQ(find_mmproj_for_model(models_ + "/SmolVLM-Instruct.gguf"), std::nullopt);

    // A lone projector is not enough by itself: the model's name must also suggest vision, which
    // MyModel.gguf does not. The two names that do pair were not written to this folder, so
    // pairing works from the path and the projectors beside it.
    halvoren::testing::TempDir one;
    write_file(one.file("mmproj-f16.gguf"), 1);
    write_file(one.file("MyModel.gguf"), 1);
    EXPECT_EQ(find_mmproj_for_model(one.file("MyModel.gguf")), std::nullopt);
    EXPECT_EQ(find_mmproj_for_model(one.file("SmolVLM-Instruct.gguf")), one.file("mmproj-f16.gguf"));
    EXPECT_EQ(find_mmproj_for_model(one.file("Qwen2-VL-7B.gguf")), one.file("mmproj-f16.gguf"));  // "-vl-", case folded
}

}  // namespace
}  // namespace halvoren
