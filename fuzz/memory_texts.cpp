// The memory texts' parsers over arbitrary bytes: /proc/meminfo's
// MemAvailable, udev's record of the memory devices, memory.stat and the
// counter files, block_size_bytes, and the arithmetic over them. No figure
// wraps or saturates: a sum or a product that does not fit 64 bits is
// refused (none), so each is held against the exact result computed in 128
// bits, over texts built from the input's own numbers.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "probe/limits/group_memory.hpp"
#include "probe/memory/memory_info.hpp"

namespace {

using u128 = unsigned __int128;
constexpr u128 u64_limit = static_cast<u128>(UINT64_MAX);

// Whether a line of text starts with prefix.
bool has_line_starting(std::string_view text, std::string_view prefix) {
    for (std::size_t at = 0; at <= text.size();) {
        if (text.substr(at, prefix.size()) == prefix) return true;
        const std::size_t feed = text.find('\n', at);
        if (feed == std::string_view::npos) break;
        at = feed + 1;
    }
    return false;
}

// The whole input as each text: nothing may crash, and what parses holds its shape.
void check_texts(std::string_view whole) {
    const std::optional<std::uint64_t> available = parse_meminfo_available(whole);
    if (available) {
        FUZZ_CHECK(*available % 1024 == 0, fuzz::escaped(whole));
        FUZZ_CHECK(has_line_starting(whole, "MemAvailable:"), fuzz::escaped(whole));
    }

    const std::optional<std::uint64_t> installed = parse_udev_installed_memory(whole);
    if (installed) {
        FUZZ_CHECK(*installed > 0, fuzz::escaped(whole));
        FUZZ_CHECK(has_line_starting(whole, "E:MEMORY_DEVICE_"), fuzz::escaped(whole));
    }

    for (const char* key : {"inactive_file", "total_inactive_file"}) {
        if (parse_memory_stat_value(whole, key)) {
            FUZZ_CHECK(has_line_starting(whole, std::string(key) + " "),
                       key + (" in " + fuzz::escaped(whole)));
        }
    }
    parse_v2_inactive_file(whole);
    parse_v1_total_inactive_file(whole);
    parse_memory_usage(whole);

    const std::optional<std::uint64_t> block_size = parse_memory_block_size(whole);
    if (block_size) FUZZ_CHECK(*block_size > 0, fuzz::escaped(whole));
}

// A udev record of random devices, between noise lines: the sum of the
// present devices' sizes exactly, or none when it is 0 or does not fit.
void check_udev_sum(FuzzedDataProvider& provider) {
    const auto devices = provider.ConsumeIntegralInRange<unsigned>(0, 8);
    std::string record = "I:4180561\nE:MEMORY_ARRAY_NUM_DEVICES=" + std::to_string(devices) + "\n";
    u128 sum = 0;
    for (unsigned n = 0; n < devices; ++n) {
        const std::string slot = "E:MEMORY_DEVICE_" + std::to_string(n);
        const auto size = provider.ConsumeIntegral<std::uint64_t>();
        const auto presence = provider.ConsumeIntegralInRange<int>(0, 2);  // unsaid, "1", "0"
        record += slot + "_SIZE=" + std::to_string(size) + "\n" + slot + "_LOCATOR=DIMM " +
                  std::to_string(n) + "\n";
        if (presence == 1) record += slot + "_PRESENT=1\n";
        if (presence == 2) record += slot + "_PRESENT=0\n";
        if (presence != 2) sum += size;
    }
    record += "G:systemd\n";
    const std::optional<std::uint64_t> expected =
        sum == 0 || sum > u64_limit ? std::nullopt
                                    : std::optional<std::uint64_t>(static_cast<std::uint64_t>(sum));
    const std::optional<std::uint64_t> got = parse_udev_installed_memory(record);
    FUZZ_CHECK(got == expected,
               fuzz::escaped(record, 2000) + " gave " + fuzz::shown(got) + ", not " + fuzz::shown(expected));
}

void check_numbers(FuzzedDataProvider& provider) {
    const auto kib = provider.ConsumeIntegral<std::uint64_t>();
    const std::string meminfo =
        "MemTotal: 1 kB\nMemAvailable:   " + std::to_string(kib) + " kB\nCached: 2 kB\n";
    const u128 bytes = static_cast<u128>(kib) * 1024;
    const std::optional<std::uint64_t> expected_bytes =
        bytes > u64_limit ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(bytes));
    FUZZ_CHECK(parse_meminfo_available(meminfo) == expected_bytes, fuzz::escaped(meminfo));

    const auto value = provider.ConsumeIntegral<std::uint64_t>();
    const std::string stat = "inactive_anon 5\ninactive_file " + std::to_string(value) + "\nactive_file 6\n";
    FUZZ_CHECK(parse_v2_inactive_file(stat) == value, fuzz::escaped(stat));
    FUZZ_CHECK(parse_v1_total_inactive_file("total_" + stat.substr(stat.find("inactive_file"))) == value,
               fuzz::escaped(stat));

    const auto blocks = provider.ConsumeIntegral<std::uint64_t>();
    const auto block_size = provider.ConsumeIntegral<std::uint64_t>();
    const u128 product = static_cast<u128>(blocks) * block_size;
    const std::optional<std::uint64_t> expected_product =
        product == 0 || product > u64_limit
            ? std::nullopt
            : std::optional<std::uint64_t>(static_cast<std::uint64_t>(product));
    FUZZ_CHECK(memory_blocks_bytes(blocks, block_size) == expected_product,
               std::to_string(blocks) + " x " + std::to_string(block_size));

    const auto limit = provider.ConsumeIntegral<std::uint64_t>();
    const auto usage = provider.ConsumeIntegral<std::uint64_t>();
    const auto inactive = provider.ConsumeIntegral<std::uint64_t>();
    const std::uint64_t working_set = usage - std::min(usage, inactive);
    const std::uint64_t room = headroom(limit, usage, inactive);
    FUZZ_CHECK(room == 0 ? working_set >= limit : static_cast<u128>(room) + working_set == limit,
               std::to_string(limit) + " " + std::to_string(usage) + " " + std::to_string(inactive) +
                   " gave " + std::to_string(room));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check_texts(std::string_view(reinterpret_cast<const char*>(data), size));
    FuzzedDataProvider provider(data, size);
    check_udev_sum(provider);
    check_numbers(provider);
    return 0;
}
