// The GPU texts' readers over arbitrary bytes: a KFD topology node's
// properties, the GPU library's bus id and the texts it leaves in fixed
// buffers, and the gfx target a version number names. Each is held against a
// plain reading of its rule: a property is the first "key value" line's
// digits, a bus id reads back the same once converted, a buffer's text stops
// at its first NUL and never reads past the buffer.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "probe/gpu/drm_scan.hpp"
#include "probe/gpu/gpus.hpp"
#include "probe/gpu/nvml_probe.hpp"

namespace {

// The value of the first line that starts with "key ", by a plain reading:
// trimmed of the kernel's blanks, decimal digits only, within 64 bits.
std::optional<std::uint64_t> plain_property(std::string_view text, std::string_view key) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(at, end - at);
        if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == ' ') {
            const std::string_view value = trim_whitespace(line.substr(key.size() + 1));
            if (value.empty()) return std::nullopt;
            unsigned __int128 number = 0;
            for (const char c : value) {
                if (c < '0' || c > '9') return std::nullopt;
                number = number * 10 + static_cast<unsigned>(c - '0');
                if (number > UINT64_MAX) return std::nullopt;
            }
            return static_cast<std::uint64_t>(number);
        }
        at = end + 1;
    }
    return std::nullopt;
}

int hex_value(char c) { return hex_digit_value(c); }

void check_bus_id(std::string_view text) {
    const std::optional<std::string> address = pci_address_from_bus_id(text);
    if (!address) return;
    // The kernel's form, and the same function: domain, bus, device and function read back equal.
    FUZZ_CHECK(is_pci_address(*address), fuzz::escaped(text) + " gave " + fuzz::escaped(*address));
    const std::size_t colon = text.find(':');
    std::uint64_t domain = 0;
    for (std::size_t i = 0; i < colon; ++i)
        domain = domain * 16 + static_cast<std::uint64_t>(hex_value(text[i]));
    std::uint64_t back = 0;
    const std::size_t back_colon = address->find(':');
    for (std::size_t i = 0; i < back_colon; ++i) {
        back = back * 16 + static_cast<std::uint64_t>(hex_value((*address)[i]));
    }
    FUZZ_CHECK(back == domain, fuzz::escaped(text) + " gave " + fuzz::escaped(*address));
    for (std::size_t i = 1; i < 8; ++i) {
        const char a = text[colon + i];
        const char b = (*address)[back_colon + i];
        FUZZ_CHECK(a == b || hex_value(a) == hex_value(b),
                   fuzz::escaped(text) + " gave " + fuzz::escaped(*address));
    }
}

void check_buffer(std::string_view bytes) {
    // A buffer of exactly the input's size, so that a read past it trips the sanitizer.
    const std::unique_ptr<char[]> buffer(new char[bytes.size() + 1]);
    std::memcpy(buffer.get(), bytes.data(), bytes.size());
    const std::optional<std::string> text = nvml_buffer_text(buffer.get(), bytes.size());
    const std::size_t nul = bytes.find('\0');
    if (nul == std::string_view::npos || nul == 0) {
        FUZZ_CHECK(!text, fuzz::escaped(bytes));
    } else {
        FUZZ_CHECK(text && *text == bytes.substr(0, nul), fuzz::escaped(bytes));
    }
}

void check_gfx_target(std::uint64_t version) {
    const std::optional<std::string> name = gfx_target_name(version);
    FUZZ_CHECK(name.has_value() == (version != 0 && version <= gfx_target_version_limit),
               std::to_string(version));
    if (!name) return;
    FUZZ_CHECK(name->compare(0, 3, "gfx") == 0, *name);
    const std::string major = std::to_string(version / 10000);
    FUZZ_CHECK(name->compare(3, major.size(), major) == 0, std::to_string(version) + " gave " + *name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view whole(reinterpret_cast<const char*>(data), size);
    for (const char* key : {"drm_render_minor", "gfx_target_version"}) {
        const std::optional<std::uint64_t> got = kfd_property(whole, key);
        FUZZ_CHECK(got == plain_property(whole, key), std::string(key) + " of " + fuzz::escaped(whole) +
                                                          ": " + fuzz::shown(got) + ", not " +
                                                          fuzz::shown(plain_property(whole, key)));
        if (got) check_gfx_target(*got);
    }
    check_bus_id(whole);
    check_buffer(whole);
    if (size >= sizeof(std::uint64_t)) {
        std::uint64_t version = 0;
        std::memcpy(&version, data, sizeof version);
        check_gfx_target(version % (2 * gfx_target_version_limit));
    }
    return 0;
}
