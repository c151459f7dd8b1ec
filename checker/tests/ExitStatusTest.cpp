#include "cli/ExitStatus.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

// Whatever order a command meets its troubles in, the gravest decides.
TEST(ExitStatusTest, TheGravestFindingWinsInAnyOrder)
{
    using Step = std::function<void(ExitStatus&)>;
    const Step fail = [](ExitStatus& s) { s.Fail(); };
    const Step noGoodCopy = [](ExitStatus& s) { s.NoGoodCopy(); };
    const Step trouble = [](ExitStatus& s) { s.Trouble(); };
    const Step interrupt = [](ExitStatus& s) { s.Stop(SIGINT); };
    const Step terminate = [](ExitStatus& s) { s.Stop(SIGTERM); };
    const Step lose = [](ExitStatus& s) { s.LoseOutput(); };
    struct Case {
        std::string name;
        std::vector<Step> steps;
        int code;
        bool eitherOrder = true;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, 0},
        {"failed", {fail, fail}, 1},
        {"no good copy over failed", {fail, noGoodCopy, fail}, 3},
        {"trouble over no good copy", {noGoodCopy, trouble}, 2},
        {"trouble over failed", {trouble, fail}, 2},
        {"a stop over trouble", {trouble, interrupt, trouble}, 130},
        {"the first stop's signal", {interrupt, terminate}, 130, false},
        {"lost output over a stop", {terminate, lose, interrupt}, 2},
    };
    for (const Case& c : cases) {
        for (const bool reversed : {false, true}) {
            ExitStatus status;
            if (reversed && !c.eitherOrder)
                continue;
            if (reversed) {
                for (auto step = c.steps.rbegin(); step != c.steps.rend(); ++step)
                    (*step)(status);
            } else {
                for (const Step& step : c.steps)
                    step(status);
            }
            EXPECT_EQ(status.Code(), c.code) << c.name << (reversed ? " (reversed)" : "");
        }
    }

    // A status found elsewhere, as a report's, joins the command's.
    ExitStatus report;
    report.NoGoodCopy();
    ExitStatus command;
    command.Fail();
    command.Raise(report);
    EXPECT_EQ(command.Code(), 3);
    ExitStatus stopped;
    stopped.Stop(SIGHUP);
    command.Raise(stopped);
    EXPECT_EQ(command.Code(), 129);
}
