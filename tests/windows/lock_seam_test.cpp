// The workspace file on a file system without byte-range locks (some network and WebDAV
// redirectors), which Wine cannot provide: this program links its own lockWholeFile in place
// of the platform layer's, so that the lock call fails as such a file system makes it fail.
#include <gtest/gtest.h>

#include "launcher/workspace_file.h"
#include "platform/platform.h"
#include "platform/win32/byte_range_lock.h"
#include "test_bed.h"

namespace vimo::platform {
namespace {

DWORD injectedError = ERROR_SUCCESS;  // the lock call fails with this; ERROR_SUCCESS: it locks
int failuresLeft = -1;                // how many calls fail before it locks; -1: every call
int lockCalls = 0;

}  // namespace

bool lockWholeFile(HANDLE file, DWORD flags) {
    ++lockCalls;
    if (injectedError != ERROR_SUCCESS && failuresLeft != 0) {
        if (failuresLeft > 0) --failuresLeft;
        SetLastError(injectedError);
        return false;
    }
    OVERLAPPED whole{};
    return LockFileEx(file, flags, 0, MAXDWORD, MAXDWORD, &whole) != FALSE;
}

namespace {

using wintest::readRaw;
using wintest::writeRaw;

class LockFailure : public testing::Test {
protected:
    void TearDown() override { injectedError = ERROR_SUCCESS; }
    void inject(DWORD error, int failures = -1) {
        injectedError = error;
        failuresLeft = failures;
        lockCalls = 0;
    }

    wintest::ScratchFolder scratch;
    const std::string file = scratch.path("workspace");
};

// What such file systems answer: the file is then read and written without a lock.
TEST_F(LockFailure, WithoutByteRangeLocksTheFileIsReadAndWrittenAllTheSame) {
    for (const DWORD error : {DWORD{ERROR_NOT_SUPPORTED}, DWORD{ERROR_INVALID_FUNCTION},
                              DWORD{ERROR_CALL_NOT_IMPLEMENTED}}) {
        SCOPED_TRACE(error);
        inject(error);
        ASSERT_TRUE(writeRaw(file, "https://a-longer-old.example"));
        EXPECT_TRUE(writeWholeFile(file, "https://b.example"));
        EXPECT_EQ(readRaw(file), "https://b.example");
        EXPECT_EQ(readWholeFile(file), "https://b.example");

        // The workspace file on top: an ordinary build remembers its answer.
        saveWorkspace(file, "https://dorun.vimo.example.com");
        EXPECT_EQ(readWorkspace(file), "https://dorun.vimo.example.com");
        EXPECT_GE(lockCalls, 4);
    }
}

// A lock that someone else holds, or a lock call that fails for any other reason than "not
// supported", is tried again within the wait and, never granted, refuses: the file is neither
// read nor cut and rewritten without the lock.
TEST_F(LockFailure, AnyOtherFailureIsWaitedOnThenRefuses) {
    // Only the three "not supported" answers may mean "no locks": errors that sit beside them
    // in winerror.h, or that a redirector gives for a bad request, are failures like any other.
    for (const DWORD error :
         {DWORD{ERROR_LOCK_VIOLATION}, DWORD{ERROR_NOT_ENOUGH_MEMORY}, DWORD{ERROR_ACCESS_DENIED},
          DWORD{ERROR_NETWORK_BUSY}, DWORD{ERROR_INVALID_PARAMETER}, DWORD{ERROR_INVALID_HANDLE},
          DWORD{ERROR_GEN_FAILURE}, DWORD{ERROR_NOT_LOCKED}}) {
        SCOPED_TRACE(error);
        ASSERT_TRUE(writeRaw(file, "https://kept.example"));
        inject(error);
        EXPECT_FALSE(writeWholeFile(file, "https://b.example"));
        EXPECT_EQ(readWholeFile(file), std::nullopt);
        EXPECT_EQ(readRaw(file), "https://kept.example");
        EXPECT_GT(lockCalls, 2);  // waited, trying again
    }
}

// A passing failure that clears within the wait: the write goes through under the lock.
TEST_F(LockFailure, APassingFailureIsWaitedOut) {
    ASSERT_TRUE(writeRaw(file, "https://a-longer-old.example"));
    inject(ERROR_NOT_ENOUGH_MEMORY, 3);
    EXPECT_TRUE(writeWholeFile(file, "https://b.example"));
    EXPECT_EQ(readRaw(file), "https://b.example");
    EXPECT_EQ(lockCalls, 4);
}

}  // namespace
}  // namespace vimo::platform
