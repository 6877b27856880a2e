#pragma once

// Problems found while parsing or checking an expression, and their printed
// form:
//
//   ERROR: <input>:1:5: undeclared reference to 'x' (in container '')
//    | a + x
//    | ....^
//
// Lines are 1-based, columns count code points from 1; the caret line marks
// the column with dots (wide dots under multi-byte characters).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace cel {

struct Issue {
  // Code point offset into the source text; -1 when unknown.
  int32_t offset = -1;
  std::string message;
};

// The issues, ordered by position, one "ERROR: ..." block each, joined by
// newlines. Without source text the snippet lines are left out.
std::string FormatIssues(const std::vector<Issue>& issues, std::string_view text,
                         std::string_view description = "<input>");

// The error a failed parse or check returns: its message is the printed
// issues; the issues themselves stay reachable through base::As.
class IssuesError final : public base::ErrorBase {
 public:
  IssuesError(std::vector<Issue> issues, std::string printed)
      : issues_(std::move(issues)), printed_(std::move(printed)) {}
  std::string Message() const override { return printed_; }
  std::string_view TypeName() const override { return "*cel.Issues"; }
  const std::vector<Issue>& issues() const { return issues_; }

 private:
  std::vector<Issue> issues_;
  std::string printed_;
};

base::Error MakeIssuesError(std::vector<Issue> issues, std::string_view text,
                            std::string_view description = "<input>");

}  // namespace cel
