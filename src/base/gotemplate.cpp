/*
 * Parses a small subset of Go's text/template syntax and fills it from a tree of TemplateValue.
 * Template::Parse hands the text to Parser, which cuts it into text nodes and action nodes, each
 * action being one value or an index call. Execute walks the nodes in order, looks operands up in
 * the data and appends their printed form. Pipelines, variables and control actions are refused
 * while parsing; missing fields and bad indexes show up only on execution. The first error ends
 * either step, and no partial output is returned.
 */
#include "base/gotemplate.h"

#include <fmt/format.h>

#include <charconv>

namespace tollgate::base {

// --- values ------------------------------------------------------------------------------

TemplateValue TemplateValue::Text(std::string text) {
  TemplateValue v;
  v.kind_ = Kind::kText;
  // Print does not use the type name; it serves error texts such as "cannot index slice/array with
  // type string".
  v.type_name_ = "string";
  v.text_ = std::move(text);
  return v;
}

TemplateValue TemplateValue::List(std::vector<TemplateValue> items, std::string type_name) {
  TemplateValue v;
  v.kind_ = Kind::kList;
  v.type_name_ = std::move(type_name);
  v.items_ = std::move(items);
  return v;
}

TemplateValue TemplateValue::Strings(const std::vector<std::string>& items) {
  std::vector<TemplateValue> values;
  values.reserve(items.size());
  for (const auto& s : items) values.push_back(Text(s));
  return List(std::move(values));
}

// Fields keep the order given, which is also the order Print writes them in. A set `printed`
// replaces that whole rendering, but Field still finds the fields.
TemplateValue TemplateValue::Record(std::string type_name,
                                    std::vector<std::pair<std::string, TemplateValue>> fields,
                                    std::optional<std::string> printed) {
  TemplateValue v;
  v.kind_ = Kind::kRecord;
  v.type_name_ = std::move(type_name);
  v.fields_ = std::move(fields);
  v.printed_ = std::move(printed);
  return v;
}

// Descends into lists and records. A list of the texts a and b gives "[a b]"; a record with Name
// web and Port 443 gives "{web 443}", without the field names.
std::string TemplateValue::Print() const {
  switch (kind_) {
    case Kind::kNil:
      return "<no value>";
    case Kind::kText:
      return text_;
    case Kind::kList: {
      std::string out = "[";
      for (size_t i = 0; i < items_.size(); ++i) {
        if (i > 0) out += ' ';
        out += items_[i].Print();
      }
      return out + "]";
    }
    case Kind::kRecord: {
      if (printed_) return *printed_;
      std::string out = "{";
      for (size_t i = 0; i < fields_.size(); ++i) {
        if (i > 0) out += ' ';
        out += fields_[i].second.Print();
      }
      return out + "}";
    }
  }
  return {};
}

// Returns null both for an unknown name and for a value that is no record. With a repeated name
// the first one wins. The pointer leads into this value, so it is good only while the value lives
// unchanged.
const TemplateValue* TemplateValue::Field(std::string_view name) const {
  if (kind_ != Kind::kRecord) return nullptr;
  for (const auto& [n, v] : fields_) {
    if (n == name) return &v;
  }
  return nullptr;
}

// --- parsed form -------------------------------------------------------------------------

namespace {

// One scanned word of an action. A field uses `chain`; strings, booleans and numbers use
// `literal`, and numbers also set `number`. The index function is the odd one out: a literal whose
// chain is {"index"}.
struct Operand {
  enum class Kind { kDot, kField, kLiteral, kNumber };
  Kind kind = Kind::kDot;
  std::vector<std::string> chain;  // field names of a field operand
  std::string literal;             // string, boolean or number text as printed
  int64_t number = 0;
  // The operand as written, quotes included, for error texts.
  std::string source;
};

}  // namespace

// A text node uses only `text`. An action node has at least one operand, plus the position and
// wording that Execute quotes when it fails.
struct Template::Node {
  bool is_text = true;
  std::string text;
  // An action: either one operand or `index` over operands.
  bool is_index = false;
  // For index, the first operand is the value to look into and the others are positions; the word
  // "index" itself is dropped. Any other action has exactly one.
  std::vector<Operand> operands;
  int line = 0;
  // Counted in bytes from 0, while `line` counts from 1.
  size_t column = 0;
  std::string context;
};

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Bytes from 0x80 up count as word characters, so a UTF-8 field name is taken whole. The cast is
// needed where char is signed, as such bytes would be negative.
bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes one to four bytes by the size of `r`. U+00E9 takes two: 0xC0 | 3 and 0x80 | 0x29, giving
// C3 A9. The caller must have ruled out surrogates and values above 0x10FFFF.
void appendUtf8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// The body of a double-quoted literal, escapes resolved; nullopt when an escape is malformed.
std::optional<std::string> unquote(std::string_view body) {
  std::string out;
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= body.size()) return std::nullopt;
    char e = body[i];
    switch (e) {
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      case 'x':
      case 'u':
      case 'U': {
        // Exactly this many digits are required. Eight hex digits still fit in `r`, so the sum
        // cannot overflow.
        size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        uint32_t r = 0;
        for (size_t k = 1; k <= n; ++k) {
          if (i + k >= body.size()) return std::nullopt;
          int h = hexValue(body[i + k]);
          if (h < 0) return std::nullopt;
          r = r * 16 + static_cast<uint32_t>(h);
        }
        i += n;
        if (e == 'x') {
          out += static_cast<char>(r);
        } else {
          // Surrogates and values past the last code point have no UTF-8 form.
          if (r > 0x10FFFF || (r >= 0xD800 && r < 0xE000)) return std::nullopt;
          appendUtf8(out, r);
        }
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          // Octal escapes take exactly three digits: \101 is 64 + 1 = 65, "A". \400 would be 256,
          // which fits no byte and is refused below.
          if (i + 2 >= body.size()) return std::nullopt;
          uint32_t r = 0;
          for (size_t k = 0; k < 3; ++k) {
            char d = body[i + k];
            if (d < '0' || d > '7') return std::nullopt;
            r = r * 8 + static_cast<uint32_t>(d - '0');
          }
          if (r > 255) return std::nullopt;
          out += static_cast<char>(r);
          i += 2;
          break;
        }
        return std::nullopt;
    }
  }
  return out;
}

class Parser {
 public:
  Parser(std::string_view name, std::string_view text) : name_(name), text_(text) {}

  Result<std::vector<Template::Node>> Run() {
    std::vector<Template::Node> nodes;
    size_t pos = 0;
    while (pos < text_.size()) {
      size_t open = text_.find("{{", pos);
      Template::Node text_node;
      text_node.text = std::string(
          text_.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos));
      if (open == std::string_view::npos) {
        if (!text_node.text.empty()) nodes.push_back(std::move(text_node));
        break;
      }
      size_t inner = open + 2;
      // The dash trims only when white space follows it. In "{{-3}}" it is the sign of a number.
      bool trim_left = inner + 1 < text_.size() && text_[inner] == '-' && isSpace(text_[inner + 1]);
      if (trim_left) {
        while (!text_node.text.empty() && isSpace(text_node.text.back())) text_node.text.pop_back();
        inner += 2;
      }
      // Empty text is dropped, so every text node has something to print.
      if (!text_node.text.empty()) nodes.push_back(std::move(text_node));

      auto action = parseAction(open, inner);
      if (!action) return std::unexpected(action.error());
      if (action->node) nodes.push_back(std::move(*action->node));
      pos = action->end;
      if (action->trim_right) {
        while (pos < text_.size() && isSpace(text_[pos])) ++pos;
      }
    }
    return nodes;
  }

 private:
  // `node` stays empty for a comment. `end` is the position just after the closing braces.
  struct Action {
    std::optional<Template::Node> node;
    size_t end = 0;
    bool trim_right = false;
  };

  int lineAt(size_t pos) const {
    int line = 1;
    for (size_t i = 0; i < pos && i < text_.size(); ++i) line += text_[i] == '\n';
    return line;
  }
  // Distance from the last line break before `pos`. In "ab\n{{.X}}" the field is at 5 and the
  // break at 2, so the column is 5 - 3 = 2.
  size_t columnAt(size_t pos) const {
    size_t nl = text_.rfind('\n', pos == 0 ? 0 : pos - 1);
    if (pos == 0 || nl == std::string_view::npos) return pos;
    return pos - (nl + 1);
  }

  // Callers pass the start of the action, so an error inside an action of several lines names the
  // line where it opens.
  std::unexpected<Error> fail(size_t pos, std::string_view message) const {
    return Failf("template: {}:{}: {}", name_, lineAt(pos), message);
  }

  // Where the action closes at `pos`: "}}" or " -}}"; 0 when it does not close here.
  size_t closeAt(size_t pos, bool* trim_right) const {
    if (text_.substr(pos, 2) == "}}") {
      *trim_right = false;
      return 2;
    }
    // The dash counts only with white space before it, and that character belongs to the four that
    // are consumed.
    if (isSpace(text_[pos]) && text_.substr(pos + 1, 3) == "-}}") {
      *trim_right = true;
      return 4;
    }
    return 0;
  }

  Result<Action> parseAction(size_t open, size_t pos) {
    // A comment fills the whole action.
    if (text_.substr(pos, 2) == "/*") return parseComment(open, pos);
    Action action;
    std::vector<Operand> tokens;
    std::vector<size_t> token_pos;
    size_t p = pos;
    while (true) {
      if (p >= text_.size()) return fail(open, "unclosed action");
      // Tested before blanks are skipped, since " -}}" needs its leading blank. It is tested only
      // between operands, so "}}" inside a quoted string does not close the action.
      size_t n = closeAt(p, &action.trim_right);
      if (n > 0) {
        action.end = p + n;
        break;
      }
      if (isSpace(text_[p])) {
        ++p;
        continue;
      }
      const size_t start = p;
      auto op = scanOperand(open, p, tokens.empty());
      if (!op) return std::unexpected(op.error());
      // scanOperand has moved `p` past the operand, so the two positions now enclose its source.
      op->source = std::string(text_.substr(start, p - start));
      tokens.push_back(std::move(*op));
      token_pos.push_back(start);
    }
    auto node = commandNode(open, std::move(tokens), token_pos);
    if (!node) return std::unexpected(node.error());
    action.node = std::move(*node);
    return action;
  }

  Result<Action> parseComment(size_t open, size_t pos) const {
    Action action;
    size_t end = text_.find("*/", pos + 2);
    if (end == std::string_view::npos) return fail(open, "unclosed comment");
    const size_t p = end + 2;
    size_t n = closeAt(p, &action.trim_right);
    if (n == 0) return fail(open, "comment ends before closing delimiter");
    action.end = p + n;
    return action;
  }

  // The operand at `p`, which moves past it. `first`: the action's first word, the only place
  // where "index" names the function.
  Result<Operand> scanOperand(size_t open, size_t& p, bool first) const {
    const char c = text_[p];
    if (c == '.') return scanField(p);
    if (c == '"') return scanQuoted(open, p);
    if (c == '`') return scanRaw(open, p);
    // A sign starts a number only when a digit follows; otherwise it ends up in refuseCharacter.
    if (isDigit(c) || ((c == '-' || c == '+') && p + 1 < text_.size() && isDigit(text_[p + 1]))) {
      return scanNumber(open, p);
    }
    if (isAlnum(c)) return scanWord(open, p, first);
    return refuseCharacter(open, c);
  }

  // The dot, or a field chain: .A.B.C
  Operand scanField(size_t& p) const {
    Operand op;
    ++p;
    if (p >= text_.size() || !isAlnum(text_[p])) {
      op.kind = Operand::Kind::kDot;
      return op;
    }
    op.kind = Operand::Kind::kField;
    while (true) {
      size_t name_start = p;
      while (p < text_.size() && isAlnum(text_[p])) ++p;
      op.chain.emplace_back(text_.substr(name_start, p - name_start));
      // The chain goes on only if a name follows the dot. In ".A." the last dot is left over and
      // becomes an operand of its own.
      if (p + 1 < text_.size() && text_[p] == '.' && isAlnum(text_[p + 1])) {
        ++p;
        continue;
      }
      return op;
    }
  }

  // Finds the closing quote first and resolves escapes afterwards. The literal must end on its own
  // line.
  Result<Operand> scanQuoted(size_t open, size_t& p) const {
    const size_t start = p;
    ++p;
    while (p < text_.size() && text_[p] != '"' && text_[p] != '\n') {
      // A backslash takes the next character with it, so an escaped quote does not end the
      // literal. This can step past the end of the text, which is why the check below tests the
      // bound first.
      p += text_[p] == '\\' ? 2 : 1;
    }
    if (p >= text_.size() || text_[p] != '"') return fail(open, "unterminated quoted string");
    auto s = unquote(text_.substr(start + 1, p - start - 1));
    if (!s) {
      return fail(open, fmt::format("invalid syntax: {}", text_.substr(start, p + 1 - start)));
    }
    ++p;
    Operand op;
    op.kind = Operand::Kind::kLiteral;
    op.literal = std::move(*s);
    return op;
  }

  // No escapes are resolved here, and the literal may span lines.
  Result<Operand> scanRaw(size_t open, size_t& p) const {
    size_t end = text_.find('`', p + 1);
    if (end == std::string_view::npos) return fail(open, "unterminated raw quoted string");
    Operand op;
    op.kind = Operand::Kind::kLiteral;
    op.literal = std::string(text_.substr(p + 1, end - p - 1));
    p = end + 1;
    return op;
  }

  // Takes the whole word first, so "12ab" and "1.5" are refused as one bad number and not split.
  // Only decimal integers that fit int64_t pass.
  Result<Operand> scanNumber(size_t open, size_t& p) const {
    const size_t start = p;
    ++p;
    while (p < text_.size() && (isAlnum(text_[p]) || text_[p] == '.')) ++p;
    std::string_view num = text_.substr(start, p - start);
    // from_chars accepts a minus sign but no plus.
    std::string_view digits = num.front() == '+' ? num.substr(1) : num;
    int64_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || end != digits.data() + digits.size()) {
      return fail(open, fmt::format("bad number syntax: \"{}\"", num));
    }
    Operand op;
    op.kind = Operand::Kind::kNumber;
    op.number = v;
    // Printed from the value, not the source: "+007" gives "7".
    op.literal = std::to_string(v);
    return op;
  }

  // A word is a boolean or the index function; every other word is refused.
  Result<Operand> scanWord(size_t open, size_t& p, bool first) const {
    const size_t start = p;
    while (p < text_.size() && isAlnum(text_[p])) ++p;
    std::string word(text_.substr(start, p - start));
    Operand op;
    if (word == "true" || word == "false") {
      op.kind = Operand::Kind::kLiteral;
      op.literal = word;
    } else if (word == "index" && first) {
      op.kind = Operand::Kind::kLiteral;
      op.literal = "index";
      op.chain = {"index"};  // marks the function
    } else if (word == "nil") {
      return fail(open, "nil is not a command");
    } else if (word == "if" || word == "else" || word == "end" || word == "range" ||
               word == "with" || word == "define" || word == "template" || word == "block" ||
               word == "break" || word == "continue") {
      // Go's own keywords get a different message from unknown functions, so a template author can
      // tell a missing feature from a misspelt name.
      return fail(open, fmt::format("unsupported action \"{}\"", word));
    } else {
      return fail(open, fmt::format("function \"{}\" not defined", word));
    }
    return op;
  }

  std::unexpected<Error> refuseCharacter(size_t open, char c) const {
    if (c == '|') return fail(open, "unsupported pipeline");
    if (c == '$') return fail(open, "unsupported variable");
    if (c == '(' || c == ')') return fail(open, "unsupported parenthesis");
    if (c == '}' || c == '{') return fail(open, fmt::format("unexpected \"{}\" in command", c));
    return fail(
        open, fmt::format("unrecognized character in action: {}",
                          static_cast<unsigned char>(c) < 0x80 ? fmt::format("U+{:04X} '{}'", c, c)
                                                               : std::string("non-ASCII")));
  }

  // The action's one command: a value alone, or index with its operands.
  Result<Template::Node> commandNode(size_t open, std::vector<Operand> tokens,
                                     const std::vector<size_t>& token_pos) const {
    if (tokens.empty()) return fail(open, "missing value for command");
    Template::Node node;
    node.is_text = false;
    node.line = lineAt(token_pos[0]);
    node.column = columnAt(token_pos[0]);
    // Both tests are needed: a field ".index" has the same chain but another kind, and the quoted
    // string "index" has the kind but no chain.
    bool is_index = tokens[0].chain.size() == 1 && tokens[0].chain[0] == "index" &&
                    tokens[0].kind == Operand::Kind::kLiteral;
    std::string context;
    // Words are joined by one blank whatever the spacing was, so "{{index  .A   1}}" is reported
    // as <index .A 1>.
    for (const auto& t : tokens) {
      if (!context.empty()) context += ' ';
      context += t.source;
    }
    node.context = "<" + context + ">";
    if (is_index) {
      if (tokens.size() < 2) return fail(open, "wrong number of args for index: want at least 1");
      node.is_index = true;
      node.operands.assign(std::make_move_iterator(tokens.begin() + 1),
                           std::make_move_iterator(tokens.end()));
    } else {
      if (tokens.size() > 1) {
        return fail(open, fmt::format("can't give argument to non-function {}", tokens[0].source));
      }
      node.operands = std::move(tokens);
    }
    return node;
  }

  std::string_view name_;
  std::string_view text_;
};

}  // namespace

// Parser only views `name` and `text`, and its error texts quote the name. The name may therefore
// be moved into the template only after Run has returned.
Result<Template> Template::Parse(std::string name, std::string_view text) {
  Parser parser(name, text);
  auto nodes = parser.Run();
  if (!nodes) return std::unexpected(nodes.error());
  Template t;
  t.name_ = std::move(name);
  // Constant and shared: copying a Template does not copy its nodes.
  t.nodes_ = std::make_shared<const std::vector<Node>>(std::move(*nodes));
  return t;
}

namespace {

// The value a field chain names inside `dot`, found in place: headers of signed-in users are
// filled from records on every request, and a copy of a record is a dozen allocations.
Result<const TemplateValue*> fieldOf(const Operand& op, const TemplateValue& dot) {
  const TemplateValue* cur = &dot;
  std::string_view walked;
  for (const auto& name : op.chain) {
    const TemplateValue* next = cur->Field(name);
    if (next == nullptr) {
      // `walked` is the type that held the nil value. If User is nil in a record of type Data,
      // .User.Name fails with "nil pointer evaluating Data.Name". A nil dot has no holder and is
      // called "interface {}".
      if (cur->type_name() == "<nil>") {
        return Failf("nil pointer evaluating {}.{}",
                     walked.empty() ? std::string_view("interface {}") : walked, name);
      }
      return Failf("can't evaluate field {} in type {}", name, cur->type_name());
    }
    walked = cur->type_name();
    cur = next;
  }
  return cur;
}

// The value of one operand; the error text is the bare reason.
Result<TemplateValue> evalOperand(const Operand& op, const TemplateValue& dot) {
  switch (op.kind) {
    case Operand::Kind::kDot:
      // The dot and a field are copied out whole here; Execute avoids that for a plain field by
      // calling fieldOf itself.
      return dot;
    case Operand::Kind::kLiteral:
    case Operand::Kind::kNumber:
      return TemplateValue::Text(op.literal);
    case Operand::Kind::kField: {
      auto found = fieldOf(op, dot);
      if (!found) return std::unexpected(found.error());
      return **found;
    }
  }
  return TemplateValue();
}

// Goes one list level deeper per position, so "index .A 1 0" is the first item of the second item
// of .A. With no position the value comes back as it is.
Result<TemplateValue> evalIndex(const std::vector<Operand>& ops, const TemplateValue& dot) {
  auto item = evalOperand(ops[0], dot);
  if (!item) return item;
  TemplateValue cur = std::move(*item);
  for (size_t i = 1; i < ops.size(); ++i) {
    if (!cur.is_list()) {
      return Failf("error calling index: can't index item of type {}", cur.type_name());
    }
    int64_t idx = 0;
    if (ops[i].kind == Operand::Kind::kNumber) {
      idx = ops[i].number;
    } else {
      // Only a number written in the template can be a position. Any other operand is still
      // evaluated, so that its own error comes first and its type can be named.
      auto v = evalOperand(ops[i], dot);
      if (!v) return v;
      return Failf("error calling index: cannot index slice/array with type {}", v->type_name());
    }
    // The sign is checked first, because -1 cast to size_t would be a huge number.
    if (idx < 0 || static_cast<size_t>(idx) >= cur.items().size()) {
      return Failf("error calling index: index out of range: {}", idx);
    }
    // The item is taken out before `cur`, which holds the list, is overwritten.
    TemplateValue next = cur.items()[static_cast<size_t>(idx)];
    cur = std::move(next);
  }
  return cur;
}

}  // namespace

// Breaks the template into texts and field chains, or gives nullopt if any action is something
// else, such as the dot, a literal or index. Exactly one half of a piece is filled: "Hi
// {{.User.Name}}" gives the text "Hi " and the chain User, Name. A Template without parsed nodes
// gives an empty list.
std::optional<std::vector<Template::Piece>> Template::Pieces() const {
  std::vector<Piece> out;
  if (!nodes_) return out;
  for (const Node& node : *nodes_) {
    if (node.is_text) {
      out.push_back({node.text, {}});
    } else if (!node.is_index && node.operands.size() == 1 &&
               node.operands[0].kind == Operand::Kind::kField) {
      out.push_back({"", node.operands[0].chain});
    } else {
      return std::nullopt;
    }
  }
  return out;
}

Result<std::string> Template::Execute(const TemplateValue& data) const {
  std::string out;
  if (!nodes_) return out;
  for (const Node& node : *nodes_) {
    if (node.is_text) {
      out += node.text;
      continue;
    }
    // Adds the position to the bare reason. If A is a text, "{{.A.B}}" in template t fails with:
    // template: t:1:2: executing "t" at <.A.B>: can't evaluate field B in type string.
    auto failed = [&](const Error& e) {
      return Failf("template: {}:{}:{}: executing \"{}\" at {}: {}", name_, node.line, node.column,
                   name_, node.context, e.message());
    };
    // Prints a field straight from the data, without copying it first.
    if (!node.is_index && node.operands[0].kind == Operand::Kind::kField) {
      auto found = fieldOf(node.operands[0], data);
      if (!found) return failed(found.error());
      out += (*found)->Print();
      continue;
    }
    auto v = node.is_index ? evalIndex(node.operands, data) : evalOperand(node.operands[0], data);
    if (!v) return failed(v.error());
    out += v->Print();
  }
  return out;
}

}  // namespace tollgate::base
