// What a trace shows when an answer does not come: the protocol's timeout and the engine's change
// into its failed state, under their masks, and nothing while no mask is on.

#include "tests/integration/engine/EngineFixture.h"
#include "tests/support/TraceCapture.h"

namespace EngineTest
{
namespace
{

using TestSupport::CTraceCapture;

class EngineTraceTest : public EngineFixture
{
};

TEST_F(EngineTraceTest, TimeoutAndTheFailedStateAreTraced)
{
    ASSERT_NO_FATAL_FAILURE(DriveTo(State::WaitImageKind));
    CTraceCapture capture({"cendra-protocol", "cendra-engine"});
    engine->Notify();
    const std::vector<std::string> expected = {
        "(cendra-protocol) timeout: no answer within 60000 ms",
        "(cendra-engine) engine: state 9 -> 1",
    };
    EXPECT_EQ(expected, capture.lines);
}

TEST_F(EngineTraceTest, OnlyTheMasksThatAreOnAreTraced)
{
    ASSERT_NO_FATAL_FAILURE(DriveTo(State::WaitImageKind));
    CTraceCapture capture({"cendra-engine"});
    engine->Notify();
    const std::vector<std::string> expected = {"(cendra-engine) engine: state 9 -> 1"};
    EXPECT_EQ(expected, capture.lines);
}

TEST_F(EngineTraceTest, NothingIsTracedWithoutAMask)
{
    CTraceCapture capture({});
    ASSERT_NO_FATAL_FAILURE(DriveTo(State::WaitImageKind));
    engine->Notify();
    EXPECT_EQ(std::vector<std::string>{}, capture.lines);
}

} // namespace
} // namespace EngineTest
