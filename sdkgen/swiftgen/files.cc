// Package.swift, the connector client file and the key types file.

#include "lib/base/format.h"
#include "sdkgen/swiftgen/internal/emit.h"

namespace tessaro::swiftgen::internal {

// Builds the text of three Swift files: the package manifest, the connector's client class and its
// key types. Each function that returns a string fills a CodeWriter of its own from a const
// Generator and hands back the text with Take(), so the functions share no state and can run in
// any order. Nesting comes from the guards Block returns: the closing text is written when the
// guard goes out of scope. Names come from the Generator and MemberNames, as they do for the
// operations file, which must refer to the same classes and keys.
void SourceImports(CodeWriter& w) {
  w.Line("import Foundation");
  w.Line();
  w.Line("import CorvaneCore");
  w.Line("import CorvaneTessaro");
}

std::string PackageSwift(const Generator& g) {
  const PackageDescriptor& p = g.PackageDesc();
  const auto& v = p.MinimumPlatformVersions;
  const std::string name = SwiftString(p.Name);
  CodeWriter w;
  // SwiftPM reads the tools version from the top of the manifest, so this comment has to stay
  // first.
  w.Line("// swift-tools-version: " + p.ToolsVersion);
  w.Line("// The swift-tools-version declares the minimum version of Swift required to build this package.");
  w.Line();
  w.Line("import PackageDescription");
  w.Line();
  {
    // The braces around this part end the guard's life before Take() below; without them the final
    // ")" would be missing from the returned text.
    auto package = w.Block("let package = Package(", ")");
    w.Linef("name: \"%s\",", name);
    {
      auto platforms = w.Block("platforms: [", "],");
      w.Linef(".iOS(%s),", v.at("ios"));
      w.Linef(".macOS(%s),", v.at("macos"));
      w.Linef(".watchOS(%s),", v.at("watchos"));
      w.Linef(".tvOS(%s)", v.at("tvos"));
    }
    {
      auto products = w.Block("products: [", "],");
      // Guards in one scope close in reverse order, so the library's ")," comes before the "]," of
      // the products.
      auto library = w.Block(".library(", "),");
      w.Linef("name: \"%s\",", name);
      w.Linef("targets: [\"%s\"]", name);
    }
    {
      auto dependencies = w.Block("dependencies: [", "],");
      const std::string location = SwiftString(p.CoreSDKPackageLocation);
      // A local location such as "../sdk" gives .package(path: "../sdk") and the version is not
      // written; only the url form carries one.
      if (p.IsCoreSDKPackageLocationLocal()) {
        w.Linef(".package(path: \"%s\"),", location);
      } else {
        w.Linef(".package(url: \"%s\", from: \"%s\"),", location, SwiftString(p.CoreSDKPackageVersion));
      }
    }
    {
      auto targets = w.Block("targets: [", "]");
      auto target = w.Block(".target(", ")");
      w.Linef("name: \"%s\",", name);
      {
        auto deps = w.Block("dependencies: [", "],");
        // SwiftPM matches this package name against the last component of the url or path written
        // above, so the two have to agree.
        w.Line(".product(name:\"CorvaneTessaro\", package:\"tessaro-ios-sdk\")");
      }
      // Without an explicit path SwiftPM would look in Sources/ followed by the target's name.
      w.Line("path: \"Sources\"");
    }
  }
  return w.Take();
}

std::string ConnectorClientSwift(const Generator& g) {
  const sdkmodel::ConnectorInfo& info = g.ConnectorInfo();
  const std::string cn = g.ConnectorClientClassName();
  const std::string vn = g.ConnectorClientVarName();
  CodeWriter w;
  SourceImports(w);
  w.Line();
  {
    auto ext = w.Block("public extension Tessaro {", "}");
    // Swift runs the closure of a static let once, on first use, so callers share one client
    // instance.
    auto property = w.Block("static let " + vn + ": " + cn + " = {", "}()");
    w.Linef("let dc = Tessaro.tessaro(connectorConfig: %s.connectorConfig, callerSDKType: .generated)", cn);
    w.Linef("return %s(tessaro: dc)", cn);
  }
  w.Line();
  {
    auto cls = w.Block("public class " + cn + " {", "}");
    w.Line();
    w.Line("let tessaro: Tessaro");
    w.Line();
    // Static because the property above reads it before an instance of the class exists.
    w.Linef("public static let connectorConfig = ConnectorConfig(serviceId: \"%s\", location: \"%s\", connector: \"%s\")",
            SwiftString(info.ServiceInfo.ID), SwiftString(info.ServiceInfo.Location), SwiftString(info.ID));
    w.Line();
    {
      // Written without `public`, so code outside the generated module gets its client from the
      // static property.
      auto init = w.Block("init(tessaro: Tessaro) {", "}");
      w.Line("self.tessaro = tessaro");
      w.Line();
      w.Line("// init operations");
      // Each `let` declared under "MARK: Operations" must be assigned here, so both loops walk the
      // same list with the same names, as in self.listMoviesQuery = ListMoviesQuery(tessaro:
      // tessaro).
      for (const OperationInfo& op : info.Operations) {
        const SwiftOperationNames& n = g.Names().Of(op);
        w.Linef("self.%s = %s(tessaro: tessaro)", n.Var, n.Class);
      }
    }
    w.Line();
    {
      auto emulator = w.Block(
          "public func useEmulator(host: String = Tessaro.EmulatorDefaults.host, port: Int = "
          "Tessaro.EmulatorDefaults.port) {",
          "}");
      w.Line("self.tessaro.useEmulator(host: host, port: port)");
    }
    w.Line();
    w.Line("// MARK: Operations");
    for (const OperationInfo& op : info.Operations) {
      const SwiftOperationNames& n = g.Names().Of(op);
      w.Linef("public let %s: %s", n.Var, n.Class);
    }
  }
  return w.Take();
}

std::string ConnectorKeysSwift(const Generator& g) {
  CodeWriter w;
  w.Line("import Foundation");
  w.Line();
  w.Line("import CorvaneTessaro");
  for (const TypeInfo* key : g.ConnectorInfo().KeyTypes) {
    const std::string k = g.Names().Type(key->Name);
    // ResponseField in operations.cc makes the same call to label the arguments when it builds a
    // key, so the reserved names passed here and there must stay equal.
    const Members m = MemberNames(key->Fields, g.Names(), {});
    // A nullable key field is an optional value here: its encoding tests it
    // with `if let`, as a plain property has no projected `isSet`.
    const auto swift_type = [&](const FieldInfo& f) {
      return g.Names().Type(f.TypeName) + (IsFieldOptional(f) ? "?" : "");
    };
    w.Line();
    {
      auto st = w.Block("public struct " + k + " {", "}");
      for (size_t i = 0; i < m.fields.size(); ++i) {
        w.Linef("public private(set) var %s: %s", m.Ident(i), swift_type(m.fields[i]));
      }
      w.Line();
      auto keys = w.Block("enum CodingKeys: String, CodingKey {", "}");
      for (size_t i = 0; i < m.fields.size(); ++i) {
        // A field named hasher is declared as hasher_ and gives `case hasher_ = "hasher"`, keeping
        // the JSON key. A keyword such as default keeps its name and only gains backticks, which
        // are not part of the raw value.
        if (m.names[i] == m.fields[i].Name) {
          w.Line("case " + m.Ident(i));
        } else {
          w.Linef("case %s = \"%s\"", m.Ident(i), m.fields[i].Name);
        }
      }
    }
    w.Line();
    {
      // Decoding sits in an extension because an init inside the struct would remove the
      // memberwise initializer, which the key helpers in the operations file call with the fields
      // in this order.
      auto codable = w.Block("extension " + k + " : Codable {", "}");
      {
        auto init = w.Block("public init(from decoder: any Decoder) throws {", "}");
        w.Line("var container = try decoder.container(keyedBy: CodingKeys.self)");
        w.Line("let codecHelper = CodecHelper<CodingKeys>()");
        for (size_t i = 0; i < m.fields.size(); ++i) {
          w.Linef("self.%s = try codecHelper.decode(%s.self, forKey: .%s, container: &container)", m.Ident(i),
                  swift_type(m.fields[i]), m.Ident(i));
        }
      }
      w.Line();
      auto encode = w.Block("public func encode(to encoder: Encoder) throws {", "}");
      w.Line("var container = encoder.container(keyedBy: CodingKeys.self)");
      w.Line("let codecHelper = CodecHelper<CodingKeys>()");
      for (size_t i = 0; i < m.fields.size(); ++i) {
        const std::string line =
            base::Sprintf("try codecHelper.encode(%s, forKey: .%s, container: &container)", m.Ident(i), m.Ident(i));
        // A nil field leaves its key out of the output. Inside the braces the name means the
        // unwrapped value.
        if (IsFieldOptional(m.fields[i])) {
          w.Linef("if let %s { %s }", m.Ident(i), line);
        } else {
          w.Line(line);
        }
      }
    }
    w.Line();
    {
      auto equatable = w.Block("extension " + k + " : Equatable {", "}");
      auto eq = w.Block("public static func == (lhs: " + k + ", rhs: " + k + ") -> Bool {", "}");
      for (size_t i = 0; i < m.fields.size(); ++i) {
        // The guard lives for one iteration, so each `if` is closed before the next field's
        // begins.
        auto cmp = w.Block("if lhs." + m.Ident(i) + " != rhs." + m.Ident(i) + " {", "}");
        w.Line("return false");
      }
      w.Line("return true");
    }
    w.Line();
    {
      auto hashable = w.Block("extension " + k + " : Hashable {", "}");
      auto hash = w.Block("public func hash(into hasher: inout Hasher) {", "}");
      // Covers the same fields as == above, so equal keys hash alike.
      for (size_t i = 0; i < m.fields.size(); ++i) w.Linef("hasher.combine(self.%s)", m.Ident(i));
    }
    w.Line();
    // Swift wants a checked Sendable conformance in the same source file as the type, so this line
    // has to stay beside the struct.
    w.Line("extension " + k + " : Sendable {}");
  }
  return w.Take();
}

}  // namespace tessaro::swiftgen::internal
