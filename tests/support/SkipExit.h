#pragma once

#include <gtest/gtest.h>

namespace Test
{

// The exit code by which a test program tells CTest that it skipped (the tests' SKIP_RETURN_CODE):
// GoogleTest alone ends a run with skipped tests as it ends one that passed.
inline constexpr int kSkipExitCode = 77;

// The exit code of a test program from the result of RUN_ALL_TESTS: a failure stays a failure;
// a run that skipped a test without failing one is reported as skipped, not as passed.
inline int ExitCode(int runResult)
{
    if (runResult == 0 && testing::UnitTest::GetInstance()->skipped_test_count() > 0)
        return kSkipExitCode;
    return runResult;
}

} // namespace Test
