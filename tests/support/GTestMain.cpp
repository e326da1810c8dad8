// The main of GoogleTest programs that need nothing else, in place of GoogleTest's own, whose exit
// code does not tell a run that skipped a test from one that passed.
#include "tests/support/SkipExit.h"

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    return Test::ExitCode(RUN_ALL_TESTS());
}
