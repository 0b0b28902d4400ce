#include "exchange/dapi/batch_text.h"

namespace orva::exchange::dapi {
namespace {

bool NeedsQuotes(std::string_view value, const BatchSeparators& s) {
  for (char c : value) {
    if (c == s.column || c == s.quote || c == s.multi_value || c == '\r' || c == '\n') return true;
  }
  return false;
}

}  // namespace

std::string BatchField(const std::vector<std::string>& values, const BatchSeparators& s) {
  std::string field;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) field += s.multi_value;
    const std::string& value = values[i];
    // An empty value is written "": unquoted it would read back as no value at all (an empty
    // field leaves its attribute as it is).
    if (!NeedsQuotes(value, s) && !value.empty()) {
      field += value;
      continue;
    }
    field += s.quote;
    for (char c : value) {
      if (c == s.quote) field += s.quote;
      field += c;
    }
    field += s.quote;
  }
  return field;
}

bool SplitBatchLine(std::string_view line, const BatchSeparators& s,
                    std::vector<std::vector<std::string>>* fields) {
  fields->assign(1, {});
  std::string value;
  bool have_value = false;  // something (perhaps an empty quoted text) was read for this value
  auto end_value = [&] {
    if (have_value) fields->back().push_back(value);
    value.clear();
    have_value = false;
  };
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == s.quote && !have_value) {
      // A quoted value runs to the quote that is not doubled.
      for (++i;; ++i) {
        if (i >= line.size()) return false;
        if (line[i] == s.quote) {
          if (i + 1 < line.size() && line[i + 1] == s.quote) {
            value += s.quote;
            ++i;
            continue;
          }
          break;
        }
        value += line[i];
      }
      have_value = true;
      if (i + 1 < line.size() && line[i + 1] != s.column && line[i + 1] != s.multi_value)
        return false;
    } else if (c == s.column) {
      end_value();
      fields->emplace_back();
    } else if (c == s.multi_value) {
      end_value();
    } else {
      value += c;
      have_value = true;
    }
  }
  end_value();
  return true;
}

std::vector<std::string_view> BatchLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace orva::exchange::dapi
