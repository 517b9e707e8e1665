/*
 * Wraps the three std::regex operations. Each call compiles its pattern afresh, so loops pay for
 * it every time, and a malformed pattern throws std::regex_error to the caller.
 */
#include <regex>

#include "harness.h"

namespace veldtest {

bool RegexMatch(const std::string& text, const std::string& pattern) {
  return std::regex_match(text, std::regex(pattern));
}

bool RegexSearch(const std::string& text, const std::string& pattern) {
  return std::regex_search(text, std::regex(pattern));
}

std::string RegexReplace(const std::string& text, const std::string& pattern,
                         const std::string& format) {
  return std::regex_replace(text, std::regex(pattern), format);
}

}  // namespace veldtest
