// The directive readings of the scalar page: @specifiedBy and @qtx_example.
//
// A problem with the directives never fails the page: it is logged and the
// reading goes on with what could be parsed.

#include <glog/logging.h>

#include "core/docgen/docgen.h"
#include "core/ev/ev.h"
#include "core/schema/directive/directive.h"
#include "core/schema/directive/proto/proto.h"
#include "lib/base/format.h"
#include "lib/base/value_json.h"

namespace tessaro::docgen::internal {
namespace {

// The directives as messages; problems are logged with "in `reader`".
dmap::DMap Parse(const graphql::DirectiveList& directives, std::string_view reader) {
  graphql::ErrorList errs;
  dmap::DMap dm = directive::ParseDMap(
      [&errs](std::vector<ev::ErrorOption> options) { errs.push_back(ev::BuildError(std::move(options))); },
      directives);
  if (!errs.empty()) {
    LOG(ERROR) << base::Sprintf("unexpected error from directive.ParseDMap in %s: %v", reader,
                                graphql::ListAsError(errs));
  }
  return dm;
}

}  // namespace

std::string specifiedByUrl(const graphql::DirectiveList& directives) {
  auto specified_by = Parse(directives, "specifiedByUrl").Get<directive::proto::SpecifiedBy>("specifiedBy");
  return specified_by == nullptr ? std::string() : specified_by->url();
}

std::vector<Example> qtxExamples(const graphql::DirectiveList& directives) {
  std::vector<Example> examples;
  const dmap::DMap dm = Parse(directives, "qtxExamples");
  // A schema whose own definition of the directive is not repeatable gives a
  // single message; it is read the same way.
  dmap::MessageList messages;
  if (const dmap::Entry* entry = dm.Find("qtx_example"); entry != nullptr) {
    if (const auto* single = std::get_if<dmap::MessagePtr>(entry)) {
      messages.push_back(*single);
    } else {
      messages = std::get<dmap::MessageList>(*entry);
    }
  }
  for (const auto& message : messages) {
    const auto* example = dynamic_cast<const directive::proto::QTXExample*>(message.get());
    if (example == nullptr) continue;
    base::Value value = base::FromProtoValue(example->value());
    std::string text;
    if (value.kind() == base::Value::Kind::kString) {
      text = value.string_value();
    } else if (base::Result<std::string> json = base::ToJSON(value); json.ok()) {
      text = *json;
    } else {
      text = base::Sprintf("%v", value);
    }
    examples.push_back({std::move(text), example->description()});
  }
  return examples;
}

}  // namespace tessaro::docgen::internal
