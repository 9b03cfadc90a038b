#include "probe/text_and_system.hpp"

#include <algorithm>
#include <limits>
#include <thread>

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string_view trim_whitespace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size() && is_blank(text[begin])) ++begin;
    std::size_t end = text.size();
    while (end > begin && is_blank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

std::int32_t hardware_concurrency_threads() {
    const unsigned int threads = std::thread::hardware_concurrency();  // 0 when unknown
    return static_cast<std::int32_t>(
        std::min<unsigned int>(threads, std::numeric_limits<std::int32_t>::max()));
}
