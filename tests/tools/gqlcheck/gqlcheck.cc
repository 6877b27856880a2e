// gqlcheck: validates GraphQL documents against schemas, case by case, and
// prints the errors as JSON (see check.h for the formats).
//
//   gqlcheck < cases.json > results.json
//
// Exit status 0 when every case ran (whatever errors the documents have), 2
// for input it cannot read.

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "tests/tools/gqlcheck/check.h"

int main(int argc, char** argv) {
  if (argc > 1) {
    std::fprintf(stderr, "usage: %s < cases.json\n", argv[0]);
    return 2;
  }
  const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  const nlohmann::json cases = nlohmann::json::parse(input, nullptr, false);
  if (cases.is_discarded()) {
    std::fprintf(stderr, "gqlcheck: the input is not JSON\n");
    return 2;
  }
  auto results = gqlcheck::CheckCases(cases);
  if (!results.ok()) {
    std::fprintf(stderr, "gqlcheck: %s\n", results.error().Message().c_str());
    return 2;
  }
  std::cout << "[";
  for (size_t i = 0; i < results->size(); ++i) std::cout << (i ? ",\n" : "\n") << (*results)[i].dump();
  std::cout << "\n]\n";
  return 0;
}
