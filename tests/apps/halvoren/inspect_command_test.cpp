/*
 * Checks the inspect command through the same entry point the program uses, with output and errors
 * caught in string streams. Small GGUF files written on the spot give sizes and offsets that can
 * be worked out by hand, and damaged ones give the error texts. Known model files then confirm the
 * same report on real data. In the success cases the summary lines come first and are compared as
 * text; where checked, the metadata, the tensor table and the layer ranges follow in that order.
 */
#include "apps/halvoren/inspect_command.h"

#include <gtest/gtest.h>

#include <sstream>

#include <fmt/format.h>

#include "apps/halvoren/cli_main.h"
#include "tests/support/gguf_writer.h"
#include "tests/support/shared_models.h"
#include "tests/support/temp_dir.h"

namespace halvoren {
namespace {

using testing::GgufWriter;
namespace gt = testing::ggml_id;

struct Inspect {
    int status;
    std::string out;
    std::string err;
};

// Runs the command inside the test process. The first argument stands for the program name, as in
// a real argument list, and the status is what the process would return.
Inspect inspect(const std::string& path) {
    std::ostringstream out, err;
    int status = cli_main({"halvoren", "inspect", path}, out, err);
    return {status, out.str(), err.str()};
}

TEST(Inspect, FixtureReport) {
    testing::TempDir dir;
    GgufWriter w;
    // One expert does not make a mixture: the report must say MoE: false, while the split set in
    // the next test has two and says true. The alignment call adds a key of its own, which makes
    // three.
    w.kv_string("general.architecture", "qwen2").kv_u32("qwen2.expert_count", 1).alignment(64);
    // With data starting at 448, this tensor's 4 rows of 144 bytes end at 1024, already a multiple
    // of 64. Padding first matters after blk.0.ffn_up.weight: it ends at 9216 + 420 = 9636, so the
    // next tensor starts at 9664.
    w.tensor("token_embd.weight", {256, 4}, gt::kQ4_K);
    w.tensor("blk.0.attn_q.weight", {64, 64}, gt::kF16);
    w.tensor("blk.0.ffn_up.weight", {256, 2}, gt::kQ6_K);
    w.tensor("blk.1.attn_q.weight", {64, 64}, gt::kF16);
    w.tensor("output_norm.weight", {64}, gt::kF32);
    auto built = w.build();
    testing::write_file(dir.file("m.gguf"), built.bytes);
    auto r = inspect(dir.file("m.gguf"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Layer 0 holds 8192 + 420 = 8612 bytes (8.41 KiB) and layer 1 holds 8192, which averages 8402
    // bytes (8.21 KiB). The total of 17636 bytes counts tensor data without the padding.
    const std::string expected = fmt::format(
        "GGUF v3 | shards=1 | alignment=64 B | data_offset={} B\n"
        "Architecture: qwen2 | Name: n/a\n"
        "Tensors: 5 | Layers: 2 | Total weights: 17.22 KiB\n"
        "Max layer size: 8.41 KiB | Avg layer size: 8.21 KiB | MoE: false\n"
        "Quant types: F16=2 (16.00 KiB) | F32=1 (256 B) | Q4_K=1 (576 B) | Q6_K=1 (420 B)\n",
        built.data_offset);
    // Then what the usage line promises: the metadata keys, the tensor table with each
    // tensor's place in the file (rows of 144 and 210 bytes, every start aligned to 64), and
    // each layer's byte range.
    const std::string details =
        "Metadata (3 keys):\n"
        "  general.alignment = 64\n"
        "  general.architecture = \"qwen2\"\n"
        "  qwen2.expert_count = 1\n"
        "Tensors (5):\n"
        "  name                 type    shape             offset           bytes\n"
        "  token_embd.weight    Q4_K    [256, 4]             448             576\n"
        "  blk.0.attn_q.weight  F16     [64, 64]            1024            8192\n"
        "  blk.0.ffn_up.weight  Q6_K    [256, 2]            9216             420\n"
        "  blk.1.attn_q.weight  F16     [64, 64]            9664            8192\n"
        "  output_norm.weight   F32     [64]               17856             256\n"
        "Layers (2):\n"
        "  blk.0: 2 tensors, 8.41 KiB, bytes 1024..9636\n"
        "  blk.1: 1 tensor, 8.00 KiB, bytes 9664..17856\n";
    // The offsets in the details are written out as absolute numbers that all build on 448. If the
    // header grows, the test stops here and names the cause, before a long text comparison fails.
    ASSERT_EQ(built.data_offset, 448u);
    EXPECT_EQ(r.out, expected + details);
}

// Only the first shard's path is given, so shards=2 and the second tensor in the totals show that
// the other file was read too. The sizes are 1024 * 512 * 4 = 2 MiB and 1024 * 1024 * 4 = 4 MiB.
TEST(Inspect, MoeFlagSplitSetAndNoLayers) {
    testing::TempDir dir;
    GgufWriter first;
    first.kv_string("general.architecture", "mix").kv_string("general.name", "Mix").kv_u32("mix.expert_count", 2);
    first.kv_u32("split.count", 2).tensor("a.weight", {1024, 512}, gt::kF32);
    first.write(dir.file("mix-00001-of-00002.gguf"));
    GgufWriter second;
    second.tensor("b.weight", {1024, 1024}, gt::kF32);
    second.write(dir.file("mix-00002-of-00002.gguf"));
    auto r = inspect(dir.file("mix-00001-of-00002.gguf"));
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::string line;
    std::getline(lines, line);
    EXPECT_TRUE(line.starts_with("GGUF v3 | shards=2 | alignment=32 B | data_offset=")) << line;
    std::getline(lines, line);
    EXPECT_EQ(line, "Architecture: mix | Name: Mix");
    std::getline(lines, line);
    EXPECT_EQ(line, "Tensors: 2 | Layers: 0 | Total weights: 6.00 MiB");
    std::getline(lines, line);
    // Neither tensor name has a blk.N prefix, so there are no layers, and the average over none
    // must be printed as 0 B.
    EXPECT_EQ(line, "Max layer size: 0 B | Avg layer size: 0 B | MoE: true");
    std::getline(lines, line);
    EXPECT_EQ(line, "Quant types: F32=2 (6.00 MiB)");
}

// A failed inspection returns 1 with its message on the error stream. For the cut file the output
// must also be empty, so a half-written report is never left behind.
TEST(Inspect, ErrorsPrintNothingOfTheReport) {
    testing::TempDir dir;
    GgufWriter w;
    w.kv_string("general.architecture", "llama").tensor("big", {64, 64}, gt::kF32);
    auto bytes = w.build().bytes;
    // Takes the last 100 bytes of tensor data and leaves the header whole, so the tensor table can
    // still be read and the missing size worked out.
    bytes.resize(bytes.size() - 100);
    testing::write_file(dir.file("cut.gguf"), bytes);
    auto cut = inspect(dir.file("cut.gguf"));
    EXPECT_EQ(cut.status, 1);
    EXPECT_EQ(cut.out, "");
    // A cut file is said to be incomplete, with the size it needs and the size it has.
    EXPECT_EQ(cut.err, fmt::format("error: the file is incomplete: its tensors need {} bytes, the file has {} (tensor "
                                   "'big' range [{}..{}) is past its end)\n",
                                   bytes.size() + 100, bytes.size(), bytes.size() - 16284, bytes.size() + 100));

    // At 30 bytes the fixed 24-byte header is complete, and the file ends inside the length of the
    // first key. This is a read error, not the incomplete-file message above.
    bytes.resize(30);
    testing::write_file(dir.file("header.gguf"), bytes);
    auto header = inspect(dir.file("header.gguf"));
    EXPECT_EQ(header.status, 1);
    EXPECT_EQ(header.err, "error: I/O error: unexpected end of file (" + dir.file("header.gguf") + ")\n");

    // The bytes are shown in file order as hex, so "GGML" reads 47 47 4D 4C.
    testing::write_file(dir.file("magic.gguf"), {'G', 'G', 'M', 'L', 0, 0, 0, 0});
    EXPECT_EQ(inspect(dir.file("magic.gguf")).err,
              "error: invalid GGUF magic bytes: 47 47 4D 4C (expected 'GGUF')\n");

    auto missing = inspect(dir.file("absent.gguf"));
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(missing.err.starts_with("error: I/O error: No such file or directory")) << missing.err;
}

TEST(InspectReal, MatchesTheModelFacts) {
    struct Case {
        const char* file;
        std::string report;
        std::vector<std::string> details;  // in this order; the last layer ends where the file does
    };
    // The details pick out values that are easy to print wrongly: 4294967295 must stay unsigned
    // and not become -1, a 512-entry array is given as count and type, and short arrays are
    // written out in full.
    const Case cases[] = {
        {"stories260K.gguf",
         "GGUF v3 | shards=1 | alignment=32 B | data_offset=14176 B\n"
         "Architecture: llama | Name: llama\n"
         "Tensors: 48 | Layers: 5 | Total weights: 1.12 MiB\n"
         "Max layer size: 177.50 KiB | Avg layer size: 177.50 KiB | MoE: false\n"
         "Quant types: F32=48 (1.12 MiB)\n",
         {"Metadata (19 keys):\n", "\n  tokenizer.ggml.seperator_token_id = 4294967295\n",
          "\n  tokenizer.ggml.tokens = [512 x string]\n", "\nTensors (48):\n",
          "\n  token_embd.weight         F32     [64, 512]           14176          131072\n", "\nLayers (5):\n",
          "\n  blk.4: 9 tensors, 177.50 KiB, bytes 1003616..1185376\n"}},
        {"TinyStories-656K-Q2_K.gguf",
         "GGUF v3 | shards=1 | alignment=32 B | data_offset=50848 B\n"
         "Architecture: llama | Name: Raincandy U TinyStories 656K\n"
         "Tensors: 20 | Layers: 2 | Total weights: 490.50 KiB\n"
         "Max layer size: 109.00 KiB | Avg layer size: 109.00 KiB | MoE: false\n"
         "Quant types: F32=5 (2.50 KiB) | IQ4_NL=14 (216.00 KiB) | Q8_0=1 (272.00 KiB)\n",
         {"Metadata (34 keys):\n", "\n  general.languages = [\"en\"]\n", "\n  tokenizer.ggml.add_bos_token = true\n",
          "\nTensors (20):\n", "\n  output_norm.weight ", "\n  token_embd.weight ", " Q8_0 ", " [128, 2048] ",
          "\nLayers (2):\n", "\n  blk.1: 9 tensors, 109.00 KiB, bytes 441504..553120\n"}},
        {"mmproj-tinygemma3.gguf",
         "GGUF v3 | shards=1 | alignment=32 B | data_offset=4832 B\n"
         "Architecture: clip | Name: n/a\n"
         "Tensors: 71 | Layers: 0 | Total weights: 1010.00 KiB\n"
         "Max layer size: 0 B | Avg layer size: 0 B | MoE: false\n"
         "Quant types: F16=1 (32.00 KiB) | F32=46 (162.00 KiB) | Q8_0=24 (816.00 KiB)\n",
         {"Metadata (20 keys):\n", "\n  clip.vision.image_mean = [0.5, 0.5, 0.5]\n", "\nTensors (71):\n",
          " [2, 2, 3, 128] ", "\nLayers (0):\n"}},
    };
    for (const auto& c : cases) {
        HALVOREN_SHARED_MODEL(path, c.file);
        auto r = inspect(path);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out.starts_with(c.report)) << r.out;
        // The search starts on the last character of the report, and later on the last character
        // of each part found. A line break that ends one part can then also begin the next, so
        // neighbouring lines can both be matched.
        size_t at = c.report.size() - 1;
        for (const std::string& part : c.details) {
            const size_t found = r.out.find(part, at);
            ASSERT_NE(found, std::string::npos) << c.file << ": no '" << part << "' after " << at << " in\n" << r.out;
            at = found + part.size() - 1;
        }
        // Nothing may follow the last part. For a model without layers that is the "Layers (0):"
        // heading itself.
        EXPECT_TRUE(r.out.ends_with(c.details.back())) << c.file;
    }
}

}  // namespace
}  // namespace halvoren
