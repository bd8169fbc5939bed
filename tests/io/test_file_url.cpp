// File URLs name a file by its absolute path, one URL however it is spelt.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "io/file_url.h"
#include "support/run.h"

namespace {

TEST(FileUrl, EverySpellingOfAFileGivesOneUrl) {
    TempDir dir;
    // The directory name has a space and the file name a percent sign and a hash, so the URL must
    // hold %20, %25 and %23.
    const std::string sub = dir.file("data dir");
    ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
    const std::string fa = sub + "/ref%1#.fa";
    write_file(fa, ">a\nACGT\n");
    ASSERT_EQ(::symlink(fa.c_str(), dir.file("link.fa").c_str()), 0);
    char real[PATH_MAX];
    // The temporary directory may itself lie behind a symbolic link, so the expected URL is built
    // from its resolved path.
    ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
    const std::string want = "file://" + std::string(real) + "/data%20dir/ref%251%23.fa";
    EXPECT_EQ(file_url(fa.c_str()), want);
    EXPECT_EQ(file_url((sub + "/../data dir/./ref%1#.fa").c_str()), want);
    EXPECT_EQ(file_url(dir.file("link.fa").c_str()), want);
    // Relative to the working directory.
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(sub.c_str()), 0);
    EXPECT_EQ(file_url("ref%1#.fa"), want);
    // The working directory belongs to the whole process, so it is put back for whatever runs
    // next.
    ASSERT_EQ(chdir(cwd), 0);

    EXPECT_EQ(file_url(dir.file("absent.fa").c_str()), "");
    EXPECT_EQ(file_url("http://host/ref.fa"), "http://host/ref.fa");
    // The two bytes of the UTF-8 letter are escaped one by one.
    EXPECT_EQ(percent_encode_path("/a b/\xc3\xa9:x@y,z~_-.!"), "/a%20b/%C3%A9:x@y,z~_-.!");
}

}  // namespace
