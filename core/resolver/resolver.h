#pragma once

// Fields whose values come from a custom resolver outside the database.
//
// The execution announces, object by object, which fields of which type it
// needs (Invoker::Add) and then asks for all of them at once
// (Provider::Flush); the provider decides how they are obtained. A provider is
// made per execution from a ProviderFactory and used by one thread.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/engineapi/request/context.h"
#include "lib/base/value.h"
#include "lib/graphql/error.h"

namespace tessaro::resolver {

// One field to obtain.
struct ResolveField {
  std::string Field;
  base::Object Args;
  // The name under which the response expects the value.
  std::string Alias;
};

// The calls for one object type and one list of fields.
class Invoker {
 public:
  virtual ~Invoker() = default;
  // Announces one object at `path` of the response. `parent` is the object's
  // own data, or null when the resolver does not need it; on Flush the
  // provider writes the obtained values into `result`, keyed by field name.
  virtual void Add(const request::Context& ctx, const graphql::Path& path, std::shared_ptr<const base::Object> parent,
                   std::shared_ptr<base::Object> result) = 0;
};

class Provider {
 public:
  virtual ~Provider() = default;
  // Obtains everything announced through this provider's invokers and writes
  // the values into their result objects; the errors, or none.
  virtual graphql::ErrorList Flush(const request::Context& ctx) = 0;
  virtual std::shared_ptr<Invoker> NewInvoker(std::string_view type_name, std::vector<ResolveField> fields) = 0;
};

using ProviderFactory = std::function<std::shared_ptr<Provider>()>;

// The factory of the default provider, which obtains nothing and logs each
// announced object at error level.
const ProviderFactory& DefaultProviderFactory();

}  // namespace tessaro::resolver
