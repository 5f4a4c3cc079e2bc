#include "database/chat_types.hpp"

namespace corvia::database {
namespace {

Json optional_json(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

std::expected<std::string, std::string> required_string(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return std::unexpected(std::string("manca la chiave \"") + key + "\"");
  if (!it->is_string()) return std::unexpected(std::string("\"") + key + "\" deve essere una stringa");
  return it->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> optional_string(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return std::unexpected(std::string("\"") + key + "\" deve essere una stringa o null");
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

Json to_json(const Citation& c) {
  Json j = Json::object();
  j["documentName"] = c.document_name;
  j["documentPath"] = c.document_path;
  j["page"] = c.page ? Json(*c.page) : Json(nullptr);
  j["section"] = optional_json(c.section);
  j["excerpt"] = c.excerpt;
  j["wikiPath"] = optional_json(c.wiki_path);
  return j;
}

Json to_json(const ChatAnswer& a) {
  Json j = Json::object();
  j["answer"] = a.answer;
  Json citations = Json::array();
  for (const auto& c : a.citations) citations.push_back(to_json(c));
  j["citations"] = std::move(citations);
  j["insufficientSources"] = a.insufficient_sources;
  return j;
}

Json to_json(const ChatTurn& t) {
  Json j = Json::object();
  j["id"] = t.id;
  j["question"] = t.question;
  j["answer"] = t.answer ? to_json(*t.answer) : Json(nullptr);
  j["error"] = optional_json(t.error);
  j["createdAt"] = t.created_at;
  return j;
}

std::expected<Citation, std::string> citation_from_json(const Json& j) {
  if (!j.is_object()) return std::unexpected(std::string("una fonte deve essere un oggetto"));
  Citation c;
  auto name = required_string(j, "documentName");
  if (!name) return std::unexpected(name.error());
  auto path = required_string(j, "documentPath");
  if (!path) return std::unexpected(path.error());
  auto excerpt = required_string(j, "excerpt");
  if (!excerpt) return std::unexpected(excerpt.error());
  auto section = optional_string(j, "section");
  if (!section) return std::unexpected(section.error());
  auto wiki_path = optional_string(j, "wikiPath");
  if (!wiki_path) return std::unexpected(wiki_path.error());
  if (auto it = j.find("page"); it != j.end() && !it->is_null()) {
    if (it->is_number_unsigned()) {
      if (it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        return std::unexpected(std::string("\"page\" fuori intervallo"));
      }
      c.page = static_cast<std::int64_t>(it->get<std::uint64_t>());
    } else if (it->is_number_integer()) {
      c.page = it->get<std::int64_t>();
    } else {
      return std::unexpected(std::string("\"page\" deve essere un intero o null"));
    }
  }
  c.document_name = std::move(*name);
  c.document_path = std::move(*path);
  c.excerpt = std::move(*excerpt);
  c.section = std::move(*section);
  c.wiki_path = std::move(*wiki_path);
  return c;
}

std::expected<ChatAnswer, std::string> chat_answer_from_json(const Json& j) {
  if (!j.is_object()) return std::unexpected(std::string("una risposta deve essere un oggetto"));
  ChatAnswer a;
  auto answer = required_string(j, "answer");
  if (!answer) return std::unexpected(answer.error());
  a.answer = std::move(*answer);
  auto citations = j.find("citations");
  if (citations == j.end()) return std::unexpected(std::string("manca la chiave \"citations\""));
  if (!citations->is_array()) return std::unexpected(std::string("\"citations\" deve essere un array"));
  for (const auto& item : *citations) {
    auto c = citation_from_json(item);
    if (!c) return std::unexpected(c.error());
    a.citations.push_back(std::move(*c));
  }
  auto flag = j.find("insufficientSources");
  if (flag == j.end()) return std::unexpected(std::string("manca la chiave \"insufficientSources\""));
  if (!flag->is_boolean()) return std::unexpected(std::string("\"insufficientSources\" deve essere un booleano"));
  a.insufficient_sources = flag->get<bool>();
  return a;
}

std::expected<ChatTurn, std::string> chat_turn_from_json(const Json& j) {
  if (!j.is_object()) return std::unexpected(std::string("un turno deve essere un oggetto"));
  ChatTurn t;
  auto id = required_string(j, "id");
  if (!id) return std::unexpected(id.error());
  auto question = required_string(j, "question");
  if (!question) return std::unexpected(question.error());
  auto created = required_string(j, "createdAt");
  if (!created) return std::unexpected(created.error());
  if (auto it = j.find("answer"); it != j.end() && !it->is_null()) {
    auto answer = chat_answer_from_json(*it);
    if (!answer) return std::unexpected(answer.error());
    t.answer = std::move(*answer);
  }
  auto error = optional_string(j, "error");
  if (!error) return std::unexpected(error.error());
  t.id = std::move(*id);
  t.question = std::move(*question);
  t.created_at = std::move(*created);
  t.error = std::move(*error);
  return t;
}

}  // namespace corvia::database
