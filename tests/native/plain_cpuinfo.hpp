#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// The plain reading of a /proc/cpuinfo text that the native tests and the
// fuzz targets hold the parser against, written apart from it the obvious
// way: std::getline for the lines, the key and the value around a line's
// first colon, each trimmed of space, tab, line feed and carriage return, and
// the words of a value as std::istringstream splits them.
namespace plain_cpuinfo {

inline bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline std::string trimmed(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && is_blank(text[begin])) ++begin;
    while (end > begin && is_blank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

inline std::set<std::string> words_of(const std::string& value) {
    std::istringstream in(value);
    std::set<std::string> words;
    for (std::string word; in >> word;) words.insert(word);
    return words;
}

// Keeps in all the words that every line so far showed: the first line's
// words, then those that each later one shows too.
inline void keep_shared(std::optional<std::set<std::string>>& all, const std::set<std::string>& words) {
    if (!all) {
        all = words;
        return;
    }
    std::set<std::string> both;
    for (const std::string& word : words)
        if (all->count(word)) both.insert(word);
    all = both;
}

// Calls on_blank() for each empty line of the text and on_entry(key, value,
// line) for each line with a colon; other lines say nothing.
template <typename OnBlank, typename OnEntry>
void for_each_entry(const std::string& text, OnBlank&& on_blank, OnEntry&& on_entry) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) {
            on_blank();
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        on_entry(trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1)), line);
    }
}

// The rows of a recorded corpus's index (tab-separated, its first line the
// column names), each by column name; none without the file.
inline std::vector<std::map<std::string, std::string>> corpus_index_rows(const std::filesystem::path& index) {
    std::vector<std::map<std::string, std::string>> rows;
    std::ifstream in(index);
    std::string line;
    if (!std::getline(in, line)) return rows;
    std::vector<std::string> names;
    std::istringstream header(line);
    for (std::string name; std::getline(header, name, '\t');) names.push_back(name);
    while (std::getline(in, line)) {
        std::map<std::string, std::string>& row = rows.emplace_back();
        std::istringstream fields(line);
        std::string field;
        for (std::size_t i = 0; i < names.size() && std::getline(fields, field, '\t'); ++i)
            row[names[i]] = field;
    }
    return rows;
}

}  // namespace plain_cpuinfo
