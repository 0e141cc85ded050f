/*
 * Tests the layer-streaming benchmark command from the inside and the outside. Option parsing is
 * checked by calling the parser directly, while the report, notes and errors are checked by
 * running the program and comparing its status, standard output and standard error. The fixture
 * tests share one synthetic four-layer model, written once before the first of them and removed
 * after the last. Measured figures differ from run to run, so they are matched by shape, and the
 * configuration and layer counts exactly. The closing part checks the progress line on string
 * streams.
 */
#include "apps/halvoren/bench_io_command.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "apps/halvoren/synthetic_model.h"
#include "tests/apps/halvoren/program_run.h"
#include "tests/support/gguf_writer.h"
#include "tests/support/shared_models.h"
#include "tests/support/temp_dir.h"

namespace halvoren {
namespace {

using Args = std::vector<std::string>;

// Each row gives the words and the full set of values expected after parsing, defaults included. A
// bad or missing value leaves the earlier one in place: "--passes 3 --passes -1 --passes" still
// gives 3. Workers are capped, so 64 becomes 8. 18446744073709551616 is 2^64, one more than
// uint64_t holds, so ring_slots stays at 2. The misspelt "--ring_slots" is reported as unknown,
// but its value "4" is not.
TEST(BenchIoOptions, Rules) {
    struct Case {
        Args args;
        uint64_t passes, ring_slots, workers, compute_ms;
        bool keep_cache;
        Args unknown;
    };
    const Case cases[] = {
        {{}, 1, 2, 2, 0, false, {}},
        {{"--passes", "1", "--ring-slots", "1", "--workers", "1"}, 1, 1, 1, 0, false, {}},
        {{"--workers", "64", "--compute-ms", "+5", "--keep-cache"}, 1, 2, 8, 5, true, {}},
        {{"--passes", "3", "--passes", "-1", "--passes"}, 3, 2, 2, 0, false, {}},
        {{"--workers", "x", "--ring_slots", "4", "--ring-slots", "18446744073709551616"}, 1, 2, 2, 0, false,
         {"--ring_slots"}},
    };
    for (const auto& c : cases) {
        const auto o = parse_bench_io_options(c.args);
        const std::string what = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(o.passes, c.passes) << what;
        EXPECT_EQ(o.ring_slots, c.ring_slots) << what;
        EXPECT_EQ(o.workers, c.workers) << what;
        EXPECT_EQ(o.compute_ms, c.compute_ms) << what;
        EXPECT_EQ(o.keep_cache, c.keep_cache) << what;
        EXPECT_EQ(o.unknown_options, c.unknown) << what;
    }
}

class BenchIoBinary : public ::testing::Test {
protected:
    // Runs once for the whole suite, which is why the path is held by a static pointer and not by
    // a member of each test object. The tests only read the file, so their order does not matter.
    static void SetUpTestSuite() { dense_ = new std::string(*write_synthetic_model("dense")); }
    static void TearDownTestSuite() {
        (void)remove_synthetic_model(*dense_);
        // The string must outlive the removal above, which reads the path from it.
        delete dense_;
    }
    static std::string* dense_;
};
std::string* BenchIoBinary::dense_ = nullptr;

// The six report lines with the configuration pinned and the measured figures by shape.
std::string report_pattern(const std::string& config, uint64_t passes, const std::string& read_calls) {
    // The result is a regular expression, so literal brackets and bars are escaped here, and
    // config and read_calls must arrive already escaped. The layer total counts each pass: 2
    // passes over 4 layers give "across 8 layers".
    return "Model      : Halvoren-Bench-Dense-256 \\(llama\\) \\| 4 layers x " + std::to_string(passes) +
           " pass\\(es\\)\n"
           "Config     : " + config + "\n"
           "Streamed   : [0-9]+\\.[0-9]{2} MiB in [0-9]+\\.[0-9]{3} s \\([0-9]+\\.[0-9]{2} GiB/s \\| [0-9]+\\.[0-9] MiB/s\\)\n"
           "Coalescing : " + read_calls + " OS read syscalls across " + std::to_string(4 * passes) + " layers\n"
           "Overlap    : worker_io=[0-9]+\\.[0-9]{2} ms \\| compute_wait=[0-9]+\\.[0-9]{2} ms\n"
           "BufferPool : [0-9]+ heap alloc\\(s\\) \\| [0-9]+ reuse\\(s\\) \\(64-byte aligned\\)\n";
}

TEST_F(BenchIoBinary, LineShapes) {
    struct Case {
        Args options;
        std::string config;
        uint64_t passes;
        // A row that leaves this out expects nothing at all on standard error.
        std::string err = "";
    };
    const Case cases[] = {
        {{"--passes", "1"}, "ring_slots=2 \\| io_workers=2 \\| evict_os_cache=true \\| sim_compute=0 ms/layer", 1},
        {{"--workers", "64", "--ring-slots", "1"},
         "ring_slots=1 \\| io_workers=8 \\| evict_os_cache=true \\| sim_compute=0 ms/layer", 1,
         "note: --workers 64 is more than the 8 I/O threads a stream uses; using 8\n"},
        {{"--keep-cache", "--compute-ms", "1", "--passes", "2"},
         "ring_slots=2 \\| io_workers=2 \\| evict_os_cache=false \\| sim_compute=1 ms/layer", 2},
        // More slots than layers are bounded by the layer count before the pipeline sizes its
        // buffers, and the bound is said.
        {{"--ring-slots", "100000"}, "ring_slots=4 \\| io_workers=2 \\| evict_os_cache=true \\| sim_compute=0 ms/layer",
         1, "note: --ring-slots 100000 is more than the model's 4 layers; using 4\n"},
    };
    for (const auto& c : cases) {
        Args args = {"bench-io", *dense_};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const auto run = testing::run_halvoren(args);
        EXPECT_EQ(run.status, 0) << c.options[0];
        EXPECT_EQ(run.err, c.err) << c.options[0];
        // regex_match has to cover the whole output, so a missing, extra or reordered line fails.
        // "[1-9][0-9]*" also demands at least one read call.
        EXPECT_TRUE(std::regex_match(run.out, std::regex(report_pattern(c.config, c.passes, "[1-9][0-9]*"))))
            << run.out;
    }
}

// Compares two runs by their read call counts. If the second pass were served from buffers kept
// from the first, the count would stay below double.
TEST_F(BenchIoBinary, SecondPassReadsEveryLayerAgain) {
    const auto one = testing::run_halvoren({"bench-io", *dense_});
    const auto two = testing::run_halvoren({"bench-io", *dense_, "--passes", "2"});
    const std::regex calls("Coalescing : ([0-9]+) OS read");
    std::smatch m1, m2;
    // These must be fatal: without a match m1[1] is empty and std::stoull would throw. The match
    // results also point into one.out and two.out, so both runs have to stay alive until the last
    // line.
    ASSERT_TRUE(std::regex_search(one.out, m1, calls)) << one.out;
    ASSERT_TRUE(std::regex_search(two.out, m2, calls)) << two.out;
    EXPECT_EQ(std::stoull(m2[1]), 2 * std::stoull(m1[1]));
}

TEST_F(BenchIoBinary, PipedRunPrintsExactlyTheSixLines) {
    // An unknown option costs a warning on standard error but neither the run nor its zero status.
    // Because the whole output must match, progress text mixed into it would fail the test.
    const auto run = testing::run_halvoren({"bench-io", *dense_, "--bogus"}, "", "cat");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "warning: unknown option '--bogus' ignored\n");
    EXPECT_TRUE(std::regex_match(run.out, std::regex(report_pattern(
                                              "ring_slots=2 \\| io_workers=2 \\| evict_os_cache=true \\| sim_compute=0 ms/layer",
                                              1, "[1-9][0-9]*"))))
        << run.out;
}

TEST(BenchIoErrors, LayerlessModelTruncatedFileAndMissingFile) {
    testing::TempDir dir;
    testing::GgufWriter w;
    // The only tensor is an embedding, so there is no blk.* layer to stream. That counts as a
    // normal outcome: status 0, with the message on standard output.
    w.kv_string("general.architecture", "llama").tensor("token_embd.weight", {64, 4}, testing::ggml_id::kF32);
    testing::write_file(dir.file("flat.gguf"), w.build().bytes);
    const auto flat = testing::run_halvoren({"bench-io", dir.file("flat.gguf"), "--passes", "3"});
    EXPECT_EQ(flat.status, 0);
    EXPECT_EQ(flat.out, "No Transformer layers (`blk.{i}.*`) found in " + dir.file("flat.gguf") + ".\n");
    EXPECT_EQ(flat.err, "");

    testing::GgufWriter v;
    v.kv_string("general.architecture", "llama").tensor("blk.0.attn_q.weight", {64, 64}, testing::ggml_id::kF32);
    auto bytes = v.build().bytes;
    // The tensor data is 64 x 64 x 4 = 16384 bytes, so losing 100 bytes leaves the description
    // intact and the data short. The error can therefore name the tensor.
    bytes.resize(bytes.size() - 100);
    testing::write_file(dir.file("cut.gguf"), bytes);
    const auto cut = testing::run_halvoren({"bench-io", dir.file("cut.gguf")});
    EXPECT_EQ(cut.status, 1);
    EXPECT_EQ(cut.out, "");
    EXPECT_TRUE(cut.err.starts_with("error: core error: ")) << cut.err;
    EXPECT_NE(cut.err.find("blk.0.attn_q.weight"), std::string::npos) << cut.err;

    const auto missing = testing::run_halvoren({"bench-io", dir.file("absent.gguf")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(missing.err.starts_with("error: I/O error: ")) << missing.err;
}

// The same report on a real model: 5 layers over 2 passes must add up to 10.
TEST(BenchIoShared, RealModelStreamsAllLayers) {
    HALVOREN_SHARED_MODEL(path, "stories260K.gguf");
    const auto run = testing::run_halvoren({"bench-io", path, "--passes", "2"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find(" | 5 layers x 2 pass(es)\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(" across 10 layers\n"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace halvoren

#include "apps/halvoren/progress_line.h"

namespace halvoren {
namespace {

// Each show writes the erase sequence and then its text, and a clear with something shown writes
// the sequence alone. The first block therefore yields five erases: three from show, one from the
// first clear and one from the destructor. The inner scopes matter, since the destructor has to
// run before the stream is read.
TEST(ProgressLine, RewritesInPlaceAndErasesOnlyOnATerminal) {
    std::ostringstream shown, hidden;
    {
        ProgressLine line(shown, true);
        line.show("pass 1/2", true);
        line.show("pass 2/2", true);
        line.clear();
        line.clear();  // nothing is shown any more
        line.show("left over", true);
    }  // the destructor erases what is left
    EXPECT_EQ(shown.str(), "\r\x1b[Kpass 1/2\r\x1b[Kpass 2/2\r\x1b[K\r\x1b[Kleft over\r\x1b[K");
    {
        // With false in place of the terminal flag, neither the calls nor the destructor may write
        // a byte.
        ProgressLine line(hidden, false);
        line.show("pass 1/2", true);
        line.clear();
    }
    EXPECT_EQ(hidden.str(), "");
}

}  // namespace
}  // namespace halvoren
