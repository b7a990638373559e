#pragma once

// Small helpers of the shell's tests: waiting for an effect with a deadline, and the log lines written
// while a test runs.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "support/eventually.h"
#include "support/log_lines.h"
