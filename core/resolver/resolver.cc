#include "core/resolver/resolver.h"

#include <glog/logging.h>

namespace tessaro::resolver {

namespace {

// Stands for the fields of one type; its text lists them as "Type.field ".
class LogOnlyInvoke final : public Invoker {
 public:
  explicit LogOnlyInvoke(std::string text) : text_(std::move(text)) {}

  void Add(const request::Context&, const graphql::Path& path, std::shared_ptr<const base::Object> parent,
           std::shared_ptr<base::Object>) override {
    base::Value data = parent ? base::Value(std::const_pointer_cast<base::Object>(parent))  // only printed
                              : base::Value::NewObject();
    LOG(ERROR) << base::Sprintf("logOnly Resolver: %sinvoked at %v with parent %v", text_, graphql::PathString(path),
                                data);
  }

 private:
  std::string text_;
};

// Used when no resolver is configured: the fields stay as the caller left
// them, and the log says what was asked for.
class LogOnly final : public Provider {
 public:
  graphql::ErrorList Flush(const request::Context&) override { return {}; }

  std::shared_ptr<Invoker> NewInvoker(std::string_view type_name, std::vector<ResolveField> fields) override {
    std::string text;
    for (const ResolveField& f : fields) text += base::Sprintf("%s.%s ", type_name, f.Field);
    return std::make_shared<LogOnlyInvoke>(std::move(text));
  }
};

}  // namespace

const ProviderFactory& DefaultProviderFactory() {
  static const ProviderFactory* factory =
      new ProviderFactory([]() -> std::shared_ptr<Provider> { return std::make_shared<LogOnly>(); });
  return *factory;
}

}  // namespace tessaro::resolver
