/*
 * Checks knetFile on local paths and on a descriptor passed in, with no network. The handle keeps
 * its own offset: reads and seeks move it when they succeed and leave it alone when they fail, and
 * knet_tell reports it. Two tests change the handle's fields directly to force failures that a
 * normal file would not give.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "io/knetfile.h"
#include "support/run.h"

TEST(KnetLocal, OnlyReadModeIsAccepted) {
    TempDir dir;
    // The file exists, so the refusals below can come only from the mode.
    write_file(dir.file("f"), "abc");
    for (const char *mode : {"w", "", "a"}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(knet_open(dir.file("f").c_str(), mode), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "[kftp_open] only mode \"r\" is supported.\n");
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(knet_open(dir.file("missing").c_str(), "r"), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "open: No such file or directory\n");
}

TEST(KnetLocal, ReadsSeeksAndTracksTheOffset) {
    TempDir dir;
    write_file(dir.file("f"), "0123456789");
    knetFilePtr fp(knet_open(dir.file("f").c_str(), "rb"));
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(fp->type, KNF_TYPE_LOCAL);
    EXPECT_EQ(fp->ctrl_fd, -1);
    char buf[16] = {};
    EXPECT_EQ(knet_read(fp.get(), buf, 4), 4);
    EXPECT_EQ(knet_tell(fp.get()), 4);
    // The size is 10, so -3 from the end is offset 7, and the next read gets 3 of the 16 bytes it
    // asks for.
    EXPECT_EQ(knet_seek(fp.get(), -3, SEEK_END), 0);
    EXPECT_EQ(knet_tell(fp.get()), 7);
    EXPECT_EQ(knet_read(fp.get(), buf, sizeof buf), 3);
    EXPECT_EQ(std::string(buf, 3), "789");
    EXPECT_EQ(knet_read(fp.get(), buf, sizeof buf), 0);
    EXPECT_EQ(knet_tell(fp.get()), 10);
    EXPECT_EQ(knet_seek(fp.get(), -20, SEEK_END), -1);  // before the start
    EXPECT_EQ(knet_tell(fp.get()), 10);
}

TEST(KnetLocal, SeekToTheCurrentOffsetTouchesNoDescriptor) {
    TempDir dir;
    write_file(dir.file("f"), "0123456789");
    knetFilePtr fp(knet_open(dir.file("f").c_str(), "r"));
    char buf[5];
    ASSERT_EQ(knet_read(fp.get(), buf, 5), 5);
    // Kept so that the handle gets its open descriptor back before it is closed.
    int real = fp->fd;
    fp->fd = ::open("/dev/null", O_RDONLY);
    ::close(fp->fd);  // any system call on it now fails with EBADF
    EXPECT_EQ(knet_seek(fp.get(), 5, SEEK_SET), 0);
    // Another offset needs a real seek, which fails on the closed descriptor and leaves the offset
    // at 5.
    EXPECT_EQ(knet_seek(fp.get(), 2, SEEK_SET), -1);
    EXPECT_EQ(knet_tell(fp.get()), 5);
    fp->fd = real;
}

TEST(KnetLocal, ReadErrorLeavesTheOffset) {
    TempDir dir;
    knetFilePtr fp(knet_open(dir.path().c_str(), "r"));  // a directory opens but cannot be read
    ASSERT_NE(fp, nullptr);
    char buf[4];
    EXPECT_EQ(knet_read(fp.get(), buf, 4), -1);
    EXPECT_EQ(knet_tell(fp.get()), 0);
}

TEST(KnetLocal, DescriptorHandlesAndUnknownKinds) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Three bytes fit into the pipe's buffer, so this does not block although nobody reads yet.
    ASSERT_EQ(::write(fds[1], "xyz", 3), 3);
    ::close(fds[1]);
    knetFilePtr fp(knet_dopen(fds[0], "ignored"));
    ASSERT_NE(fp, nullptr);
    char buf[8];
    EXPECT_EQ(knet_read(fp.get(), buf, 8), 3);
    EXPECT_EQ(knet_tell(fp.get()), 3);
    // Cleared so that ESPIPE below must come from the seek.
    errno = 0;
    EXPECT_EQ(knet_seek(fp.get(), 0, SEEK_END), -1);
    EXPECT_EQ(errno, ESPIPE);

    fp->type = 9;
    testing::internal::CaptureStderr();
    // The target differs from the current offset of 3, so the shortcut for an unchanged offset
    // does not apply and the kind is looked at.
    EXPECT_EQ(knet_seek(fp.get(), 1, SEEK_SET), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[knet_seek] Invalid argument\n");
    EXPECT_EQ(knet_close(nullptr), 0);
}
