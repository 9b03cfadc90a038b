// The file side of the probes: the input becomes a file (an in-memory one,
// reached through /proc/self/fd) that probe_cpu_topology_at, the probe
// driver and the sysfs file readers read as a real machine's files.
//
// Checks: the file gives the counts that the parser gives for the same bytes,
// with the thread fallback applied; logical_threads is never negative, from
// the probe, from its fallback without a file, and from the driver; the text
// reader returns the bytes unchanged, the small-file reader too within its
// limit; the line reader's lines are the text split at its line feeds; the
// hex reader agrees with parse_leading_hex_u64.

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "fuzz/check.hpp"
#include "probe/base/file_reading.hpp"
#include "probe/base/text.hpp"
#include "probe/cpu/cpu_topology.hpp"
#include "probe/gpu/drm_scan.hpp"
#include "probe/hw_facts.hpp"

namespace {

int input_file() {
    static const int fd = [] {
        const int made = ::memfd_create("kelvo-fuzz-input", MFD_CLOEXEC);
        if (made < 0) {
            std::perror("memfd_create");
            std::abort();
        }
        return made;
    }();
    return fd;
}

void write_input(const std::uint8_t* data, std::size_t size) {
    const int fd = input_file();
    if (::ftruncate(fd, 0) != 0) {
        std::perror("ftruncate");
        std::abort();
    }
    std::size_t done = 0;
    while (done < size) {
        const ssize_t wrote = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            std::perror("pwrite");
            std::abort();
        }
        done += static_cast<std::size_t>(wrote);
    }
}

std::string shown(const CpuTopology& t) {
    return "{physical_cores " + std::to_string(t.physical_cores) + ", logical_threads " +
           std::to_string(t.logical_threads) + "}";
}

// The text's lines as for_each_line gives them: split at each line feed, the
// empty piece after a last line feed left out, lines past the bound skipped.
std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const std::size_t feed = text.find('\n');
        const std::string_view line = text.substr(0, feed);
        if (line.size() <= max_line_length) lines.emplace_back(line);
        if (feed == std::string_view::npos) break;
        text.remove_prefix(feed + 1);
    }
    return lines;
}

// The directory of input_root(), removed when the fuzzer ends.
std::string root_dir;

void remove_root() {
    std::error_code ignored;
    std::filesystem::remove_all(root_dir, ignored);
}

// A machine root whose proc/cpuinfo is the input, made once: the input's
// descriptor stays the same from one input to the next. Nothing else lies
// under it: no DRM directory, so the GPU library is never asked for.
const MachineRoot& input_root(const std::filesystem::path& input) {
    static const MachineRoot root = [&input] {
        char pattern[] = "/tmp/kelvo-fuzz-root-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) std::abort();
        root_dir = pattern;
        std::atexit(remove_root);
        std::filesystem::create_directories(root_dir + "/proc");
        std::filesystem::create_symlink(input, root_dir + "/proc/cpuinfo");
        return MachineRoot{root_dir, "libkelvo-fuzz-absent.so"};
    }();
    return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    write_input(data, size);
    const std::filesystem::path path = "/proc/self/fd/" + std::to_string(input_file());
    // Below a regular file nothing can exist: the open fails with ENOTDIR.
    const std::filesystem::path missing = path / "missing";
    const char* const text = reinterpret_cast<const char*>(data);
    const std::int32_t concurrency = hardware_concurrency_threads();
    FUZZ_CHECK(concurrency >= 0, std::to_string(concurrency));

    CpuinfoParser parser;
    parser.feed(text, size);
    CpuTopology expected = parser.finish();
    if (expected.logical_threads == 0) expected.logical_threads = concurrency;

    const CpuTopology probed = probe_cpu_topology_at(path);
    FUZZ_CHECK(probed.physical_cores == expected.physical_cores &&
                   probed.logical_threads == expected.logical_threads,
               "file " + shown(probed) + ", parser " + shown(expected) + " for " +
                   fuzz::escaped(std::string(text, size)));
    FUZZ_CHECK(probed.logical_threads >= 0 && probed.physical_cores >= 0, shown(probed));

    const CpuTopology fallback = probe_cpu_topology_at(missing);
    FUZZ_CHECK(fallback.physical_cores == 0 && fallback.logical_threads == concurrency &&
                   fallback.logical_threads >= 0,
               "without a file " + shown(fallback));

    const HwFacts facts = fill_hw_facts_from(input_root(path));
    FUZZ_CHECK(facts.logical_threads >= 0, std::to_string(facts.logical_threads));
    FUZZ_CHECK(
        facts.physical_cores == expected.physical_cores &&
            facts.logical_threads == (expected.logical_threads > 0 ? expected.logical_threads : concurrency),
        "driver cores " + std::to_string(facts.physical_cores) + ", threads " +
            std::to_string(facts.logical_threads) + ", probe " + shown(expected));
    FUZZ_CHECK(facts.gpu_kind == 0 && facts.vram_bytes == 0 && !facts.has_discrete_gpu &&
                   !facts.is_apple_silicon && !facts.is_intel_arc,
               "GPU facts without a DRM directory");

    const std::optional<std::string> read = read_text_file(path);
    FUZZ_CHECK(read && *read == std::string_view(text, size),
               read ? "read " + fuzz::escaped(*read) : std::string("nothing read"));
    FUZZ_CHECK(!read_text_file(missing), "a missing file was read");

    const std::optional<std::string> small = read_small_file(path.native());
    FUZZ_CHECK(size <= small_file_limit ? small && *small == std::string_view(text, size) : !small,
               small ? "small read " + fuzz::escaped(*small) : std::string("nothing read small"));
    FUZZ_CHECK(!read_small_file(missing.native()), "a missing small file was read");

    std::vector<std::string> lines;
    const bool lines_read = for_each_line(path, [&](std::string_view line) { lines.emplace_back(line); });
    FUZZ_CHECK(lines_read && lines == split_lines(std::string_view(text, size)),
               std::to_string(lines.size()) + " lines from " + fuzz::escaped(std::string(text, size)));
    FUZZ_CHECK(!for_each_line(missing, [](std::string_view) {}), "a missing file gave lines");

    const std::optional<std::uint64_t> hex = read_hex_u64(path);
    const std::optional<std::uint64_t> parsed = parse_leading_hex_u64(std::string_view(text, size));
    FUZZ_CHECK(hex == parsed, "file " + fuzz::shown(hex) + ", text " + fuzz::shown(parsed));
    FUZZ_CHECK(!read_hex_u64(missing), "a missing file gave a number");
    return 0;
}
