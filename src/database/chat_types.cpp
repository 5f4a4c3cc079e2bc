/*
 * Converts chat answers and turns to and from JSON. Writing is done by hand: append_json_string
 * and the two append_json overloads emit keys in one fixed order and refuse text that is not valid
 * UTF-8. Reading parses with simdjson on a per-thread parser and walks the DOM through read_turn,
 * read_answer and read_citation, which validate and also fill an output when one is given.
 * check_chat_answer_json runs the same walk without output to tell whether stored text matches the
 * writer's form key for key.
 */
#include "database/chat_types.hpp"

#include <simdjson.h>

#include "util/text.hpp"

namespace corvia::database {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

template <typename T>
using Read = std::expected<T, std::string>;

std::string quoted(std::string_view key) { return "\"" + std::string(key) + "\""; }

// The readers below fill `out` when it is given and only check the shape otherwise;
// `canonical` turns false when the keys are not exactly the fixed ones in the fixed order.
using KeyList = std::initializer_list<std::string_view>;

// Compares keys by position: true only when the object has exactly the expected keys in the
// expected order. For example, keys answer, insufficientSources, citations fail at the second key.
bool keys_in_order(const object& o, KeyList expected) {
  auto key = expected.begin();
  for (auto field : o) {
    if (key == expected.end() || field.key != *key) return false;
    ++key;
  }
  return key == expected.end();
}

// A missing key and a non-string value are both errors. The returned view points into the thread's
// parser buffer, so it lasts only until that parser parses again.
Read<std::string_view> required_string(const object& o, std::string_view key) {
  element value;
  if (o.at_key(key).get(value)) return std::unexpected("manca la chiave " + quoted(key));
  std::string_view text;
  if (value.get_string().get(text)) return std::unexpected(quoted(key) + " deve essere una stringa");
  return text;
}

Read<std::optional<std::string_view>> optional_string(const object& o, std::string_view key) {
  element value;
  // A missing key and an explicit null both give an empty optional; only a present value that is
  // neither null nor a string is an error.
  if (o.at_key(key).get(value) || value.is_null()) return std::optional<std::string_view>{};
  std::string_view text;
  if (value.get_string().get(text)) return std::unexpected(quoted(key) + " deve essere una stringa o null");
  return std::optional<std::string_view>(text);
}

std::optional<std::string> owned(const std::optional<std::string_view>& v) {
  return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

Read<void> read_citation(const element& e, Citation* out, bool& canonical) {
  object o;
  if (e.get_object().get(o)) return std::unexpected(std::string("una fonte deve essere un oggetto"));
  auto name = required_string(o, "documentName");
  if (!name) return std::unexpected(name.error());
  auto path = required_string(o, "documentPath");
  if (!path) return std::unexpected(path.error());
  auto excerpt = required_string(o, "excerpt");
  if (!excerpt) return std::unexpected(excerpt.error());
  auto section = optional_string(o, "section");
  if (!section) return std::unexpected(section.error());
  auto wiki_path = optional_string(o, "wikiPath");
  if (!wiki_path) return std::unexpected(wiki_path.error());
  std::optional<std::int64_t> page_number;
  element page;
  // An absent or null page leaves page_number empty. simdjson types integers above INT64_MAX as
  // UINT64, which are refused as out of range; doubles and other types get the type error.
  if (!o.at_key("page").get(page) && !page.is_null()) {
    if (page.type() == element_type::INT64) {
      page_number = page.get_int64().value_unsafe();
    } else if (page.type() == element_type::UINT64) {
      return std::unexpected(std::string("\"page\" fuori intervallo"));
    } else {
      return std::unexpected(std::string("\"page\" deve essere un intero o null"));
    }
  }
  // This is reached only after every shape check has passed. Once canonical is false it stays
  // false for the rest of the document.
  canonical = canonical && keys_in_order(o, {"documentName", "documentPath", "page", "section", "excerpt", "wikiPath"});
  if (out) {
    *out = Citation{std::string(*name), std::string(*path), page_number, owned(*section), std::string(*excerpt),
                    owned(*wiki_path)};
  }
  return {};
}

Read<void> read_answer(const element& e, ChatAnswer* out, bool& canonical) {
  object o;
  if (e.get_object().get(o)) return std::unexpected(std::string("una risposta deve essere un oggetto"));
  auto answer = required_string(o, "answer");
  if (!answer) return std::unexpected(answer.error());
  element citations;
  if (o.at_key("citations").get(citations)) return std::unexpected(std::string("manca la chiave \"citations\""));
  simdjson::dom::array list;
  if (citations.get_array().get(list)) return std::unexpected(std::string("\"citations\" deve essere un array"));
  // Clearing first stops a reused ChatAnswer from keeping old citations. With out null, each item
  // is still validated through a null target.
  if (out) out->citations.clear();
  for (element item : list) {
    Citation citation;
    if (auto c = read_citation(item, out ? &citation : nullptr, canonical); !c) return std::unexpected(c.error());
    if (out) out->citations.push_back(std::move(citation));
  }
  element flag;
  if (o.at_key("insufficientSources").get(flag)) {
    return std::unexpected(std::string("manca la chiave \"insufficientSources\""));
  }
  bool insufficient = false;
  if (flag.get_bool().get(insufficient)) {
    return std::unexpected(std::string("\"insufficientSources\" deve essere un booleano"));
  }
  canonical = canonical && keys_in_order(o, {"answer", "citations", "insufficientSources"});
  if (out) {
    out->answer = std::string(*answer);
    out->insufficient_sources = insufficient;
  }
  return {};
}

Read<ChatAnswer> read_answer_value(const element& e) {
  ChatAnswer a;
  bool canonical = true;
  if (auto r = read_answer(e, &a, canonical); !r) return std::unexpected(r.error());
  return a;
}

Read<ChatTurn> read_turn(const element& e) {
  object o;
  if (e.get_object().get(o)) return std::unexpected(std::string("un turno deve essere un oggetto"));
  ChatTurn t;
  auto id = required_string(o, "id");
  if (!id) return std::unexpected(id.error());
  auto question = required_string(o, "question");
  if (!question) return std::unexpected(question.error());
  auto created = required_string(o, "createdAt");
  if (!created) return std::unexpected(created.error());
  element answer;
  // answer may be absent or null for an unanswered turn; any other value must be a valid answer
  // object. A turn's own keys are not order-checked.
  if (!o.at_key("answer").get(answer) && !answer.is_null()) {
    auto a = read_answer_value(answer);
    if (!a) return std::unexpected(a.error());
    t.answer = std::move(*a);
  }
  auto error = optional_string(o, "error");
  if (!error) return std::unexpected(error.error());
  // Owned copies are made only after every field has validated, because the views point into the
  // parser's buffer.
  t.id = std::string(*id);
  t.question = std::string(*question);
  t.created_at = std::string(*created);
  t.error = owned(*error);
  return t;
}

// Parses with a parser kept per thread, so its buffers are reused across rows.
Read<element> parse_root(std::string_view json_text) {
  // Every parse on this thread reuses the parser, so the returned element and every view taken
  // from it are invalidated by the next parse_root on the same thread.
  thread_local simdjson::dom::parser parser;
  element root;
  if (auto error = parser.parse(json_text.data(), json_text.size()).get(root)) {
    return std::unexpected(std::string("JSON non valido: ") + simdjson::error_message(error));
  }
  return root;
}

template <typename T>
Read<T> parse_with(std::string_view json_text, Read<T> (*read)(const element&)) {
  auto root = parse_root(json_text);
  if (!root) return std::unexpected(root.error());
  return read(*root);
}

void append_optional(std::string& out, const std::optional<std::string>& value) {
  if (value) {
    append_json_string(out, *value);
  } else {
    out += "null";
  }
}

bool all_valid(std::initializer_list<std::string_view> texts) {
  for (auto t : texts) {
    if (!text::is_valid_utf8(t)) return false;
  }
  return true;
}

const std::string kInvalidUtf8 = "testo non valido (UTF-8) nella risposta";

}  // namespace

void append_json_string(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const char* data = value.data();
  const std::size_t n = value.size();
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < n) {
    // Copy runs of bytes that need no escape in one append.
    const auto c = static_cast<unsigned char>(data[i]);
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    // Flush the unescaped span from run to i; run then moves past the escaped byte.
    out.append(data + run, i - run);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    run = ++i;
  }
  // The span after the last escape, or the whole value when nothing needed escaping.
  out.append(data + run, n - run);
  out.push_back('"');
}

// Keys are written in the order that read_answer and read_citation check, so this output is what
// check_chat_answer_json reports as canonical. Citations are validated while writing, so a failure
// leaves a partial object already appended to out.
std::expected<void, std::string> append_json(std::string& out, const ChatAnswer& a) {
  if (!text::is_valid_utf8(a.answer)) return std::unexpected(kInvalidUtf8);
  out += "{\"answer\":";
  append_json_string(out, a.answer);
  out += ",\"citations\":[";
  bool first = true;
  for (const auto& c : a.citations) {
    // An absent section or wikiPath is checked as an empty string, which always passes.
    if (!all_valid({c.document_name, c.document_path, c.excerpt, c.section.value_or(""), c.wiki_path.value_or("")})) {
      return std::unexpected(kInvalidUtf8);
    }
    if (!first) out.push_back(',');
    first = false;
    out += "{\"documentName\":";
    append_json_string(out, c.document_name);
    out += ",\"documentPath\":";
    append_json_string(out, c.document_path);
    out += ",\"page\":";
    out += c.page ? std::to_string(*c.page) : std::string("null");
    out += ",\"section\":";
    append_optional(out, c.section);
    out += ",\"excerpt\":";
    append_json_string(out, c.excerpt);
    out += ",\"wikiPath\":";
    append_optional(out, c.wiki_path);
    out.push_back('}');
  }
  out += "],\"insufficientSources\":";
  out += a.insufficient_sources ? "true" : "false";
  out.push_back('}');
  return {};
}

std::expected<void, std::string> append_json(std::string& out, const ChatTurn& t) {
  if (!all_valid({t.id, t.question, t.created_at, t.error.value_or("")})) return std::unexpected(kInvalidUtf8);
  out += "{\"id\":";
  append_json_string(out, t.id);
  out += ",\"question\":";
  append_json_string(out, t.question);
  out += ",\"answer\":";
  if (t.answer) {
    if (auto written = append_json(out, *t.answer); !written) return written;
  } else {
    out += "null";
  }
  out += ",\"error\":";
  append_optional(out, t.error);
  out += ",\"createdAt\":";
  append_json_string(out, t.created_at);
  out.push_back('}');
  return {};
}

std::expected<std::string, std::string> chat_answer_json(const ChatAnswer& answer) {
  std::string out;
  if (auto written = append_json(out, answer); !written) return std::unexpected(written.error());
  return out;
}

std::expected<ChatAnswer, std::string> chat_answer_from_json(std::string_view json_text) {
  return parse_with<ChatAnswer>(json_text, read_answer_value);
}

// Returns an error when the text is not a valid answer, false when it is valid but its keys differ
// from the writer's order, and true when it can be copied as it is.
std::expected<bool, std::string> check_chat_answer_json(std::string_view json_text) {
  auto root = parse_root(json_text);
  if (!root) return std::unexpected(root.error());
  bool canonical = true;
  if (auto r = read_answer(*root, nullptr, canonical); !r) return std::unexpected(r.error());
  return canonical;
}

std::expected<ChatTurn, std::string> chat_turn_from_json(std::string_view json_text) {
  return parse_with<ChatTurn>(json_text, read_turn);
}

std::expected<ChatTurn, std::string> chat_turn_from_value(const Json& value) {
  // Dumps compactly without escaping non-ASCII, replacing invalid UTF-8 instead of throwing, then
  // parses the result like stored text, so values from Json pass the same checks.
  return chat_turn_from_json(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace corvia::database
