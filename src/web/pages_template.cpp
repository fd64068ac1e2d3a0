/*
 * Turns page texts with double-brace actions into trees of nodes and runs those trees over a list
 * of field values. While a text is parsed, a small HTML state machine follows the literal pieces,
 * so the parser knows where each printed field stands and either stores the matching escape in its
 * node or refuses the text. Running a template decides nothing about escaping: it appends
 * literals, escapes values as the nodes say, picks branches and follows calls by name. A called
 * template must be in the set when the call runs, not when it is parsed.
 */
#include "web/pages_template.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <utility>

namespace tollgate::web {

// One step of a parsed template. `field` is an index into the field list and counts for kPrint and
// kIf, `escape` for kPrint, and the two child lists for kIf.
struct PageTemplates::Node {
  enum class Kind { kText, kPrint, kIf, kCall };
  Kind kind = Kind::kText;
  std::string text;  // the literal, or the called template's name
  size_t field = 0;
  PageEscape escape = PageEscape::kText;
  std::vector<Node> then;
  std::vector<Node> otherwise;
};

namespace {

using Node = PageTemplates::Node;

Node makeNode(Node::Kind kind, std::string text = {}) {
  Node n;
  n.kind = kind;
  n.text = std::move(text);
  return n;
}

// Calls nested deeper than this mean a template that calls itself.
constexpr int kMaxDepth = 64;

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// Folds only `s`, so `prefix` has to be lower case already; the callers pass a tag name gathered
// in lower case and a lower-case literal.
bool startsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (lower(s[i]) != prefix[i]) return false;
  }
  return true;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool isAlpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool isAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// --- where the page is, as the literal text leaves it -----------------------------------------

enum class State {
  kText,
  kLt,           // just after "<"
  kTagName,      // inside a tag's name
  kTag,          // inside a tag, between attributes
  kAttrName,     // inside an attribute's name
  kAfterName,    // after an attribute's name, before "=" or the next attribute
  kBeforeValue,  // after "="
  kValue,        // inside a quoted value
  kUnquoted,     // inside an unquoted value
  kComment,
  kRaw,  // inside a script or style element
};

enum class AttrKind { kPlain, kURL, kCSS, kUnsafe };

// The reader's place in the page, copied when an `if` splits it in two and compared when the
// branches meet. The comparison takes in each member, so stale leftovers would make equal places
// look different; that is why advance and endOfTag clear what no longer counts.
struct Ctx {
  State state = State::kText;
  std::string tag;  // the tag being read, lower case
  bool end_tag = false;
  std::string attr;  // the attribute being read, lower case
  char quote = 0;
  // False once literal text or a printed field has gone into the quoted value; in a URL attribute
  // it tells the start of the URL from a later component.
  bool value_empty = true;
  bool operator==(const Ctx&) const = default;
};

// Expects the name in lower case, as advance gathers it. A name starting with "on" is treated as
// an event handler, and a name that no test here matches is plain.
AttrKind attrKind(std::string_view name) {
  if (name.starts_with("on") || name == "srcset") return AttrKind::kUnsafe;
  if (name == "style") return AttrKind::kCSS;
  static constexpr std::array<std::string_view, 11> kURLAttrs = {
      "href",       "src",      "action", "formaction", "cite",      "poster",
      "background", "longdesc", "data",   "codebase",   "xlink:href"};
  if (std::find(kURLAttrs.begin(), kURLAttrs.end(), name) != kURLAttrs.end()) {
    return AttrKind::kURL;
  }
  return AttrKind::kPlain;
}

// An opening script or style tag keeps its name past the ">", because kRaw compares it with the
// closing tag; after other tags the page is back in element text with the name cleared.
void endOfTag(Ctx& c) {
  const bool raw = !c.end_tag && (c.tag == "script" || c.tag == "style");
  c.state = raw ? State::kRaw : State::kText;
  if (!raw) c.tag.clear();
  c.attr.clear();
  c.end_tag = false;
}

// Moves the context over a piece of literal page text.
void advance(Ctx& c, std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const char ch = s[i];
    switch (c.state) {
      case State::kText:
        if (ch == '<') c.state = State::kLt;
        break;
      case State::kLt:
        if (ch == '!' && s.substr(i + 1).starts_with("--")) {
          c.state = State::kComment;
          i += 2;
        } else if (ch == '/' || ch == '!' || isAlpha(ch)) {
          c.state = State::kTagName;
          c.end_tag = ch == '/';
          c.tag = isAlpha(ch) ? std::string(1, lower(ch)) : std::string();
        } else {
          c.state = State::kText;
        }
        break;
      case State::kTagName:
        if (ch == '>') {
          endOfTag(c);
        } else if (isSpace(ch) || ch == '/') {
          c.state = State::kTag;
        } else {
          c.tag += lower(ch);
        }
        break;
      case State::kTag:
        if (ch == '>') {
          endOfTag(c);
        } else if (!isSpace(ch) && ch != '/') {
          c.state = State::kAttrName;
          c.attr = std::string(1, lower(ch));
        }
        break;
      // Both states share one branch because "=" may follow the name directly or after spaces: in
      // `title =` the name is kept, while in `hidden title` the "t" after the space starts a new
      // name.
      case State::kAttrName:
      case State::kAfterName:
        if (ch == '>') {
          endOfTag(c);
        } else if (ch == '=') {
          c.state = State::kBeforeValue;
        } else if (ch == '/') {
          c.state = State::kTag;
        } else if (isSpace(ch)) {
          c.state = State::kAfterName;
        } else if (c.state == State::kAttrName) {
          c.attr += lower(ch);
        } else {
          c.state = State::kAttrName;
          c.attr = std::string(1, lower(ch));
        }
        break;
      case State::kBeforeValue:
        if (ch == '"' || ch == '\'') {
          c.state = State::kValue;
          c.quote = ch;
          c.value_empty = true;
        } else if (ch == '>') {
          endOfTag(c);
        } else if (!isSpace(ch)) {
          c.state = State::kUnquoted;
        }
        break;
      case State::kValue:
        if (ch == c.quote) {
          c.state = State::kTag;
          c.quote = 0;
          c.value_empty = true;
        } else {
          c.value_empty = false;
        }
        break;
      case State::kUnquoted:
        if (ch == '>') {
          endOfTag(c);
        } else if (isSpace(ch)) {
          c.state = State::kTag;
        }
        break;
      case State::kComment:
        if (s.substr(i).starts_with("-->")) {
          c.state = State::kText;
          i += 2;
        }
        break;
      case State::kRaw:
        // The order of the tests matters: substr throws when its start lies past the end, so `i +
        // 2` may be used only once a "/" is known to be at `i + 1`.
        if (ch == '<' && s.substr(i + 1).starts_with("/") &&
            startsWithFold(s.substr(i + 2), c.tag)) {
          c.state = State::kTagName;
          c.end_tag = true;
          // Lands on the last letter of the tag name, so the loop goes on with what follows it.
          // For a closing style tag with "<" at 0 that is 0 + 1 + 5 = 6, the "e".
          i += 1 + c.tag.size();
        }
        break;
    }
    // Clearing here lets an `if` around a whole attribute parse: with or without the extra
    // attribute the reader ends in kTag with the same tag and an empty `attr`, so the two contexts
    // compare equal.
    if (c.state == State::kTag) {
      // Between attributes nothing of the last one matters any more.
      c.attr.clear();
      c.quote = 0;
      c.value_empty = true;
    }
  }
}

// How a field printed here is escaped; an empty result means nothing printed here is safe.
std::optional<PageEscape> escapeAt(const Ctx& c) {
  if (c.state == State::kText) return PageEscape::kText;
  if (c.state != State::kValue) return std::nullopt;
  switch (attrKind(c.attr)) {
    case AttrKind::kPlain:
      return PageEscape::kText;
    case AttrKind::kURL:
      // In href="{{.B}}?q={{.A}}" the first field gets kURL, with its scheme checked, and the
      // second kURLPart, so that it cannot add a "&" or "#" to the URL.
      return c.value_empty ? PageEscape::kURL : PageEscape::kURLPart;
    case AttrKind::kCSS:
      return PageEscape::kCSS;
    case AttrKind::kUnsafe:
      break;
  }
  return std::nullopt;
}

// --- parsing -----------------------------------------------------------------------------------

struct Token {
  enum class Kind { kText, kAction, kEOF };
  Kind kind = Kind::kEOF;
  std::string_view text;
  int line = 1;
};

// A recursive-descent parser over one text. It holds views and a reference, so the name, source
// and field list must outlive it; the nodes it makes own their strings.
class Parser {
 public:
  Parser(std::string_view name, std::string_view src, const std::vector<std::string>& fields)
      : name_(name), src_(src), fields_(fields) {}

  // The file's own template and its "define" blocks.
  base::Status Parse(std::vector<Node>& top,
                     std::vector<std::pair<std::string, std::vector<Node>>>& defined) {
    Ctx ctx;
    std::string_view stop;
    if (auto st = parseList(ctx, top, &defined, stop); !st) return st;
    if (stop != "") return fail(line_, fmt::format("unexpected {{{{{}}}}}", stop));
    return endsInText(ctx, line_);
  }

 private:
  std::unexpected<base::Error> fail(int line, std::string_view what) const {
    return base::Fail(fmt::format("template: {}:{}: {}", name_, line, what));
  }

  base::Status endsInText(const Ctx& ctx, int line) const {
    if (ctx.state == State::kText) return {};
    return fail(line, "the text ends inside an HTML tag, comment or script");
  }

  // Gives the text up to the next "{{", or the action up to the first "}}" after it, and at the
  // end of the source a default Token, whose kind is kEOF. The token notes its line before `line_`
  // moves past it.
  base::Result<Token> next() {
    Token t;
    t.line = line_;
    if (pos_ >= src_.size()) return t;
    const size_t start = pos_;
    const size_t open = src_.find("{{", pos_);
    if (open != pos_) {
      t.kind = Token::Kind::kText;
      t.text = src_.substr(pos_, open == std::string_view::npos ? open : open - pos_);
      pos_ += t.text.size();
    } else {
      const size_t close = src_.find("}}", open + 2);
      if (close == std::string_view::npos) return fail(line_, "unclosed action");
      t.kind = Token::Kind::kAction;
      t.text = src_.substr(open + 2, close - open - 2);
      pos_ = close + 2;
      while (!t.text.empty() && isSpace(t.text.front())) t.text.remove_prefix(1);
      while (!t.text.empty() && isSpace(t.text.back())) t.text.remove_suffix(1);
    }
    const std::string_view consumed = src_.substr(start, pos_ - start);
    line_ += static_cast<int>(std::count(consumed.begin(), consumed.end(), '\n'));
    return t;
  }

  // Turns ".Title" into the field's index, which is later used on the values. The name must match
  // whole, so ".A | html" looks for a field "A | html" and fails.
  base::Result<size_t> field(std::string_view ref, int line) const {
    if (!ref.starts_with('.') || ref.size() < 2) {
      return fail(line, fmt::format("unsupported action {:?}", ref));
    }
    const std::string_view name = ref.substr(1);
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i] == name) return i;
    }
    return fail(line, fmt::format("no field {:?} in the page data", name));
  }

  // A quoted name, as in `define "body"`; empty when the text is not one.
  static std::string_view quoted(std::string_view s) {
    if (s.size() < 2 || s.front() != '"') return {};
    const size_t end = s.find('"', 1);
    if (end == std::string_view::npos || end + 1 != s.size()) return {};
    return s.substr(1, end - 1);
  }

  // Parses until {{end}}, {{else}} or the end of the text (`stop` says which: "end", "else" or
  // empty). `defined` is set at the file's top level only.
  base::Status parseList(Ctx& ctx, std::vector<Node>& out,
                         std::vector<std::pair<std::string, std::vector<Node>>>* defined,
                         std::string_view& stop) {
    for (;;) {
      auto tok = next();
      if (!tok) return std::unexpected(tok.error());
      if (tok->kind == Token::Kind::kEOF) {
        stop = "";
        return {};
      }
      if (tok->kind == Token::Kind::kText) {
        advance(ctx, tok->text);
        if (!out.empty() && out.back().kind == Node::Kind::kText) {
          out.back().text += tok->text;
        } else {
          out.push_back(makeNode(Node::Kind::kText, std::string(tok->text)));
        }
        continue;
      }
      const std::string_view a = tok->text;
      const int line = tok->line;
      if (a == "end" || a == "else") {
        stop = a == "end" ? "end" : "else";
        return {};
      }
      if (a.starts_with("if ")) {
        auto f = field(a.substr(3), line);
        if (!f) return std::unexpected(f.error());
        Node n = makeNode(Node::Kind::kIf);
        n.field = *f;
        Ctx then_ctx = ctx;
        std::string_view s;
        if (auto st = parseList(then_ctx, n.then, nullptr, s); !st) return st;
        Ctx else_ctx = ctx;
        if (s == "else") {
          if (auto st = parseList(else_ctx, n.otherwise, nullptr, s); !st) return st;
        }
        if (s != "end") return fail(line, "unclosed {{if}}");
        // `value_empty` is part of this comparison: href="{{if .A}}x{{end}}" is refused because
        // only one of the two paths has begun the value.
        if (!(then_ctx == else_ctx)) {
          return fail(line, "{{if}} branches end in different places of the page");
        }
        ctx = then_ctx;
        out.push_back(std::move(n));
        continue;
      }
      if (a.starts_with("define ")) {
        const std::string_view name = quoted(a.substr(7));
        if (defined == nullptr || name.empty()) return fail(line, "unexpected {{define}}");
        // A block starts and ends in element text whatever surrounds it, and {{template}} is
        // accepted only in element text. Together these let the caller's context pass over a call
        // unchanged, without a look at the called block.
        Ctx inner;
        std::vector<Node> body;
        std::string_view s;
        if (auto st = parseList(inner, body, nullptr, s); !st) return st;
        if (s != "end") return fail(line, "unclosed {{define}}");
        if (auto st = endsInText(inner, line); !st) return st;
        defined->emplace_back(std::string(name), std::move(body));
        continue;
      }
      if (a.starts_with("template ")) {
        std::string_view rest = a.substr(9);
        if (!rest.ends_with(" .")) return fail(line, "{{template}} must pass the data: \".\"");
        rest.remove_suffix(2);
        while (!rest.empty() && isSpace(rest.back())) rest.remove_suffix(1);
        const std::string_view name = quoted(rest);
        if (name.empty()) return fail(line, fmt::format("unsupported action {:?}", a));
        if (ctx.state != State::kText) {
          return fail(line, "{{template}} inside an HTML tag, comment or script");
        }
        // Only the name is kept, so a call may come before its block; whether the block exists is
        // checked when the call runs.
        out.push_back(makeNode(Node::Kind::kCall, std::string(name)));
        continue;
      }
      auto f = field(a, line);
      if (!f) return std::unexpected(f.error());
      const auto escape = escapeAt(ctx);
      if (!escape) {
        return fail(line, fmt::format("{{{{{}}}}} where no escaping makes it safe", a));
      }
      Node n = makeNode(Node::Kind::kPrint);
      n.field = *f;
      n.escape = *escape;
      out.push_back(std::move(n));
      // Set whatever the field will hold at run time: a second field is still a component when the
      // first turns out empty, so its ":" becomes %3A and cannot form a scheme.
      if (ctx.state == State::kValue) ctx.value_empty = false;
    }
  }

  std::string_view name_;
  std::string_view src_;
  const std::vector<std::string>& fields_;
  size_t pos_ = 0;
  int line_ = 1;
};

// "%" is in the set, so a URL that is already encoded is not encoded twice; a lone "%" passes too.
bool urlByte(unsigned char c) {
  if (isAlnum(static_cast<char>(c))) return true;
  return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

bool unreservedByte(unsigned char c) {
  return isAlnum(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
}

void percent(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// A colon marks a scheme only when it comes before any "/", "?" or "#", so "/a:b" is relative, as
// is an empty string. Nothing is trimmed: " JAVASCRIPT:x" has the scheme " javascript", with its
// space, and fails.
bool safeScheme(std::string_view url) {
  const size_t end = url.find_first_of(":/?#");
  if (end == std::string_view::npos || url[end] != ':') return true;  // relative
  const std::string scheme = lowered(url.substr(0, end));
  if (scheme == "http" || scheme == "https" || scheme == "mailto") return true;
  return startsWithFold(url, "data:image/");
}

}  // namespace

std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\0':
        out += "\xEF\xBF\xBD";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string EscapeURL(std::string_view s) {
  if (!safeScheme(s)) return "#";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (urlByte(c)) {
      out += ch;
    } else {
      percent(out, c);
    }
  }
  // "&" and the single quote pass urlByte, so HTML escaping is still needed: "a=1&b=2" becomes
  // "a=1&amp;b=2".
  return EscapeHTML(out);
}

namespace {

// Encodes the URL's own separators as well, so the value stays one component. The output holds
// only unreserved characters and %XX, which HTML escaping would not change, so none is applied.
std::string escapeURLPart(std::string_view s) {
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (unreservedByte(c)) {
      out += ch;
    } else {
      percent(out, c);
    }
  }
  return out;
}

}  // namespace

std::string EscapeCSS(std::string_view s) {
  // A value that fails is dropped whole, not trimmed to what fits. ";", ":" and quotes are outside
  // the accepted set, so a value cannot close its declaration and begin another.
  if (s.empty() || s.size() > 64) return {};
  for (char c : s) {
    if (!isAlnum(c) && std::string_view("#%., ()-").find(c) == std::string_view::npos) return {};
  }
  const size_t paren = s.find('(');
  // Parentheses are accepted for a single colour function that ends the value: "rgb(1, 2, 3)"
  // passes, "url(x)" fails on the name and "rgb(1) red" on its last character.
  if (paren != std::string_view::npos) {
    const std::string fn = lowered(s.substr(0, paren));
    if (fn != "rgb" && fn != "rgba" && fn != "hsl" && fn != "hsla") return {};
    if (s.back() != ')' || s.find('(', paren + 1) != std::string_view::npos ||
        s.find(')') != s.size() - 1) {
      return {};
    }
  } else if (s.find(')') != std::string_view::npos) {
    return {};
  }
  return std::string(s);
}

PageTemplates::PageTemplates(std::vector<std::string> fields) : fields_(std::move(fields)) {}

// Parses into locals first, so a text that fails leaves the set as it was. A name already in the
// set is replaced, and a block named like the file takes the file's place.
base::Status PageTemplates::Add(std::string_view name, std::string_view text) {
  std::vector<Node> top;
  std::vector<std::pair<std::string, std::vector<Node>>> defined;
  Parser p(name, text, fields_);
  if (auto st = p.Parse(top, defined); !st) return st;
  templates_[std::string(name)] = std::make_shared<const std::vector<Node>>(std::move(top));
  for (auto& [n, body] : defined) {
    templates_[n] = std::make_shared<const std::vector<Node>>(std::move(body));
  }
  return {};
}

base::Result<std::string> PageTemplates::Execute(std::string_view name,
                                                 std::span<const std::string_view> values) const {
  // Field indices in the nodes are below fields_.size(), so this one check covers each
  // `values[n.field]` in the run.
  if (values.size() != fields_.size()) {
    return base::Fail(
        fmt::format("template: {}: {} values for {} fields", name, values.size(), fields_.size()));
  }
  auto it = templates_.find(name);
  if (it == templates_.end()) {
    return base::Fail(fmt::format("template: no template {:?} associated with the set", name));
  }
  std::string out;
  out.reserve(4096);
  if (auto st = execute(*it->second, values, 0, out); !st) return std::unexpected(st.error());
  return out;
}

// Appends to `out` as it goes, so an error leaves a partial page there, which Execute drops.
// `depth` counts calls, not `if` nesting.
base::Status PageTemplates::execute(const std::vector<Node>& nodes,
                                    std::span<const std::string_view> values, int depth,
                                    std::string& out) const {
  for (const Node& n : nodes) {
    switch (n.kind) {
      case Node::Kind::kText:
        out += n.text;
        break;
      case Node::Kind::kPrint: {
        const std::string_view v = values[n.field];
        switch (n.escape) {
          case PageEscape::kText:
            out += EscapeHTML(v);
            break;
          case PageEscape::kURL:
            out += EscapeURL(v);
            break;
          case PageEscape::kURLPart:
            out += escapeURLPart(v);
            break;
          case PageEscape::kCSS:
            out += EscapeHTML(EscapeCSS(v));
            break;
        }
        break;
      }
      case Node::Kind::kIf: {
        const auto& branch = values[n.field].empty() ? n.otherwise : n.then;
        if (auto st = execute(branch, values, depth, out); !st) return st;
        break;
      }
      case Node::Kind::kCall: {
        auto it = templates_.find(n.text);
        if (it == templates_.end()) {
          return base::Fail(
              fmt::format("template: no template {:?} associated with the set", n.text));
        }
        // The values stay the same through a run, so a template that reaches a call to itself once
        // would reach it each time. Execute starts at 0: 64 nested calls run and the next one
        // fails.
        if (depth >= kMaxDepth) {
          return base::Fail(fmt::format("template: {:?}: calls nested too deeply", n.text));
        }
        if (auto st = execute(*it->second, values, depth + 1, out); !st) return st;
        break;
      }
    }
  }
  return {};
}

}  // namespace tollgate::web
