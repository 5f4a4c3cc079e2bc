#pragma once
// The conversation of a wiki: rows of chat_turns in wiki.sqlite3 (the authority) and the
// readable transcript chat-history.md, rebuilt whole after every change.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "database/chat_types.hpp"
#include "database/data_error.hpp"

namespace corvia::database {

inline constexpr std::size_t kMaxSyncedTurns = 200;
inline constexpr std::string_view kChatHistoryHeader =
    "# Cronologia chat\n\nConversazione locale di Corvia Wiki AI.\n\n";

[[nodiscard]] DataResult<std::vector<ChatTurn>> read_chat_turns(Connection& connection);
[[nodiscard]] DataResult<std::vector<ChatTurn>> chat_history(const std::filesystem::path& registry_path,
                                                             std::int64_t wiki_id);
// The same list written as a JSON array, as the command replies it.
[[nodiscard]] DataResult<std::string> chat_history_json(const std::filesystem::path& registry_path,
                                                        std::int64_t wiki_id);
[[nodiscard]] DataResult<void> persist_chat_turn(const std::filesystem::path& wiki_folder, std::string_view id,
                                                 std::string_view question, const ChatAnswer& answer,
                                                 std::string_view created_at);
[[nodiscard]] DataResult<void> sync_chat_history(const std::filesystem::path& registry_path, std::int64_t wiki_id,
                                                 const std::vector<ChatTurn>& turns);
[[nodiscard]] DataResult<void> clear_chat_history(const std::filesystem::path& registry_path, std::int64_t wiki_id);
[[nodiscard]] DataResult<void> write_chat_history(const std::filesystem::path& wiki_folder);

// The transcript text for the given turns.
[[nodiscard]] std::string chat_history_markdown(const std::vector<ChatTurn>& turns);

// The conversation as a Markdown document the person keeps (saved through the window's save
// dialog): a title naming the wiki, then each answered turn in order, numbered: its question,
// its answer as the model wrote it, and its sources, one line each, «[Fonte N] name, pagina P»
// (the page only when the source has one), N being the number the answer cites it by.
[[nodiscard]] std::string chat_transcript_markdown(std::string_view wiki_name, const std::vector<ChatTurn>& turns);

}  // namespace corvia::database
