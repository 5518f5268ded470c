// The loop's pacing and elapsed clock step.
#include <gtest/gtest.h>

#include "job/loop.h"

TEST(LoopPacing, SleepsTheRestOfTheSecondAndCountsOneSecond) {
    struct {
        double d, sleep, step;
    } cases[] = {
        {0, 1, 1},        {0.3, 0.7, 1},   {0.999, 0.001, 1},
        {1, 0, 1},        {2.5, 0, 2.5},   {60, 0, 60},
        // Longer than a minute (the host slept): one ordinary second.
        {90, 1, 1},       {-3, 1, 1},
    };
    for (const auto& c : cases) {
        double sleep = -1, step = -1;
        loop_pacing(c.d, sleep, step);
        EXPECT_NEAR(sleep, c.sleep, 1e-9) << c.d;
        EXPECT_NEAR(step, c.step, 1e-9) << c.d;
    }
}
