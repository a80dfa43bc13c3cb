// Whole numbers as every front end reads them, from an option, a curve's
// :N or a count in a curve file: the one reading and its one refusal.
#pragma once

#include <optional>
#include <string>

namespace kahost {

// The number `text` spells as a whole: an optional '-' and then decimal
// digits, nothing else (no blank, no '+', no base prefix), within an int's
// range; nothing for any other text.
std::optional<int> wholeNumberIn(const std::string& text);

// Why `text` is not a whole number: "expected a whole number, not 'TEXT'".
std::string notWholeNumberReason(const std::string& text);

// wholeNumberIn's number, or HostFailure naming `subject` (the option or
// the argument it was given as) with notWholeNumberReason.
int wholeNumber(const std::string& text, const std::string& subject);

}  // namespace kahost
