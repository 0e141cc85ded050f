// Data Lake paths: glob matching, the listing and its order, partition pairs.
#include "pelmora/lakehouse/lake_paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include "tests/pelmora/lakehouse/lake_test_support.h"

namespace pelmora::test {
namespace {

TEST(LakePaths, GlobMatching) {
    struct Case {
        std::string_view pattern, candidate;
        bool match;
    };
    const Case cases[] = {
        {"data/*.csv", "data/x.csv", true},
        {"data/*.csv", "data/sub/y.csv", false},
        {"data/**/*.csv", "data/x.csv", true},
        {"data/**/*.csv", "data/sub/deeper/y.csv", true},
        {"data/?.csv", "data/a.csv", true},
        {"data/?.csv", "data/ab.csv", false},
        {"data/?.csv", "data/.csv", false},
        {"data/*a*.CSV", "data/xa.csv", false},
        {"//data//x.csv/", "data/x.csv", true},
        {"data/a**", "data/abc", true},
        {"data/a**", "data/x/abc", false},
        {"ünï/*", "ünï/é", true},
        {"a/*/b", "a/b", false},
        {"**", "", true},
    };
    for (const auto& c : cases) EXPECT_EQ(lake_glob_match(c.pattern, c.candidate), c.match) << c.pattern << " " << c.candidate;
}

TEST(LakePaths, PartitionPairs) {
    auto pairs = [](std::string_view path) {
        std::string s;
        for (const auto& [k, v] : partition_values_from_path(path)) s += k + "=" + v + ";";
        return s;
    };
    EXPECT_EQ(pairs("/lake/region=eu/year=2024/x.csv"), "region=eu;year=2024;");
    // No pair comes from an empty name, an empty value, or a name with a hyphen or a non-ASCII
    // letter. The last component counts too, so f=1.csv gives the value 1.csv.
    EXPECT_EQ(pairs("lake/a=/=b/a-b=c/\xc3\xa4=1/k=v=w/f=1.csv"), "k=v=w;f=1.csv;");
    // A repeated name keeps both of its pairs, in path order.
    EXPECT_EQ(pairs("a=1/a=2/x"), "a=1;a=2;");
}

TEST(LakePaths, ListingOrderQuotesAndPatterns) {
    TempDir d;
    std::filesystem::create_directories(d.file("data/sub"));
    std::filesystem::create_directories(d.file("data/year=2024/month=01"));
    std::filesystem::create_directories(d.file("data/year=2023"));
    std::filesystem::create_directories(d.file("s/a"));
    for (const char* f : {"data/x.csv", "data/sub/y.csv", "data/year=2024/month=01/a.csv", "data/year=2023/b.csv",
                          "s/a-b", "s/a/b"})
        write_file(d.file(f), "h\n");
    // Paths are cut to what follows the temporary folder and its slash, with the partitions after
    // them; error messages keep the full path.
    auto listed = [&](std::string_view input) {
        auto r = list_lake_files(input);
        if (!r) return r.error().message();
        std::string s;
        for (const auto& f : *r) {
            s += f.path.substr(d.path().size() + 1);
            for (const auto& [k, v] : f.partitions) s += " " + k + "=" + v;
            s += ";";
        }
        return s;
    };
    // The quotes come off even though the two differ, along with the blanks outside them. The
    // order is by name, not by creation: year=2024 was made before year=2023.
    EXPECT_EQ(listed(" '" + d.file("data") + "\" "), "data/sub/y.csv;data/x.csv;data/year=2023/b.csv year=2023;"
                                                     "data/year=2024/month=01/a.csv year=2024 month=01;");
    EXPECT_EQ(listed(d.file("data/**/*.csv")), listed(d.file("data")));
    EXPECT_EQ(listed(d.file("data/*.csv")), "data/x.csv;");
    // Compared as whole strings, s/a-b would come first, since - is 0x2D and / is 0x2F.
    EXPECT_EQ(listed(d.file("s")), "s/a/b;s/a-b;");  // the component a sorts before a-b
    EXPECT_EQ(listed(d.file("missing/*.csv")),
              "Database corrupted: No files matched Data Lake path or pattern '" + d.file("missing/*.csv") + "'");
    // A path that names one file still gets the partition pairs of the folders above it.
    EXPECT_EQ(listed(d.file("data/year=2023/b.csv")), "data/year=2023/b.csv year=2023;");

    // Patterns without a folder walk ".": ./ patterns match, bare ones cannot.
    const auto cwd = std::filesystem::current_path();
    // The working folder belongs to the whole process, so the checks before it is restored are
    // EXPECTs: a failing ASSERT would return early and leave later tests in this folder.
    std::filesystem::current_path(d.file("data"));
    auto here = [&](std::string_view p) {
        auto r = list_lake_files(p);
        if (!r) return r.error().message();
        std::string s;
        for (const auto& f : *r) s += f.path + ";";
        return s;
    };
    EXPECT_EQ(here("./*.csv"), "./x.csv;");
    EXPECT_EQ(here("*.csv"), "Database corrupted: No files matched Data Lake path or pattern '*.csv'");
    EXPECT_EQ(here("''"), "Database corrupted: No files matched Data Lake path or pattern ''");
    // The leading ** takes in the . as well as sub, which is why this pattern matches without a ./
    // in front.
    EXPECT_EQ(here("**/y.csv"), "./sub/y.csv;");
    std::filesystem::current_path(cwd);
}

TEST(LakePaths, WalkEndsOnLinkCyclesAndSkipsBrokenLinks) {
    TempDir d;
    std::filesystem::create_directories(d.file("root/inner"));
    write_file(d.file("root/inner/f.csv"), "h\n");
    // The target .. is resolved from root/inner, so up leads back to root, and a walk that kept
    // following it would go round through inner/up/inner/up.
    ASSERT_EQ(symlink("..", d.file("root/inner/up").c_str()), 0);
    ASSERT_EQ(symlink("gone", d.file("root/broken").c_str()), 0);
    std::vector<LakeFile> files;
    ASSERT_TRUE(walk_lake_dir(d.file("root"), files));
    // A single entry shows that f.csv was not listed again through the link. The check must be an
    // ASSERT, because files[0] is read next.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].path, d.file("root/inner/f.csv"));
    // A start that is a file cannot be listed.
    auto r = walk_lake_dir(d.file("root/inner/f.csv"), files);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), DbError::Kind::Io);
}

}  // namespace
}  // namespace pelmora::test
