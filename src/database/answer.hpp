#pragma once
// Answering one question about one wiki: the passages of the full-text index, the model's
// answer grounded in them with «[Fonte N]» citations, and the turn saved in the history.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "database/chat_types.hpp"
#include "database/data_error.hpp"
#include "database/retrieval.hpp"

namespace corvia::database {

inline constexpr std::string_view kTooShortAnswer = "La domanda \xC3\xA8 troppo breve per cercare nelle fonti.";
inline constexpr std::string_view kNothingFoundAnswer =
    "Non ho trovato passaggi pertinenti nei documenti indicizzati. Prova a riformulare la domanda o importa altre "
    "fonti.";
inline constexpr std::size_t kPromptAnswerExcerptLimit = 900;

struct Question {
  std::int64_t wiki_id = 0;
  std::string question;
  std::string model;
  std::string endpoint;
  std::optional<std::string> token;
  std::vector<ChatTurn> history;  // oldest first
  std::string turn_id;
  std::string created_at;
  Ranking ranking = Ranking::italian;
  // A stop request ends the question where it is (before the search, before the model is
  // asked, or during the request to LM Studio, which is then abandoned) with AnswerStopped.
  std::stop_token stop;
};

// The prompt text sent to the model: recent conversation, the question, the numbered sources.
[[nodiscard]] std::string build_input(std::string_view question, const std::vector<ChatTurn>& recent,
                                      const std::vector<SourceChunk>& passages);

// Runs `save`, which stores the answered turn and rewrites chat-history.md, and returns
// its result; the caller chooses where, so that the turn lands in order with the other
// writes of the wiki's conversation.
using TurnSaver = std::function<DataResult<void>(const std::function<DataResult<void>()>& save)>;

// `generating` is called once, just before the model is asked (never for the two fixed
// answers). Every answer returned has been saved in the chat history first, through
// `saver` when one is given, on the calling thread otherwise. A question stopped through
// Question::stop fails with AnswerStopped and stores nothing; a stop that comes while the
// turn is being saved is the saver's to settle (it may refuse with AnswerStopped too).
[[nodiscard]] DataResult<ChatAnswer> ask_wiki_with_progress(const std::filesystem::path& registry_path,
                                                            const Question& question,
                                                            const std::function<void()>& generating,
                                                            const TurnSaver& saver = {});

}  // namespace corvia::database
