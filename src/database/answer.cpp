/*
 * Turns one question into a saved answer. ask_wiki_with_progress finds the wiki folder and
 * searches its index with text built from the question and recent turns. It then either settles on
 * one of two fixed answers or sends the prompt from build_input to the model. Each answer is
 * stored through persist_chat_turn, via the caller's saver when one is given, and stop requests
 * are checked between the steps.
 */
#include "database/answer.hpp"

#include "database/chat_history.hpp"
#include "database/registry.hpp"
#include "lm_studio/chat.hpp"
#include "util/text.hpp"

namespace corvia::database {

// Passages are numbered from 1 in the order given, so «[Fonte N]» in the prompt names the citation
// at index N-1, which ask_wiki_with_progress builds from the same list.
std::string build_input(std::string_view question, const std::vector<ChatTurn>& recent,
                        const std::vector<SourceChunk>& passages) {
  std::string input;
  if (!recent.empty()) {
    input += "CONVERSAZIONE RECENTE (usa i riferimenti impliciti della nuova domanda):\n";
    for (const auto& turn : recent) {
      input += "Utente: " + turn.question + "\n";
      // A turn with no answer still appears, with an empty assistant line.
      input += "Assistente: " + excerpt(turn.answer ? turn.answer->answer : std::string(), kPromptAnswerExcerptLimit) +
               "\n";
    }
    input += "\n";
  }
  input += "DOMANDA ATTUALE:\n" + text::trim(question) + "\n\nFONTI LOCALI:\n";
  for (std::size_t i = 0; i < passages.size(); ++i) {
    const auto& p = passages[i];
    input += "\n[Fonte " + std::to_string(i + 1) + " \xE2\x80\x94 " + p.document_name;
    if (p.page) input += ", pagina " + std::to_string(*p.page);
    input += "]\n" + p.content + "\n";
  }
  return input;
}

DataResult<ChatAnswer> ask_wiki_with_progress(const std::filesystem::path& registry_path, const Question& q,
                                              const std::function<void()>& generating, const TurnSaver& saver) {
  auto root = wiki_root(registry_path, q.wiki_id);
  if (!root) return std::unexpected(root.error());
  const auto recent = recent_turns(q.history);
  const std::string text = search_text(q.question, recent);

  ChatAnswer answer;
  if (q.stop.stop_requested()) return std::unexpected(DataError::answer_stopped());
  // Both fixed answers carry no citations, set insufficient_sources and skip the model and
  // `generating`, yet they are saved below like any reply.
  if (!has_search_words(text, q.ranking)) {
    answer = ChatAnswer{std::string(kTooShortAnswer), {}, true};
  } else {
    auto passages = retrieve(*root, text, q.ranking);
    if (!passages) return std::unexpected(passages.error());
    if (passages->empty()) {
      answer = ChatAnswer{std::string(kNothingFoundAnswer), {}, true};
    } else {
      if (q.stop.stop_requested()) return std::unexpected(DataError::answer_stopped());
      if (generating) generating();
      auto reply = lm_studio::chat(q.endpoint, q.token, q.model, build_input(q.question, recent, *passages),
                                   lm_studio::chat_timeout, q.stop);
      if (!reply && reply.error().kind() == lm_studio::LmError::Kind::Stopped) {
        return std::unexpected(DataError::answer_stopped());
      }
      if (!reply) return std::unexpected(DataError::model_provider(reply.error()));
      answer.answer = std::move(*reply);
      answer.insufficient_sources = false;
      for (auto& p : *passages) {
        answer.citations.push_back(Citation{std::move(p.document_name), std::move(p.document_path), p.page,
                                            std::move(p.section), std::move(p.excerpt), std::move(p.wiki_path)});
      }
    }
  }
  if (q.stop.stop_requested()) return std::unexpected(DataError::answer_stopped());
  // The lambda captures answer and root by reference. This is sound because the saver is called
  // right here and its result is checked before returning.
  const std::function<DataResult<void>()> save = [&] {
    return persist_chat_turn(*root, q.turn_id, q.question, answer, q.created_at);
  };
  if (auto saved = saver ? saver(save) : save(); !saved) return std::unexpected(saved.error());
  return answer;
}

}  // namespace corvia::database
