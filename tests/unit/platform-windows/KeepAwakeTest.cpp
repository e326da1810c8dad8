#include "platform/KeepAwake.h"

#include <gtest/gtest.h>
#include <windows.h>

namespace
{

// The thread's execution state, read the only way the system offers: by setting it again.
EXECUTION_STATE State()
{
    const EXECUTION_STATE state = ::SetThreadExecutionState(ES_CONTINUOUS);
    ::SetThreadExecutionState(state);
    return state;
}

// Wine keeps the state but lets the system sleep all the same: what shows is the request made
// and ended, once each.
TEST(KeepAwake, TheRequestIsTheThreadsContinuousSystemRequiredStateUntilReleased)
{
    Platform::SetKeepAwake(true);
    EXPECT_EQ(EXECUTION_STATE{ES_CONTINUOUS | ES_SYSTEM_REQUIRED}, State());
    Platform::SetKeepAwake(false);
    EXPECT_EQ(EXECUTION_STATE{ES_CONTINUOUS}, State());
}

TEST(KeepAwake, AskingAgainForWhatIsHeldChangesNothing)
{
    Platform::SetKeepAwake(true);
    // A state that the layer would not set: it stays while the request is only repeated.
    ::SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED);
    Platform::SetKeepAwake(true);
    EXPECT_EQ(EXECUTION_STATE{ES_CONTINUOUS | ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED}, State());
    Platform::SetKeepAwake(false);
    EXPECT_EQ(EXECUTION_STATE{ES_CONTINUOUS}, State());
    ::SetThreadExecutionState(ES_CONTINUOUS | ES_DISPLAY_REQUIRED);
    Platform::SetKeepAwake(false);
    EXPECT_EQ(EXECUTION_STATE{ES_CONTINUOUS | ES_DISPLAY_REQUIRED}, State());
    ::SetThreadExecutionState(ES_CONTINUOUS);
}

} // namespace
