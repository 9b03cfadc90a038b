#pragma once

#include <cstdint>
#include <string_view>

// Small helpers that every probe shares; they depend on nothing of the probes.

// Removes leading and trailing space, tab, line feed and carriage return only.
std::string_view trim_whitespace(std::string_view text);

// Thread count fallback: std::thread::hardware_concurrency() as a signed count.
std::int32_t hardware_concurrency_threads();
