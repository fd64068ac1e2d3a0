// The error pages' template language: HTML with double-brace actions that print a text field
// ("{{.Title}}"), choose by whether a field is empty ("{{if .X}}...{{else}}...{{end}}"), name a
// block ("{{define "body"}}...{{end}}") and call one ("{{template "body" .}}").
//
// Every printed field is escaped for the place in the page where it lands, which is worked out
// once, when the text is parsed: element text and quoted attribute values are HTML-escaped, a
// URL attribute gets a normalised URL whose scheme is one a page may link to, a style attribute
// only a plain CSS value. A field in a place that has no safe escaping (a tag or attribute name,
// an unquoted value, a script, style element, comment or event-handler attribute) is refused at
// parse time, as is an "if" whose branches leave the page in different places.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tollgate::web {

// How a printed field is escaped.
enum class PageEscape {
  kText,     // element text or a quoted ordinary attribute value
  kURL,      // the start of a URL attribute: the whole URL
  kURLPart,  // later in a URL attribute: one component
  kCSS,      // inside a style attribute
};

// HTML-escapes & < > " ' (and turns NUL into U+FFFD).
std::string EscapeHTML(std::string_view s);
// A URL as an attribute may carry it: "#" unless it is relative or its scheme is http, https or
// mailto or it is a data:image/ URL; bytes outside the URL's own set percent-encoded; then
// HTML-escaped.
std::string EscapeURL(std::string_view s);
// A plain CSS value (a colour word, "#" and hex digits, a number with a unit, an rgb()/hsl()
// form): as it is, else nothing.
std::string EscapeCSS(std::string_view s);

class PageTemplates {
 public:
  // `fields` are the names the templates may print or test, in the order Execute's values come.
  explicit PageTemplates(std::vector<std::string> fields);

  // Parses a file: its text outside "define" blocks is the template `name`; each block adds one.
  base::Status Add(std::string_view name, std::string_view text);
  // Runs template `name` over the field values (in the order of `fields`).
  base::Result<std::string> Execute(std::string_view name,
                                    std::span<const std::string_view> values) const;

  struct Node;  // defined in the implementation

 private:
  base::Status execute(const std::vector<Node>& nodes, std::span<const std::string_view> values,
                       int depth, std::string& out) const;

  std::vector<std::string> fields_;
  std::map<std::string, std::shared_ptr<const std::vector<Node>>, std::less<>> templates_;
};

}  // namespace tollgate::web
