#pragma once

#include <string_view>
#include <vector>

#include "probe/core_kinds.hpp"
#include "probe/probe_report.hpp"

// The CPU of the inventory, from the report of the one read of /proc/cpuinfo,
// the kernel's machine name and, for the kinds of its cores, the kernel's sysfs.

// Each processor's number and Arm codes, by which cores of one kind group; -1
// for a processor line without a number.
std::vector<CpuPart> cpu_parts_of(const CpuReport& report);

// The answer a report gives on a kernel whose uname(2) machine is the one
// given ("x86_64": an x86-64 level is possible), with the kinds found.
CpuAnswer cpu_answer_of(const CpuReport& report, std::string_view kernel_machine, CoreKinds core_kinds);

// The answer a report gives, the kinds read under sys (a tree in the shape of
// /sys); null: none read, no kinds, the one part of a machine of one named.
CpuAnswer probe_cpu_answer(const CpuReport& report, std::string_view kernel_machine, const char* sys);
