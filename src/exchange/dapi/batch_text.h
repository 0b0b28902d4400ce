// The lines of the batch export and import files: fields divided by a column separator, values
// divided by a multi-value separator, a value that holds either (or the quote, CR, LF) in quotes
// with a quote inside doubled.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orva::exchange::dapi {

struct BatchSeparators {
  char column;
  char quote;
  char multi_value;
};

// A field's values as written in a file.
std::string BatchField(const std::vector<std::string>& values, const BatchSeparators& s);

// One line's fields, each a list of its values (an empty field has none). False when a quoted
// value is not closed or is followed by anything but a separator.
bool SplitBatchLine(std::string_view line, const BatchSeparators& s,
                    std::vector<std::vector<std::string>>* fields);

// The lines of a file: split at LF, a CR before it dropped, empty lines left out.
std::vector<std::string_view> BatchLines(std::string_view text);

}  // namespace orva::exchange::dapi
