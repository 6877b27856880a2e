/*
 * Specialises Describe for three kinds so that each can be listed and rebuilt field by field.
 * Fields pairs a declared name with a member pointer, and Make takes the values and returns the
 * kind. In all three, Make's parameters follow the order of the Fields tuple, so a field added,
 * moved or removed must change in both places. Computed holds two DurationValue members, Add and
 * Sub, so its description builds on the first one.
 */
#pragma once

// The declared fields of the kinds in time.h (see core/plan/step/graph/describe.h).
// A field added to a kind is declared here too: plans store and compare only
// declared fields, and a test holds these lists against the kinds' printers.

#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "core/execution/graph/time/time.h"
#include "core/plan/step/graph/describe.h"

namespace tessaro::stepgraph {

template <>
struct Describe<graphtime::DurationValue> {
  using D = graphtime::DurationValue;
  static auto Fields() {
    return std::make_tuple(Field("Millisecond", &D::Millisecond), Field("Second", &D::Second),
                           Field("Minute", &D::Minute), Field("Hour", &D::Hour), Field("Day", &D::Day),
                           Field("Week", &D::Week), Field("Month", &D::Month), Field("Year", &D::Year),
                           Field("IsDateOnly", &D::IsDateOnly));
  }
  // The eight components share the type ValuePtr, so two of them swapped here or in Fields would
  // still compile and, for example, turn minutes into hours.
  static D Make(value::ValuePtr millisecond, value::ValuePtr second, value::ValuePtr minute, value::ValuePtr hour,
                value::ValuePtr day, value::ValuePtr week, value::ValuePtr month, value::ValuePtr year,
                bool is_date_only) {
    D d;
    d.Millisecond = std::move(millisecond);
    d.Second = std::move(second);
    d.Minute = std::move(minute);
    d.Hour = std::move(hour);
    d.Day = std::move(day);
    d.Week = std::move(week);
    d.Month = std::move(month);
    d.Year = std::move(year);
    d.IsDateOnly = is_date_only;
    return d;
  }
};

template <>
struct Describe<graphtime::Computed> {
  using C = graphtime::Computed;
  static auto Fields() {
    return std::make_tuple(Field("From", &C::From), Field("Add", &C::Add), Field("Sub", &C::Sub),
                           Field("TruncateTo", &C::TruncateTo), Field("IsDateOnly", &C::IsDateOnly));
  }
  // Add and Sub arrive as whole DurationValue objects, matching that kind's Make, which returns a
  // plain value where this one returns a shared node.
  static graph::NodePtr Make(value::ValuePtr from, graphtime::DurationValue add, graphtime::DurationValue sub,
                             value::ValuePtr truncate_to, bool is_date_only) {
    auto c = std::make_shared<C>();
    c->From = std::move(from);
    c->Add = std::move(add);
    c->Sub = std::move(sub);
    c->TruncateTo = std::move(truncate_to);
    c->IsDateOnly = is_date_only;
    return c;
  }
};

template <>
struct Describe<graphtime::WrittenTo> {
  using W = graphtime::WrittenTo;
  static auto Fields() { return std::make_tuple(Field("Node", &W::Node), Field("Field", &W::Field)); }
  static graph::NodePtr Make(graph::NodePtr node, std::string field) {
    return std::make_shared<W>(std::move(node), std::move(field));
  }
};

}  // namespace tessaro::stepgraph
