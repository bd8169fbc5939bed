// Whether two names reach the same regular file: the guard that keeps
// commands from truncating their own inputs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "io/file_identity.h"
#include "support/run.h"

namespace {

TEST(FileIdentity, SameFileFollowsInodesNotNames) {
    TempDir dir;
    const std::string a = dir.file("a"), b = dir.file("b");
    write_file(a, "x");
    write_file(b, "x");
    ASSERT_EQ(::link(a.c_str(), dir.file("hard").c_str()), 0);
    ASSERT_EQ(::symlink(a.c_str(), dir.file("soft").c_str()), 0);
    struct Case {
        std::string other;
        bool same;
    };
    const Case cases[] = {
        {a, true},
        {dir.file("hard"), true},
        {dir.file("soft"), true},
        {dir.path().string() + "/./a", true},
        {b, false},
        {dir.file("absent"), false},
        {"/dev/null", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(same_file(file_identity_of(a.c_str()), file_identity_of(c.other.c_str())), c.same) << c.other;
}

TEST(FileIdentity, DescriptorsAndDashNames) {
    TempDir dir;
    const std::string a = dir.file("a");
    write_file(a, "x");
    const int fd = ::open(a.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(same_file(file_identity_of_fd(fd), file_identity_of(a.c_str())));
    EXPECT_TRUE(same_file(file_identity_of_name("-", fd), file_identity_of_name(a.c_str(), -1)));
    ::close(fd);
    // Devices, pipes and terminals may be shared by an input and an output.
    const int null_fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(null_fd, 0);
    EXPECT_FALSE(same_file(file_identity_of_fd(null_fd), file_identity_of("/dev/null")));
    ::close(null_fd);
    EXPECT_FALSE(same_file(file_identity_of_fd(-1), file_identity_of_fd(-1)));
}

}  // namespace
