#pragma once

#include <QTest>

// Fixture steps the rest of a test builds on; a failed one ends the test at once.
#define STEP(expression)                                                                                     \
    do {                                                                                                     \
        expression;                                                                                          \
        if (QTest::currentTestFailed()) {                                                                    \
            return;                                                                                          \
        }                                                                                                    \
    } while (false)
