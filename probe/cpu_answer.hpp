#pragma once

#include <vector>

#include "probe/core_kinds.hpp"
#include "probe/probe_report.hpp"

// The CPU of the inventory, from the report of the one read of /proc/cpuinfo
// and, for the kinds of its cores, the kernel's sysfs.

// Each processor's number and Arm codes, by which cores of one kind group; -1
// for a processor line without a number.
std::vector<CpuPart> cpu_parts_of(const CpuReport& report);

// The answer a report gives, with the kinds the kernel named.
CpuAnswer cpu_answer_of(const CpuReport& report, std::vector<CoreKind> core_kinds);

// The answer a report gives, the kinds read under sys (a tree in the shape of
// /sys); null: none read, no kinds.
CpuAnswer probe_cpu_answer(const CpuReport& report, const char* sys);
