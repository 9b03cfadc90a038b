#pragma once

#include "probe/hw_facts.hpp"
#include "probe/process_limits.hpp"

// The machine's facts as this process can use them: ram_bytes lowered to the
// memory limit, logical_threads lowered to usable_cpus, physical_cores (when
// above 0) lowered to usable_cpus. A count only ever goes down; a limit of 0
// or an absent one changes nothing.
HwFacts limit_facts(const HwFacts& machine, const ProcessLimits& limits);
