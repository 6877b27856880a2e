#pragma once

// Typed access to single entries of a GraphQL error's extensions.
//
// A key is declared once with the type of the value it holds. Every access
// checks that type exactly, so a value of another type under a key reads as
// absent instead of failing (a plain int under "code" is not a status code).
// Every access first makes sure the error has an extensions map, so after
// any access, reading included, the map exists (possibly empty).
//
//   exts::Code.Set(err, grpc::StatusCode::ALREADY_EXISTS);
//   if (auto code = exts::Code.Get(err)) ...

#include <grpcpp/support/status_code_enum.h>

#include <any>
#include <optional>
#include <string>
#include <string_view>

#include "lib/graphql/error.h"

namespace tessaro::exts {

// The error's extensions map, created and stored when the error has none.
graphql::Extensions& Extensions(graphql::GQLError& err);

template <class T>
struct Ext {
  std::string_view Key;

  // The value when the key holds one of type T.
  std::optional<T> Get(graphql::GQLError& err) const {
    graphql::Extensions& m = Extensions(err);
    auto it = m.find(std::string(Key));
    if (it == m.end()) return std::nullopt;
    if (const T* v = std::any_cast<T>(&it->second)) return *v;
    return std::nullopt;
  }

  // The stored value of type T; otherwise `def`, stored under the key
  // (replacing a value of another type).
  T GetOrDefault(graphql::GQLError& err, T def) const {
    graphql::Extensions& m = Extensions(err);
    std::any& slot = m[std::string(Key)];
    if (const T* v = std::any_cast<T>(&slot)) return *v;
    slot = def;
    return def;
  }

  void Set(graphql::GQLError& err, T value) const { Extensions(err)[std::string(Key)] = std::move(value); }

  // As Get; the key is removed in every case, also when its value had
  // another type.
  std::optional<T> GetAndDelete(graphql::GQLError& err) const {
    graphql::Extensions& m = Extensions(err);
    auto it = m.find(std::string(Key));
    if (it == m.end()) return std::nullopt;
    std::optional<T> out;
    if (T* v = std::any_cast<T>(&it->second)) out = std::move(*v);
    m.erase(it);
    return out;
  }
};

// The keys of the whole system. The keys whose values are types of the
// diagnostics model are declared with those types in core/ev.
inline constexpr std::string_view kFile = "file";
inline constexpr std::string_view kCode = "code";
inline constexpr std::string_view kModelLocation = "modelLocation";
inline constexpr std::string_view kArgInfo = "argInfo";
inline constexpr std::string_view kWarningLevel = "warningLevel";
inline constexpr std::string_view kErrTag = "errTag";
inline constexpr std::string_view kWorkarounds = "workarounds";
inline constexpr std::string_view kDebugDetails = "debugDetails";
inline constexpr std::string_view kDeferredOptions = "deferredOptions";
inline constexpr std::string_view kResource = "resource";

// The source file a diagnostic belongs to.
inline constexpr Ext<std::string> File{kFile};
// The gRPC status code of a field error.
inline constexpr Ext<grpc::StatusCode> Code{kCode};
// Internal detail for developers, kept out of the message.
inline constexpr Ext<std::string> DebugDetails{kDebugDetails};
// Read by the wire conversion; nothing writes it.
inline constexpr Ext<std::string> Resource{kResource};

}  // namespace tessaro::exts
