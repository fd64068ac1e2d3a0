// The small template language administrators use in backend names and per-service request
// headers: literal text with double-brace actions that print a field of the data, such as
// "{{.Email.User}}.{{.Domain}}" or "{{index .Parts 1}}". Supported inside an action: the data
// itself ("."), field chains (".A.B"), quoted and raw string literals, integers, the function
// `index` over lists, comments ("{{/* ... */}}") and the trim markers "{{- " and " -}}".
// Control structures, variables and pipes are refused when the text is parsed. Error texts
// read like the Go side's ("template: backend:1: unclosed action").
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tollgate::base {

// Data a template walks into: a text (strings, and numbers or flags already printed), a list,
// or a record of named fields. A default-made value is Go's nil and prints "<no value>".
class TemplateValue {
 public:
  TemplateValue() = default;

  static TemplateValue Text(std::string text);
  static TemplateValue List(std::vector<TemplateValue> items, std::string type_name = "[]string");
  static TemplateValue Strings(const std::vector<std::string>& items);
  // `printed` is what a bare reference prints (a String operation); by default Go's "{a b}".
  static TemplateValue Record(std::string type_name,
                              std::vector<std::pair<std::string, TemplateValue>> fields,
                              std::optional<std::string> printed = std::nullopt);

  // Go's %v of the value.
  std::string Print() const;
  // A field or operation by its exact name; null when there is none.
  const TemplateValue* Field(std::string_view name) const;
  const std::string& type_name() const { return type_name_; }
  bool is_list() const { return kind_ == Kind::kList; }
  const std::vector<TemplateValue>& items() const { return items_; }

 private:
  enum class Kind { kNil, kText, kList, kRecord };

  Kind kind_ = Kind::kNil;
  std::string type_name_ = "<nil>";
  std::string text_;
  std::vector<TemplateValue> items_;
  std::vector<std::pair<std::string, TemplateValue>> fields_;
  std::optional<std::string> printed_;
};

class Template {
 public:
  // Parses once; the result can be executed any number of times, from any thread.
  static Result<Template> Parse(std::string name, std::string_view text);

  Result<std::string> Execute(const TemplateValue& data) const;

  const std::string& name() const { return name_; }

  // A piece of a template's text: literal text, or a field chain (".A.B") printed in place.
  struct Piece {
    std::string text;
    std::vector<std::string> chain;  // empty for literal text
  };
  // The template as pieces when it holds only literal text and field chains, so that a caller
  // holding the data in its own form can print the chains it knows without making a
  // TemplateValue; none when an action is anything else.
  std::optional<std::vector<Piece>> Pieces() const;

  struct Node;  // one piece of parsed text; defined in the implementation

 private:
  std::string name_;
  std::shared_ptr<const std::vector<Node>> nodes_;
};

}  // namespace tollgate::base
