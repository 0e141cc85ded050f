/*
 * Exercises MemoryIndex from the outside: which entries it admits, how sizes and hashes are
 * derived, and whether its maps stay in step with its entries. Entries go in through add_entry,
 * upsert or the two-step load, while vectors wait as pending ids until refresh_spaces places them
 * as HNSW nodes, so tests of spaces and placements refresh first. Removal marks ids as pending
 * too, and the next refresh turns their nodes into tombstones or rebuilds the space. Tables of
 * cases change one valid entry or its index at a time. After changes, check_memory_index compares
 * the index with its entries and returns an empty string when it finds no mismatch.
 */
#include "pelmora/memory/memory_index.h"

#include <bit>
#include <cmath>
#include <functional>
#include <random>
#include <limits>

#include <gtest/gtest.h>

#include "tests/pelmora/memory/memory_index_checker.h"

namespace pelmora {
namespace {

// As an id this value is refused, because next_id has to be able to hold the highest id plus one.
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// Builds an entry that passes admission on an empty index. The content hash, revision and
// updated_at are left unset, so that add_entry has something to complete.
MemoryEntry entry(uint64_t id, std::string content = "memory") {
    MemoryEntry e;
    e.id = id;
    e.content = std::move(content);
    e.importance = 0.5f;
    e.timestamp = 100;
    return e;
}

// Works on a copy and replaces the model as well as the vector: leaving out the model argument
// clears one set earlier, which moves the entry to the model-less space of that length.
MemoryEntry with_vector(MemoryEntry e, size_t dims, std::optional<std::string> model = std::nullopt) {
    e.vector = MemoryVector(dims, 0.25f);
    e.embedding_model = std::move(model);
    return e;
}

// Success becomes an empty string, so one EXPECT_EQ covers both admission and refusal and prints
// the refusal text when they differ.
std::string outcome(const DbResult<void>& r) { return r ? "" : r.error().message(); }

// The expected texts are spelled out rather than taken from the index, so a changed message fails
// here. They include the prefix that message() adds; the upsert tests compare text(), which lacks
// it.
const std::string kContent = "Constraint violation: Memory content is empty or exceeds max_document_bytes";
const std::string kImportance = "Constraint violation: Memory importance must be between zero and one";
const std::string kTags =
    "Constraint violation: Memory tags must be nonempty, at most 256 bytes each and 256 per document";
const std::string kIdent =
    "Constraint violation: Memory identifiers must be nonempty, at most 512 bytes and contain no control characters";
const std::string kModel = "Constraint violation: embedding_model requires an embedding";
const std::string kDims = "Constraint violation: Embedding dimensions/components exceed memory limits";
const std::string kSpaces = "Constraint violation: Memory vector-space budget exceeded";
const std::string kDuplicate = "Constraint violation: Duplicate external_id within namespace/session";
const std::string kDocuments = "Constraint violation: Memory document budget exceeded";
const std::string kResident = "Constraint violation: Memory estimated-resident-byte budget exceeded";

// One row of an admission table. The setup may change the index, the entry or both, and runs
// before the entry is validated against that index.
struct AdmissionCase {
    const char* name;
    std::function<void(MemoryIndex&, MemoryEntry&)> setup;
    std::string want;  // "" admitted
};

// Each limit at its value and one past it, on an index prepared by the case.
TEST(MemoryAdmission, EveryLimitAtItsValueAndOnePast) {
    // The nearest float above 1, so the importance check is tested at the very edge of its range
    // and not at some comfortable distance from it.
    const float just_above_one = std::nextafter(1.0f, 2.0f);
    // The entry under test has id 1 and stored neighbours use other ids, except in the two
    // replacing cases, where the shared id makes the write a replacement. Tags and identifiers
    // differ in one rule: two spaces are a valid tag but not a valid identifier. U+0085 takes two
    // bytes in UTF-8, so refusing it needs decoding and not just a test of single bytes.
    const AdmissionCase cases[] = {
        {"content of max_document_bytes", [](auto&, auto& e) { e.content.assign(1'048'576, 'a'); }, ""},
        {"content one byte more", [](auto&, auto& e) { e.content.assign(1'048'577, 'a'); }, kContent},
        {"content of white space", [](auto&, auto& e) { e.content = " \n\t\u3000"; }, kContent},
        {"importance 0", [](auto&, auto& e) { e.importance = 0.0f; }, ""},
        {"importance 1", [](auto&, auto& e) { e.importance = 1.0f; }, ""},
        {"importance past 1", [=](auto&, auto& e) { e.importance = just_above_one; }, kImportance},
        {"importance -0.5", [](auto&, auto& e) { e.importance = -0.5f; }, kImportance},
        {"importance NaN", [](auto&, auto& e) { e.importance = std::nanf(""); }, kImportance},
        {"256 tags of 256 bytes", [](auto&, auto& e) { e.tags.assign(256, MemoryText(256, 't')); }, ""},
        {"257 tags", [](auto&, auto& e) { e.tags.assign(257, "t"); }, kTags},
        {"a tag of 257 bytes", [](auto&, auto& e) { e.tags = {MemoryText(257, 't')}; }, kTags},
        {"an empty tag", [](auto&, auto& e) { e.tags = {"a", ""}; }, kTags},
        {"a tag with a tab", [](auto&, auto& e) { e.tags = {"a\tb"}; }, kTags},
        {"a tag of two spaces", [](auto&, auto& e) { e.tags = {"  "}; }, ""},
        {"a tag with U+0085", [](auto&, auto& e) { e.tags = {"a\u0085"}; }, kTags},
        {"an identifier of 512 bytes", [](auto&, auto& e) { e.source_version = std::string(512, 'v'); }, ""},
        {"an identifier of 513 bytes", [](auto&, auto& e) { e.session_id = std::string(513, 's'); }, kIdent},
        {"an identifier of two spaces", [](auto&, auto& e) { e.external_id = "  "; }, kIdent},
        {"an identifier with U+0085", [](auto&, auto& e) { e.namespace_name = "a\u0085"; }, kIdent},
        {"an identifier with U+007F", [](auto&, auto& e) { e.source_version = "a\x7f"; }, kIdent},
        {"a model without a vector", [](auto&, auto& e) { e.embedding_model = "m"; }, kModel},
        {"4096 components", [](auto&, auto& e) { e = with_vector(e, 4096); }, ""},
        {"4097 components", [](auto&, auto& e) { e = with_vector(e, 4097); }, kDims},
        {"no components", [](auto&, auto& e) { e.vector = MemoryVector{}; }, kDims},
        {"an infinite component", [](auto&, auto& e) { e.vector = MemoryVector{1, INFINITY}; }, kDims},
        {"the same model with another length",
         [](auto& ix, auto& e) {
             // A named model is tied to the length of its first vector. With 256 components stored
             // under m, a vector of 128 under m is a mismatch and does not open a second space.
             ASSERT_TRUE(ix.add_entry(with_vector(entry(9), 256, "m")));
             e = with_vector(e, 128, "m");
         },
         "Vector dimension mismatch: expected 256 dimensions, got 128"},
        {"that length without a model",
         [](auto& ix, auto& e) {
             // Without a model the length alone picks the space, so 128 components simply open a
             // new space beside the 256 of model m.
             ASSERT_TRUE(ix.add_entry(with_vector(entry(9), 256, "m")));
             e = with_vector(e, 128);
         },
         ""},
        {"a 33rd space",
         [](auto& ix, auto& e) {
             // Lengths 1 to 32 without a model fill 32 spaces with ids 101 to 132. The entry of
             // length 33 would need one more.
             for (uint64_t d = 1; d <= 32; ++d) ASSERT_TRUE(ix.add_entry(with_vector(entry(100 + d), d)));
             e = with_vector(e, 33);
         },
         kSpaces},
        {"a space already in use with 32 spaces",
         [](auto& ix, auto& e) {
             // The same 32 spaces as above, but length 32 is already among them, so the budget
             // must count distinct spaces and not entries with vectors.
             for (uint64_t d = 1; d <= 32; ++d) ASSERT_TRUE(ix.add_entry(with_vector(entry(100 + d), d)));
             e = with_vector(e, 32);
         },
         ""},
        {"an external id of another entry, namespace in other case",
         [](auto& ix, auto& e) {
             // Namespaces are compared without regard to case, so Team and team with external id x
             // are the same key.
             MemoryEntry o = entry(9);
             o.namespace_name = "Team";
             o.external_id = "x";
             ASSERT_TRUE(ix.add_entry(o));
             e.namespace_name = "team";
             e.external_id = "x";
         },
         kDuplicate},
        {"the same external id in another session",
         [](auto& ix, auto& e) {
             // Sessions keep their case, unlike namespaces: A and a are two sessions, and each may
             // use external id x.
             MemoryEntry o = entry(9);
             o.session_id = "A";
             o.external_id = "x";
             ASSERT_TRUE(ix.add_entry(o));
             e.session_id = "a";
             e.external_id = "x";
         },
         ""},
        {"documents at the budget",
         [](auto& ix, auto& e) {
             // One stored document plus the new one makes 2, which equals the budget and is still
             // admitted.
             ix.limits.max_documents = 2;
             ASSERT_TRUE(ix.add_entry(entry(9)));
         },
         ""},
        {"documents one past the budget",
         [](auto& ix, auto& e) {
             ix.limits.max_documents = 2;
             ASSERT_TRUE(ix.add_entry(entry(9)));
             ASSERT_TRUE(ix.add_entry(entry(10)));
         },
         kDocuments},
        {"replacing at the document budget",
         [](auto& ix, auto& e) {
             // The stored entry has the same id 1 as the one under test. Replacing it keeps the
             // count at 1, so a full index still takes updates.
             ix.limits.max_documents = 1;
             ASSERT_TRUE(ix.add_entry(entry(1, "old")));
         },
         ""},
        {"resident bytes at the budget",
         [](auto& ix, auto& e) { ix.limits.max_resident_bytes = resident_estimate(e); }, ""},
        {"resident bytes one past",
         [](auto& ix, auto& e) { ix.limits.max_resident_bytes = resident_estimate(e) - 1; }, kResident},
        {"replacing counts the old estimate out",
         [](auto& ix, auto& e) {
             // The old content of 1,000 bytes alone pushes the total past the new limit. The small
             // replacement fits only because the old estimate is taken off before the new one is
             // added; the spare 10 bytes would not cover both.
             ASSERT_TRUE(ix.add_entry(entry(1, std::string(1000, 'o'))));
             ix.limits.max_resident_bytes = resident_estimate(e) + 10;
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh index for each case keeps lowered limits and stored neighbours from reaching the
        // next one.
        MemoryIndex ix;
        MemoryEntry e = entry(1);
        c.setup(ix, e);
        EXPECT_EQ(outcome(ix.validate_entry(e)), c.want);
    }
}

// An entry breaking every rule reports them one at a time, in the order of the checks.
TEST(MemoryAdmission, ChecksRunInTheirOrder) {
    // Room for one document and one space, both used up by the entry stored next, so that any
    // other id or space breaks a budget.
    MemoryIndex ix;
    ix.limits.max_documents = 1;
    ix.limits.max_vector_spaces = 1;
    MemoryEntry other = with_vector(entry(9), 4, "m");
    other.external_id = "x";
    ASSERT_TRUE(ix.add_entry(other));
    // All the faults are present at once. Each check can report only the first rule broken, which
    // is what makes the order visible.
    MemoryEntry e = entry(1, " ");
    e.importance = 2.0f;
    e.tags = {""};
    e.namespace_name = "";
    e.embedding_model = "m";
    e.external_id = "x";
    // Each step gives the expected message and then the change that clears that fault alone. For
    // example, eight components under m clash with the stored four; renaming the model to n cures
    // the mismatch but asks for a second space, and going back to four components under m leaves
    // external id x as the next fault.
    const std::pair<std::string, std::function<void()>> steps[] = {
        {kContent, [&] { e.content = "c"; }},
        {kImportance, [&] { e.importance = 1.0f; }},
        {kTags, [&] { e.tags.clear(); }},
        {kIdent, [&] { e.namespace_name.reset(); }},
        {kModel, [&] { e.vector = MemoryVector(8, 1.0f); }},
        {"Vector dimension mismatch: expected 4 dimensions, got 8", [&] { e.embedding_model = "n"; }},
        {kSpaces, [&] { e = with_vector(e, 4, "m"); }},
        {kDuplicate, [&] { e.external_id = "y"; }},
        {kDocuments, [&] { ix.limits.max_documents = 2; }},
        {kResident, [&] { ix.limits.max_resident_bytes = kU64Max; }},
        {"", [] {}},
    };
    // Set after the neighbour is stored, since its own estimate would not fit into one byte.
    ix.limits.max_resident_bytes = 1;
    // The check comes before the fix, so the last step, whose fix does nothing, confirms that the
    // entry is admitted once the earlier faults are gone.
    for (const auto& [want, fix] : steps) {
        EXPECT_EQ(outcome(ix.validate_entry(e)), want);
        fix();
    }
}

// A loaded row (prepare_loaded_entry, then add_prepared_entry) is admitted or refused as an
// add would be, with the same text, and a refused one leaves the index as it was: an
// external id it would have taken stays free.
TEST(MemoryAdmission, LoadedRowsAreRefusedAsAddsAreAndChangeNothing) {
    // Each case starts from stored entry 9 (model m, four components, external id x) and a new
    // entry 1 that differs only in id and external id y. The last case breaks two budgets and the
    // external id rule together, to show that the duplicate is reported first here as well.
    const AdmissionCase cases[] = {
        {"admitted", [](auto&, auto&) {}, ""},
        {"the same external id in another session", [](auto&, auto& e) { e.external_id = "x", e.session_id = "s"; },
         ""},
        {"another space past the budget",
         [](auto& ix, auto& e) {
             ix.limits.max_vector_spaces = 1;
             e = with_vector(e, 4, "n");
         },
         kSpaces},
        {"an external id already taken", [](auto&, auto& e) { e.external_id = "x"; }, kDuplicate},
        {"past the document budget", [](auto& ix, auto&) { ix.limits.max_documents = 1; }, kDocuments},
        {"past the resident budget",
         [](auto& ix, auto& e) { ix.limits.max_resident_bytes = ix.resident_bytes + resident_estimate(e) - 1; },
         kResident},
        {"past both budgets with the external id taken",
         [](auto& ix, auto& e) {
             ix.limits.max_documents = 1;
             e.external_id = "x";
         },
         kDuplicate},
    };
    for (const AdmissionCase& c : cases) {
        MemoryIndex ix;
        // With this neighbour in place, a count of 1 after the load means a refusal and 2 means an
        // admission, for entries and external ids alike.
        MemoryEntry other = with_vector(entry(9), 4, "m");
        other.external_id = "x";
        ASSERT_TRUE(ix.add_entry(other));
        MemoryEntry e = with_vector(entry(1), 4, "m");
        e.external_id = "y";
        c.setup(ix, e);
        // Validating first ties the two paths together: the same expected text has to come from
        // validate_entry and from add_prepared_entry below.
        EXPECT_EQ(outcome(ix.validate_entry(e)), c.want) << c.name;
        // Preparing succeeds even in the cases that end in refusal. Duplicates and budgets are
        // judged against the index, and that happens in add_prepared_entry.
        auto record = ix.prepare_loaded_entry(e);
        ASSERT_TRUE(record) << c.name;
        // Collects the keys of loaded rows. They reach the key index only through
        // index_loaded_keys, so skipping that call after an admitted row would leave the entry out
        // of the key index.
        LoadedKeys keys;
        EXPECT_EQ(outcome(ix.add_prepared_entry(e, *record, true, keys)), c.want) << c.name;
        EXPECT_EQ(ix.entries.size(), c.want.empty() ? 2u : 1u) << c.name;
        EXPECT_EQ(ix.external_ids.size(), c.want.empty() ? 2u : 1u) << c.name;
        // What the load does once every row is in: the key index, and the vector waiting.
        if (c.want.empty()) {
            ix.index_loaded_keys(keys);
            ix.pending.insert(1);
        }
        EXPECT_EQ(test::check_memory_index(ix), "") << c.name;
    }
}

// Pins the size estimate and the two record fingerprints. The fingerprints must change with id,
// revision, model and vector, and must not change with content, tags or importance.
TEST(MemoryEntryFunctions, EstimateFingerprintAndHash) {
    MemoryEntry e = entry(3, std::string(1000, 'x'));
    e = with_vector(e, 256, "abcd");
    e.tags = {"aaaaa", "bbbbb"};
    EXPECT_EQ(resident_estimate(e), 12'200u);
    // The same content without vector and model, and still ten tag bytes in total. The expected
    // sum is 6,000 + 40 + 2,048 = 8,088, so the 256 components and the four-byte model account for
    // the other 4,112 of the 12,200 above.
    MemoryEntry huge = e;
    huge.vector.reset();
    huge.embedding_model.reset();
    huge.tags.assign(1, MemoryText(10, 't'));
    EXPECT_EQ(resident_estimate(huge), 6'000u + 40 + 2048);

    const uint64_t fp = memory_record_hash(e);
    // Differs from the original only in fields the fingerprints leave out, so both hashes must
    // agree with those of the original.
    MemoryEntry same = e;
    same.content = "other";
    same.tags = {"z"};
    same.importance = 0.1f;
    EXPECT_EQ(memory_record_hash(same), fp);
    for (auto change : std::vector<std::function<void(MemoryEntry&)>>{
             [](MemoryEntry& x) { x.id = 4; }, [](MemoryEntry& x) { x.revision = 2; },
             [](MemoryEntry& x) { x.embedding_model.reset(); }, [](MemoryEntry& x) { (*x.vector)[7] = -0.25f; },
             [](MemoryEntry& x) { x.vector.reset(); }}) {
        MemoryEntry c = e;
        change(c);
        EXPECT_NE(memory_record_hash(c), fp);
    }
    const uint64_t wide = memory_record_wide_hash(e);
    EXPECT_EQ(memory_record_wide_hash(same), wide);
    // Beyond the changes tried above, these touch the last byte of the model, the last component,
    // the order of components and the length. Appending 0.0 must count although it adds no nonzero
    // value.
    for (auto change : std::vector<std::function<void(MemoryEntry&)>>{
             [](MemoryEntry& x) { x.id = 4; }, [](MemoryEntry& x) { x.revision = 2; },
             [](MemoryEntry& x) { x.embedding_model.reset(); }, [](MemoryEntry& x) { *x.embedding_model = "abce"; },
             [](MemoryEntry& x) { (*x.vector)[7] = -0.25f; }, [](MemoryEntry& x) { (*x.vector)[255] = 9.0f; },
             [](MemoryEntry& x) { std::swap((*x.vector)[0], (*x.vector)[8]); },
             [](MemoryEntry& x) { x.vector->push_back(0.0f); }, [](MemoryEntry& x) { x.vector.reset(); }}) {
        // Component 8 is set apart from the others first. With every component at 0.25, swapping 0
        // and 8 would change nothing and the hash would rightly stay the same. The comparison
        // value is therefore taken from this altered copy and not from the original.
        MemoryEntry c = e;
        (*c.vector)[8] = 0.5f;
        const uint64_t before = memory_record_wide_hash(c);
        change(c);
        EXPECT_NE(memory_record_wide_hash(c), before);
    }
    // FNV-1a of id 0, revision 0, no model byte 0, no vector.
    uint64_t h = 0xcbf29ce484222325ull;
    // Seventeen rounds are eight bytes of id, eight of revision and one for the absent model. XOR
    // with 0 leaves h as it is, so each round is just the multiplication, modulo 2 to the 64th.
    for (int i = 0; i < 17; ++i) h = (h ^ 0) * 0x100000001b3ull;
    EXPECT_EQ(memory_record_hash(MemoryEntry{}), h);
    EXPECT_EQ(compute_content_hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The batched fingerprints against one at a time: entries without a vector or a model, empty
// and odd-length vectors and any bit pattern of a component, in batches of every length up to
// 11, so that each group of four mixes lengths and the tail is short.
TEST(MemoryEntryFunctions, BatchedFingerprintsMatchOneByOne) {
    std::mt19937 random(7);
    std::vector<MemoryEntry> entries;
    // SIZE_MAX marks an entry without a vector, which is different from a vector of length 0.
    // Repeated and mixed lengths put equal and unequal neighbours into the same batch.
    for (const size_t dims : {SIZE_MAX, size_t{0}, size_t{1}, size_t{3}, size_t{256}, size_t{257}, size_t{256},
                              size_t{1000}, SIZE_MAX, size_t{2}, size_t{256}}) {
        MemoryEntry e;
        e.id = random();
        e.revision = random() % 5;
        // Entries 1, 4, 7 and 10 have no model. Entry 0 gets a model of length 0, which is present
        // but empty, and the others get lengths in steps of seven.
        if (entries.size() % 3 != 1) e.embedding_model.emplace(entries.size() * 7, 'm');
        if (dims != SIZE_MAX) {
            e.vector.emplace(dims);
            // Random bits may form a NaN, an infinity or a negative zero, so the batched and
            // single versions have to agree on the bits and not on float values.
            for (float& x : *e.vector) x = std::bit_cast<float>(static_cast<uint32_t>(random()));
        }
        entries.push_back(std::move(e));
    }
    // Takes each run of n neighbours, from the empty batch up to all 11 entries, so an entry
    // appears at different places within a group.
    for (size_t n = 0; n <= entries.size(); ++n) {
        for (size_t from = 0; from + n <= entries.size(); ++from) {
            // Holds pointers into entries, which stays unchanged from here on, so they remain
            // valid for the whole comparison.
            std::vector<const MemoryEntry*> batch;
            for (size_t i = from; i < from + n; ++i) batch.push_back(&entries[i]);
            for (const MemoryFingerprint kind : {MemoryFingerprint::Fnv1a, MemoryFingerprint::Wide}) {
                std::vector<uint64_t> out(n, 0);
                memory_record_hashes(batch, out, kind);
                // The lambda captures nothing and so converts to a plain function pointer, which
                // gives both branches of the conditional one common type.
                const auto one = kind == MemoryFingerprint::Wide ? memory_record_wide_hash : [](const MemoryEntry& x) {
                    return memory_record_hash(x);
                };
                for (size_t i = 0; i < n; ++i)
                    EXPECT_EQ(out[i], one(*batch[i])) << "batch of " << n << " from " << from << ", entry " << i;
            }
        }
    }
}

// Covers the id range, the fields add_entry fills in and the way next_id moves. Ids 0 and the
// largest value are refused.
TEST(MemoryEntries, AddCompletesAndKeepsIdsInRange) {
    MemoryIndex ix;
    EXPECT_EQ(outcome(ix.add_entry(entry(0))), "Database corrupted: Invalid persisted memory ID");
    EXPECT_EQ(outcome(ix.add_entry(entry(kU64Max))), "Database corrupted: Invalid persisted memory ID");
    ASSERT_TRUE(ix.add_entry(entry(7)));
    // A lower id after a higher one must not pull next_id back: it stays at 7 + 1 = 8, otherwise a
    // later new document could be given an id in use.
    ASSERT_TRUE(ix.add_entry(entry(3)));
    EXPECT_EQ(ix.next_id, 8u);
    const MemoryEntry& e = ix.entries.at(7);
    EXPECT_EQ(e.content_hash, MemoryText(compute_content_hash("memory")));
    EXPECT_EQ(e.revision, 1u);
    EXPECT_EQ(e.updated_at, 100u);
    // A hash that is already set is kept as given and is not checked against the content; only a
    // missing one is computed.
    MemoryEntry kept = entry(5);
    kept.content_hash = "not the hash";
    ASSERT_TRUE(ix.add_entry(kept));
    EXPECT_EQ(ix.entries.at(5).content_hash, "not the hash");
    // The highest id that is admitted. It leaves next_id at the maximum, the state in which upsert
    // reports that the id space is exhausted.
    ASSERT_TRUE(ix.add_entry(entry(kU64Max - 1)));
    EXPECT_EQ(ix.next_id, kU64Max);
    EXPECT_EQ(test::check_memory_index(ix), "");
}

TEST(MemoryEntries, KeyIndexesFoldNamespacesAndTagsOnly) {
    MemoryIndex ix;
    MemoryEntry a = entry(1);
    // Three spellings of one tag fold into a single key, so four tags give two. The keys come out
    // ordered by kind and then by text, which puts team before work.
    a.tags = {"Work", "work", "WORK", "team"};
    a.namespace_name = "Team";
    a.session_id = "A";
    a.external_id = "x";
    MemoryEntry b = entry(2);
    b.session_id = "a";
    b.external_id = "x";
    ASSERT_TRUE(ix.add_entry(a));
    ASSERT_TRUE(ix.add_entry(b));
    EXPECT_EQ(entry_index_keys(ix.entries.at(1)),
              (std::pmr::vector<MemoryKey>{{KeyKind::Namespace, "team"}, {KeyKind::Session, "A"}, {KeyKind::Tag, "team"},
                                      {KeyKind::Tag, "work"}}));
    EXPECT_TRUE(ix.key_index.contains({KeyKind::Session, "a"}));
    EXPECT_EQ(ix.external_ids.size(), 2u);
    // Re-added with other tags: no trace of the old ones.
    a.tags = {"fresh"};
    ASSERT_TRUE(ix.add_entry(a));
    EXPECT_FALSE(ix.key_index.contains({KeyKind::Tag, "work"}));
    EXPECT_TRUE(ix.key_index.contains({KeyKind::Tag, "fresh"}));
    EXPECT_EQ(test::check_memory_index(ix), "");
}

// Removal has to drop the entry, cut associations that point to the given ids and report both
// lists in id order.
TEST(MemoryEntries, RemoveCutsAssociationsAndReportsSorted) {
    MemoryIndex ix;
    for (uint64_t id : {2, 5, 9, 11}) ASSERT_TRUE(ix.add_entry(entry(id)));
    // The associations are written straight into the entries. Target 77 has no entry of its own,
    // and target 6 is neither stored nor removed.
    ix.entries.at(2).associations = {5, 6};
    ix.entries.at(9).associations = {5};
    ix.entries.at(11).associations = {77};
    const uint64_t resident_before = ix.resident_bytes;
    const uint64_t revision_before = ix.entries.at(2).revision;
    // The adds above may have queued ids and cleared the flag. Starting from an empty queue and a
    // set flag shows whether a removal that finds nothing touches them.
    ix.pending.clear();
    ix.cache_current = true;

    const uint64_t absent[] = {40, 41};
    auto none = ix.remove_entries(absent);
    EXPECT_TRUE(none.removed.empty() && none.changed.empty());
    EXPECT_TRUE(ix.pending.empty());
    EXPECT_TRUE(ix.cache_current);

    // Id 5 is given twice but reported once. Id 77 is not stored, so it is missing from removed,
    // yet the association to it in entry 11 is still cut and 11 counts as changed.
    const uint64_t ids[] = {5, 5, 77};
    auto r = ix.remove_entries(ids);
    EXPECT_EQ(r.removed, std::vector<uint64_t>{5});
    EXPECT_EQ(r.changed, (std::vector<uint64_t>{2, 9, 11}));
    EXPECT_EQ(ix.entries.at(2).associations, std::vector<uint64_t>{6});
    // Losing an association does not raise the revision, so a caller holding an expected revision
    // sees no conflict because a linked entry was deleted.
    EXPECT_EQ(ix.entries.at(2).revision, revision_before);
    // The total falls by the estimate of the bare entry alone; cutting associations in the three
    // others does not alter it.
    EXPECT_EQ(ix.resident_bytes, resident_before - resident_estimate(entry(5)));
    // The removed id has to wait as pending, since that is how the next refresh learns to retire
    // its node.
    EXPECT_TRUE(ix.pending.contains(5));
    EXPECT_FALSE(ix.cache_current);
    EXPECT_EQ(test::check_memory_index(ix), "");

    // A running total below a record's estimate stops at 0.
    ix.resident_bytes = 1;
    // The total is unsigned. Plain subtraction from 1 would wrap to a huge number and make the
    // index look far over its budget.
    const uint64_t two[] = {2};
    (void)ix.remove_entries(two);
    EXPECT_EQ(ix.resident_bytes, 0u);
}

// Sync compares how many key records and entries there are. Equal counts leave the spaces and the
// cache flag alone; unequal counts rebuild the bookkeeping from the entries.
TEST(MemoryEntries, SyncRebuildsOnlyWhenCountsDisagree) {
    MemoryIndex ix;
    for (uint64_t id = 1; id <= 4; ++id) ASSERT_TRUE(ix.add_entry(with_vector(entry(id), 3)));
    ASSERT_TRUE(ix.refresh_spaces());
    ix.cache_current = true;
    ASSERT_TRUE(ix.sync_key_indexes());
    EXPECT_TRUE(ix.cache_current);
    EXPECT_EQ(ix.spaces.size(), 1u);

    // Three records against four entries forces the rebuild. The spaces and placements are dropped
    // with the rest, so all four ids go back to pending and need another refresh to be placed.
    ix.key_records.erase(3);
    ASSERT_TRUE(ix.sync_key_indexes());
    EXPECT_FALSE(ix.cache_current);
    EXPECT_TRUE(ix.spaces.empty() && ix.placements.empty());
    EXPECT_EQ(ix.pending.size(), 4u);
    EXPECT_EQ(test::check_memory_index(ix), "");

    // A refusal puts the set-aside bookkeeping back unchanged.
    ix.key_records.erase(2);
    ix.entries.at(4).importance = 7.0f;
    // Copied after the erase, so it holds three records. The refused rebuild must restore exactly
    // this incomplete state, not a half-built or repaired one.
    const auto records = ix.key_records;
    EXPECT_EQ(outcome(ix.sync_key_indexes()), kImportance);
    EXPECT_EQ(ix.key_records, records);
    EXPECT_EQ(ix.pending.size(), 4u);
}

// One row of the refusal table. The setup prepares index and document, the flag is passed on to
// upsert, and the expected text comes without the message prefix.
struct UpsertCase {
    const char* name;
    std::function<void(MemoryIndex&, MemoryDocument&)> setup;
    bool upsert;
    std::string want;
};

TEST(MemoryUpsert, RefusalsChangeNothing) {
    // Stores a first document in namespace Team at time 10. It gets revision 1, so an expected
    // revision of 0 on the later write counts as stale.
    auto stored = [](MemoryIndex& ix, const char* ext) {
        MemoryDocument d;
        d.content = "first";
        d.external_id = ext;
        d.namespace_name = "Team";
        ASSERT_TRUE(ix.upsert(d, false, 10));
    };
    // Expected revision 1 on a new document is a conflict because there is nothing to match,
    // whereas 0 is accepted for a new one, as the next test shows. The ttl case overflows because
    // the maximum is added to the time 20.
    const UpsertCase cases[] = {
        {"expiry twice", [](auto&, auto& d) { d.expires_at = 5, d.ttl_seconds = 5; }, false,
         "Use expires_at or ttl_seconds, not both"},
        {"upsert without external id", [](auto&, auto&) {}, true, "upsert_memory requires external_id"},
        {"existing external id without upsert",
         [&](auto& ix, auto& d) {
             stored(ix, "e");
             d.external_id = "e";
             d.namespace_name = "team";
         },
         false, "external_id already exists; use upsert_memory"},
        {"expected revision on a new document", [](auto&, auto& d) { d.expected_revision = 1; }, false,
         "Memory revision conflict"},
        {"stale expected revision",
         [&](auto& ix, auto& d) {
             stored(ix, "e");
             d.external_id = "e";
             d.namespace_name = "Team";
             d.expected_revision = 0;
         },
         true, "Memory revision conflict"},
        {"ids exhausted", [](auto& ix, auto&) { ix.next_id = kU64Max; }, false, "Memory ID space exhausted"},
        {"ttl overflow", [](auto&, auto& d) { d.ttl_seconds = kU64Max; }, false,
         "Memory expiry overflows Unix seconds"},
        {"revision overflow",
         [&](auto& ix, auto& d) {
             stored(ix, "e");
             // Puts the stored revision at its maximum, which no test could reach by repeated
             // updates. The next one would wrap to 0.
             ix.entries.begin()->second.revision = kU64Max;
             d.external_id = "e";
             d.namespace_name = "Team";
         },
         true, "Memory revision overflow"},
        {"admission refusal", [](auto&, auto& d) { d.importance = 3.0f; }, false,
         "Memory importance must be between zero and one"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryIndex ix;
        MemoryDocument d;
        d.content = "second";
        c.setup(ix, d);
        const auto entries_before = ix.entries.size();
        // A refused write must not use up an id, so next_id is compared as well as the number of
        // entries.
        const uint64_t next_before = ix.next_id;
        auto r = ix.upsert(d, c.upsert, 20);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), DbError::Kind::Constraint);
        EXPECT_EQ(r.error().text(), c.want);
        EXPECT_EQ(ix.entries.size(), entries_before);
        EXPECT_EQ(ix.next_id, next_before);
        EXPECT_EQ(test::check_memory_index(ix), "");
    }
}

// An update keeps the id, creation time, access data and associations, and raises the revision by
// one. Content, importance, expiry and tags come from the new document, even where it leaves them
// unset.
TEST(MemoryUpsert, UpdateCarriesOverAndNewDocumentsStartFresh) {
    MemoryIndex ix;
    MemoryDocument d;
    d.content = "first";
    d.external_id = "e";
    d.namespace_name = "Team";
    d.tags = {"a"};
    d.ttl_seconds = 60;
    // Expecting revision 0 means that no such document exists yet. That holds here, so the write
    // goes through.
    d.expected_revision = 0;
    auto id = ix.upsert(d, false, 1'700'000'000);
    ASSERT_TRUE(id);
    MemoryEntry& first = ix.entries.at(*id);
    EXPECT_EQ(first.expires_at, std::optional<uint64_t>(1'700'000'060));
    EXPECT_EQ(first.revision, 1u);
    EXPECT_EQ(first.timestamp, 1'700'000'000u);
    EXPECT_EQ(first.last_accessed, 1'700'000'000u);
    EXPECT_EQ(first.access_count, 0u);
    // Values that differ from those of a new document, so that carrying them over can be told
    // apart from resetting them.
    first.access_count = 5;
    first.last_accessed = 1'700'000'500;
    first.associations = {42};

    MemoryDocument u;
    u.content = "second";
    u.external_id = "e";
    // The folded namespace finds the document stored under Team, and the update then replaces the
    // stored spelling with this one.
    u.namespace_name = "team";
    u.expected_revision = 1;
    u.importance = 0.75f;
    auto again = ix.upsert(u, true, 1'800'000'000);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *id);
    const MemoryEntry& up = ix.entries.at(*id);
    EXPECT_EQ(up.content, "second");
    EXPECT_EQ(up.namespace_name, std::optional<MemoryText>("team"));
    EXPECT_EQ(up.timestamp, 1'700'000'000u);
    EXPECT_EQ(up.last_accessed, 1'700'000'500u);
    EXPECT_EQ(up.access_count, 5u);
    EXPECT_EQ(up.associations, std::vector<uint64_t>{42});
    EXPECT_EQ(up.revision, 2u);
    EXPECT_EQ(up.updated_at, 1'800'000'000u);
    EXPECT_FALSE(up.expires_at);
    EXPECT_TRUE(up.tags.empty());
    EXPECT_EQ(up.content_hash, MemoryText(compute_content_hash("second")));

    // Another session is another key, whatever upsert says.
    u.session_id = "s2";
    // The session makes this a new key with no revision to match, so keeping the expected 1 would
    // end in a conflict.
    u.expected_revision.reset();
    auto other = ix.upsert(u, true, 1'800'000'001);
    ASSERT_TRUE(other);
    EXPECT_NE(*other, *id);
    EXPECT_EQ(ix.entries.size(), 2u);
    EXPECT_EQ(test::check_memory_index(ix), "");
}

// Pairs each entry id with its node number. Sorting makes the comparison independent of the order
// in which the map is walked.
std::vector<std::pair<uint64_t, uint64_t>> placements_of(const MemoryIndex& ix) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (const auto& [id, p] : ix.placements) out.emplace_back(id, p.second);
    std::sort(out.begin(), out.end());
    return out;
}

// Two runs of the same writes must give equal graphs, node for node, so building a space may not
// depend on anything but the order of writes.
TEST(MemoryUpkeep, SameWritesGiveTheSameNodes) {
    auto run = [] {
        MemoryIndex ix;
        for (uint64_t id = 30; id >= 1; --id) {
            MemoryEntry e = entry(id);
            e.vector = MemoryVector{float(id), float(id % 7), 1.0f};
            // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda has to
            // return the index.
            EXPECT_TRUE(ix.add_entry(e));
        }
        EXPECT_TRUE(ix.refresh_spaces());
        const uint64_t gone[] = {4, 17};
        (void)ix.remove_entries(gone);
        // Entry 8 gets a new vector of the same length and no model, so it stays in its space but
        // needs a new node.
        EXPECT_TRUE(ix.add_entry(with_vector(entry(8), 3)));
        EXPECT_TRUE(ix.refresh_spaces());
        return ix;
    };
    MemoryIndex a = run(), b = run();
    EXPECT_EQ(placements_of(a), placements_of(b));
    const SpaceKey key{std::nullopt, 3};
    EXPECT_EQ(a.spaces.at(key).hnsw.snapshot().nodes, b.spaces.at(key).hnsw.snapshot().nodes);
    // Entry 8 changed: its old node is a tombstone and the new one comes last.
    EXPECT_EQ(a.placements.at(8).second, 31u);
    // The three are the nodes of 4 and 17 and the old node of 8. That is far below the rebuild
    // threshold, so the graph keeps them.
    EXPECT_EQ(a.spaces.at(key).hnsw.tombstones().size(), 3u);
    EXPECT_EQ(test::check_memory_index(a), "");

    // A refresh with nothing to do changes nothing.
    const auto nodes = a.spaces.at(key).hnsw.snapshot();
    ASSERT_TRUE(a.refresh_spaces());
    EXPECT_EQ(a.spaces.at(key).hnsw.snapshot(), nodes);
}

// With 100 live nodes the threshold is 100 / 4 + 64 = 89. Exactly 89 tombstones are still
// tolerated, and 90 cause a rebuild.
TEST(MemoryUpkeep, RebuildsPastAQuarterOfTheLiveNodesPlus64) {
    for (const auto& [dead, rebuilt] : {std::pair{89u, false}, std::pair{90u, true}}) {
        MemoryIndex ix;
        for (uint64_t id = 1; id <= 100 + dead; ++id) {
            MemoryEntry e = entry(id);
            e.vector = MemoryVector{float(id), 1.0f};
            ASSERT_TRUE(ix.add_entry(e));
        }
        // Places the vectors before the removal. Entries removed while still waiting would have no
        // nodes to turn into tombstones.
        ASSERT_TRUE(ix.refresh_spaces());
        std::vector<uint64_t> gone;
        for (uint64_t id = 101; id <= 100 + dead; ++id) gone.push_back(id);
        (void)ix.remove_entries(gone);
        ASSERT_TRUE(ix.refresh_spaces());
        const VectorSpace& s = ix.spaces.at(SpaceKey{std::nullopt, 2});
        EXPECT_EQ(s.documents.size(), 100u);
        EXPECT_EQ(s.hnsw.tombstones().size(), rebuilt ? 0u : dead) << dead;
        // The graph size counts tombstones too, so it is 189 without a rebuild and 100 after one,
        // while the documents number 100 either way.
        EXPECT_EQ(s.hnsw.size(), rebuilt ? 100u : 100u + dead);
        EXPECT_EQ(test::check_memory_index(ix), "");
    }
}

TEST(MemoryUpkeep, StoresNormalisedVectorsAndFollowsTheModel) {
    MemoryIndex ix;
    MemoryEntry a = entry(1);
    // The length of (3, 4) is 5, which gives the (0.6, 0.8) expected below. The zero vector has
    // length 0 and must stay as it is, since dividing by that length would give NaN.
    a.vector = MemoryVector{3, 4};
    MemoryEntry z = entry(2);
    z.vector = MemoryVector{0, 0};
    ASSERT_TRUE(ix.add_entry(a));
    ASSERT_TRUE(ix.add_entry(z));
    ASSERT_TRUE(ix.refresh_spaces());
    // Refers into the spaces map, so it may be used only until the later refresh drops this space.
    const VectorSpace& s = ix.spaces.at(SpaceKey{std::nullopt, 2});
    EXPECT_EQ(s.hnsw.node(ix.placements.at(1).second)->vector, (std::vector<float>{0.6f, 0.8f}));
    EXPECT_EQ(s.hnsw.node(ix.placements.at(2).second)->vector, (std::vector<float>{0, 0}));
    EXPECT_EQ(s.hnsw.config(), (HnswConfig{16, 32, 128, 512, false}));

    // Moving both entries to model m drops the model-less space at the same refresh.
    a.embedding_model = "m";
    z.embedding_model = "m";
    ASSERT_TRUE(ix.add_entry(a));
    ASSERT_TRUE(ix.add_entry(z));
    // Both entries leave the old space in one refresh. Its last document is gone by then, so the
    // space itself has to disappear and not stay behind empty.
    ASSERT_TRUE(ix.refresh_spaces());
    EXPECT_EQ(ix.spaces.size(), 1u);
    EXPECT_TRUE(ix.spaces.contains(SpaceKey{"m", 2}));
    EXPECT_EQ(test::check_memory_index(ix), "");
}

// The checker after each of 10,000 seeded random steps of add, upsert, delete, upkeep and
// a forced key-index rebuild, on an index kept small so each check stays cheap.
TEST(MemoryIndexProperty, EveryMapMatchesTheEntriesAfterEachStep) {
    // The seed is fixed and printed on failure together with the step, so a failing run can be
    // repeated.
    const uint64_t seed = 0x5eed0045;
    std::mt19937_64 rng(seed);
    // Gives a number from 0 to n - 1. n must not be 0, so draws over the entries are guarded by a
    // check that the index is not empty.
    auto pick = [&](uint64_t n) { return rng() % n; };
    MemoryIndex ix;
    // Low enough that the random writes can reach the document budget and refusals get mixed in
    // with successes.
    ix.limits.max_documents = 48;
    const char* models[] = {nullptr, "a", "b"};
    // Runs parallel to models: a has three components and b has four. Keeping one length per named
    // model avoids mismatches, so these writes can fill spaces.
    const size_t dims_of[] = {3, 3, 4};
    for (int step = 0; step < 10'000; ++step) {
        // Out of 100 draws, about 45 upsert, 25 remove, 10 add by id, 17 refresh and 3 force a
        // rebuild.
        const uint64_t op = pick(100);
        if (op < 45) {
            MemoryDocument d;
            d.content = "note " + std::to_string(pick(50)) + " word" + std::to_string(pick(9));
            // About one document in twenty gets 1.5 and must be refused. The others fall on 0,
            // 0.25, 0.5, 0.75 or 1, both ends of the range included.
            d.importance = pick(20) == 0 ? 1.5f : 0.25f * float(pick(5));
            // Thirty external ids, two spellings of one namespace and two sessions differing in
            // case make collisions frequent, so both updates and duplicate refusals occur.
            if (pick(2)) d.external_id = "x" + std::to_string(pick(30));
            if (pick(3) == 0) d.namespace_name = pick(2) ? "Team" : "team";
            if (pick(3) == 0) d.session_id = pick(2) ? "s" : "S";
            for (uint64_t t = pick(3); t > 0; --t) d.tags.push_back(pick(2) ? "Tag" + std::to_string(pick(4)) : "tag0");
            if (pick(4) != 0) {
                const size_t m = pick(3);
                if (models[m]) d.embedding_model = models[m];
                d.vector.emplace();
                // The bound is worked out anew at each pass. For a model-less vector both possible
                // bounds let 0, 1 and 2 through, so only the draw at i = 3 decides between three
                // and four components.
                for (size_t i = 0; i < (m == 0 && pick(2) ? 4 : dims_of[m]); ++i)
                    d.vector->push_back(float(int(pick(9)) - 4));
            }
            (void)ix.upsert(d, pick(2) == 0, 1000 + step);
        } else if (op < 70) {
            std::vector<uint64_t> ids;
            for (uint64_t n = pick(3) + 1; n > 0; --n) {
                // Seven times in ten the id comes from a stored entry. The rest are drawn from 1
                // to next_id + 2 and may name entries long gone or not yet created.
                if (!ix.entries.empty() && pick(10) < 7) {
                    auto it = ix.entries.begin();
                    std::advance(it, static_cast<ptrdiff_t>(pick(ix.entries.size())));
                    ids.push_back(it->first);
                } else {
                    ids.push_back(1 + pick(ix.next_id + 2));
                }
            }
            if (!ix.entries.empty() && pick(2)) {
                // Links an entry to an id in this batch, so that the removal also has associations
                // to cut. The same id may be linked more than once over the steps.
                auto& e = ix.entries.begin()->second;
                e.associations.push_back(ids.front());
            }
            (void)ix.remove_entries(ids);
        } else if (op < 80) {
            // Adds under a chosen id from 1 to 60, which can replace a stored entry, fill a gap or
            // move next_id forward. A refusal is a valid result too, and the check below still
            // applies.
            MemoryEntry e = entry(1 + pick(60), "loaded " + std::to_string(step));
            if (pick(2)) e.vector = MemoryVector{1, float(pick(5)), 0};
            (void)ix.add_entry(e);
        } else if (op < 97) {
            ASSERT_TRUE(ix.refresh_spaces()) << "seed " << seed << " step " << step;
        } else if (!ix.key_records.empty()) {
            // Losing one record makes the counts disagree, which is what starts a rebuild. It has
            // to succeed, because the stored entries passed the same limits when they were added.
            ix.key_records.erase(ix.key_records.begin());
            ASSERT_TRUE(ix.sync_key_indexes()) << "seed " << seed << " step " << step;
        }
        // Runs after refused operations as well, so a write that fails halfway and leaves a trace
        // in some map is caught at its own step.
        const std::string problem = test::check_memory_index(ix);
        ASSERT_EQ(problem, "") << "seed " << seed << " step " << step << " op " << op;
    }
}

}  // namespace
}  // namespace pelmora
