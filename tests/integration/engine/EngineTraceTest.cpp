// What a trace shows when an answer does not come: the protocol's timeout and the engine's change
// into its failed state, under their masks, and nothing while no mask is on.

#include "tests/integration/engine/EngineFixture.h"

#include <wx/log.h>

namespace EngineTest
{
namespace
{

// Takes the trace records in place of the toolkit's target, for as long as it lives.
class CTraceCapture : public wxLog
{
public:
    explicit CTraceCapture(std::vector<std::string> masks) : m_masks(std::move(masks))
    {
        m_previous = wxLog::SetActiveTarget(this);
        for (const std::string& mask : m_masks)
            wxLog::AddTraceMask(mask);
    }
    ~CTraceCapture() override
    {
        for (const std::string& mask : m_masks)
            wxLog::RemoveTraceMask(mask);
        wxLog::SetActiveTarget(m_previous);
    }

    std::vector<std::string> lines;

protected:
    // The toolkit has already put the mask in front of the text.
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&) override
    {
        if (level == wxLOG_Trace)
            lines.push_back(msg.ToStdString());
    }

private:
    std::vector<std::string> m_masks;
    wxLog* m_previous = nullptr;
};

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
