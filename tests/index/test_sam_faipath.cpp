#include "index/sam_faipath.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "bam/bam.h"
#include "support/run.h"
#include "support/verbosity.h"

namespace {

TEST(SamFaiPath, UsesOrBuildsTheIndex) {
    TempDir dir;
    using Str = std::unique_ptr<char, decltype(&std::free)>;
    EXPECT_EQ(samfaipath(nullptr), nullptr);

    // An existing index is used as it is, even when it is not a real one.
    const std::string fa = dir.file("a.fa");
    write_file(fa, ">c1\nACGT\n");
    write_file(fa + ".fai", "stale\n");
    Str p(samfaipath(fa.c_str()), &std::free);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p.get()), fa + ".fai");
    EXPECT_EQ(read_file(fa + ".fai"), "stale\n");

    // A missing index is built, quietly at the default verbosity.
    const std::string fb = dir.file("b.fa");
    write_file(fb, ">c1\nACGT\n>c2\nAC\n");
    testing::internal::CaptureStderr();
    Str q(samfaipath(fb.c_str()), &std::free);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(std::string(q.get()), fb + ".fai");
    EXPECT_EQ(read_file(fb + ".fai").substr(0, 6), "c1\t4\t4");
    std::filesystem::remove(fb + ".fai");
    {
        Verbosity v(3);
        testing::internal::CaptureStderr();
        Str r(samfaipath(fb.c_str()), &std::free);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "[samfaipath] build FASTA index...\n");
        EXPECT_NE(r, nullptr);
    }

    // An unreadable FASTA still gives the name, after a message.
    const std::string fc = dir.file("missing.fa");
    testing::internal::CaptureStderr();
    Str s(samfaipath(fc.c_str()), &std::free);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[samfaipath] fail to read file " + fc + ".\n");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(s.get()), fc + ".fai");
}

}  // namespace
