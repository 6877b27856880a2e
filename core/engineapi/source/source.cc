/*
 * Renders source sets as text for log lines. The amount of detail comes from a verbosity test
 * passed in by the caller, or from the logger in the Describe variants, and a service is rendered
 * by describing its schema and each connector in turn.
 */
#include "core/engineapi/source/source.h"

#include <glog/logging.h>

#include "lib/base/format.h"
#include "lib/base/strings.h"

namespace tessaro::source {

namespace {

// VLOG_IS_ON honors per-module settings for the source file it stands in, so this file's level
// decides, not the caller's.
bool LoggerVerbosity(int level) { return VLOG_IS_ON(level); }

}  // namespace

std::string WithLine(std::string_view text) {
  std::vector<std::string> lines;
  int n = 0;
  // Text ending in a newline yields a last, empty line that is numbered too: "a\n" gives " 1: a"
  // and " 2: ".
  for (std::string_view line : base::Split(text, "\n")) lines.push_back(base::Sprintf("%2d: %s", ++n, line));
  return base::Join(lines, "\n");
}

std::string DescribeV(const Sources& sources, const VerbosityTest& v) {
  std::string out;
  // Tested from the highest level down, since a logger at 4 also answers yes to 3, 2 and 1.
  if (v(4) || v(3)) {
    bool numbered = v(4);
    out = ".\nFull Sources:";
    for (const auto& [name, text] : sources) {
      out += base::Sprintf("\n[%s]\n%s\n", name, numbered ? WithLine(text) : text);
    }
  } else if (v(2)) {
    out = "sources: ";
    for (const auto& [name, text] : sources) out += base::Sprintf("%s [%dB] ", name, text.size());
  } else if (v(1)) {
    out = base::Sprintf("%d source files", sources.size());
  }
  return out;
}

std::string Describe(const Sources& sources) { return DescribeV(sources, LoggerVerbosity); }

std::vector<std::string> Service::ConnectorIDs() const { return SortedKeys(Connectors); }

std::string Service::DescribeV(const VerbosityTest& v) const {
  std::string out;
  if (Schema) out += "Schema: " + source::DescribeV(*Schema, v) + "\n";
  for (const auto& [id, sources] : Connectors) {
    out += base::Sprintf("Connector \"%s\": ", id) + source::DescribeV(sources, v) + "\n";
  }
  return out;
}

std::string Service::Describe() const { return DescribeV(LoggerVerbosity); }

}  // namespace tessaro::source
