#pragma once
// The error of the wiki store, the import and question answering. message() is the exact
// Italian text the user interface shows; errors of lower layers are wrapped by prefixing.

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "database/sqlite.hpp"

namespace corvia::database {

class DataError {
 public:
  enum class Kind {
    Database,
    Io,
    InvalidName,
    InvalidStorageFolder,
    WikiNotFound,
    Document,
    ModelProvider,
    DiskFull,
    DocumentNotFound,
    ImportRunning,
    AnswerStopped,
  };

  static DataError database(const SqliteError& e) { return DataError(Kind::Database, e.message); }
  static DataError database(std::string library_message) { return DataError(Kind::Database, std::move(library_message)); }
  static DataError io(const std::error_code& e) { return DataError(Kind::Io, e.message()); }
  static DataError io(std::string system_text) { return DataError(Kind::Io, std::move(system_text)); }
  // The disk (or the quota) is full; the detail is the system's or SQLite's own words.
  static DataError disk_full(std::string detail) { return DataError(Kind::DiskFull, std::move(detail)); }
  // SQLite's "database or disk is full" and the system's ENOSPC and EDQUOT become disk_full.
  static DataError database_or_disk(const SqliteError& e);
  static DataError io_or_disk(const std::error_code& e);
  static DataError invalid_name() { return DataError(Kind::InvalidName, {}); }
  static DataError invalid_storage_folder() { return DataError(Kind::InvalidStorageFolder, {}); }
  static DataError wiki_not_found() { return DataError(Kind::WikiNotFound, {}); }
  // No document of that id in the wiki.
  static DataError document_not_found() { return DataError(Kind::DocumentNotFound, {}); }
  // A change to a wiki that an import (or a document read again) is writing to right now.
  static DataError import_running() { return DataError(Kind::ImportRunning, {}); }
  // The person stopped the answer; nothing of it is kept.
  static DataError answer_stopped() { return DataError(Kind::AnswerStopped, {}); }
  // Wraps a DocumentError or an LmError (anything with message()).
  template <typename E>
  static DataError document(const E& e) { return DataError(Kind::Document, e.message()); }
  template <typename E>
  static DataError model_provider(const E& e) { return DataError(Kind::ModelProvider, e.message()); }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::string message() const {
    switch (kind_) {
      case Kind::Database: return "database non disponibile: " + detail_;
      case Kind::Io: return "operazione sui file non riuscita: " + detail_;
      case Kind::InvalidName: return "nome Wiki non valido";
      case Kind::InvalidStorageFolder: return "cartella di conservazione non valida";
      case Kind::WikiNotFound: return "Wiki non trovata";
      case Kind::Document: return "documento non valido: " + detail_;
      case Kind::ModelProvider: return "provider AI: " + detail_;
      case Kind::DiskFull: return detail_.empty() ? "spazio su disco esaurito" : "spazio su disco esaurito (" + detail_ + ")";
      case Kind::DocumentNotFound: return "documento non trovato nella wiki";
      case Kind::ImportRunning:
        return "\xC3\x88 in corso un'importazione in questa wiki: attendi che finisca o interrompila, poi riprova";
      case Kind::AnswerStopped: return "Risposta interrotta.";
    }
    return detail_;
  }

 private:
  DataError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

template <typename T>
using DataResult = std::expected<T, DataError>;

inline DataError DataError::database_or_disk(const SqliteError& e) {
  return (e.code & 0xff) == SQLITE_FULL ? disk_full(e.message) : database(e);
}

inline DataError DataError::io_or_disk(const std::error_code& e) {
  const bool errno_value = e.category() == std::generic_category() || e.category() == std::system_category();
  return errno_value && (e.value() == ENOSPC || e.value() == EDQUOT) ? disk_full(e.message()) : io(e);
}

// Converts a SQLite result into a DataResult: `TRY_SQL(x)` patterns stay short.
template <typename T>
DataResult<T> from_sql(SqlResult<T>&& r) {
  if (!r) return std::unexpected(DataError::database(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

}  // namespace corvia::database
