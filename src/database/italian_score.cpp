#include "database/italian_score.hpp"

#include <cmath>
#include <vector>

namespace corvia::database {
namespace {

// What corvia_rank keeps for one query: each phrase's idf and the index's average row.
struct QueryData {
  std::vector<double> idf;
  double average = 0;
};

int count_row(const Fts5ExtensionApi*, Fts5Context*, void* user_data) {
  ++*static_cast<sqlite3_int64*>(user_data);
  return SQLITE_OK;
}

// As fts5_aux.c's fts5Bm25GetData: rows and tokens of the whole index, and per phrase
// log((rows - hits + 0.5) / (hits + 0.5)), at least 1e-6.
int query_data(const Fts5ExtensionApi* api, Fts5Context* fts, QueryData*& out) {
  out = static_cast<QueryData*>(api->xGetAuxdata(fts, 0));
  if (out) return SQLITE_OK;
  sqlite3_int64 rows = 0;
  sqlite3_int64 tokens = 0;
  int rc = api->xRowCount(fts, &rows);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
  if (rc != SQLITE_OK) return rc;
  auto* data = new QueryData;
  data->average = static_cast<double>(tokens) / static_cast<double>(rows);
  const int phrases = api->xPhraseCount(fts);
  data->idf.resize(static_cast<std::size_t>(phrases));
  for (int i = 0; i < phrases && rc == SQLITE_OK; ++i) {
    sqlite3_int64 hits = 0;
    rc = api->xQueryPhrase(fts, i, &hits, count_row);
    double idf = std::log((rows - hits + 0.5) / (hits + 0.5));
    if (idf <= 0.0) idf = 1e-6;
    data->idf[static_cast<std::size_t>(i)] = idf;
  }
  if (rc == SQLITE_OK) rc = api->xSetAuxdata(fts, data, [](void* p) { delete static_cast<QueryData*>(p); });
  else delete data;
  if (rc == SQLITE_OK) out = data;
  return rc;
}

void rank(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* context, int count, sqlite3_value** values) {
  QueryData* data = nullptr;
  int rc = query_data(api, fts, data);
  std::vector<std::int32_t> counts(data ? data->idf.size() : 0, 0);
  int instances = 0;
  if (rc == SQLITE_OK) rc = api->xInstCount(fts, &instances);
  for (int i = 0; rc == SQLITE_OK && i < instances; ++i) {
    int phrase = 0, column = 0, offset = 0;
    rc = api->xInst(fts, i, &phrase, &column, &offset);
    if (rc != SQLITE_OK) break;
    // A column without a weight of its own weighs 1, as in bm25().
    const std::int32_t weight = column < count ? sqlite3_value_int(values[column]) : 1;
    counts[static_cast<std::size_t>(phrase)] += weight;
  }
  int tokens = 0;
  if (rc == SQLITE_OK) rc = api->xColumnSize(fts, -1, &tokens);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(context, rc);
    return;
  }
  sqlite3_result_double(context, -1.0 * coordinated_bm25(data->idf, counts, static_cast<double>(tokens), data->average));
}

fts5_api* fts5_api_of(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &statement, nullptr) != SQLITE_OK) {
    sqlite3_finalize(statement);
    return nullptr;
  }
  sqlite3_bind_pointer(statement, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  sqlite3_step(statement);
  sqlite3_finalize(statement);
  return api;
}

}  // namespace

// Written as FTS5 writes bm25, with no contraction of a multiply and an add into one
// rounding, so that every double is the same as the shortcut's.
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("fp-contract=off")))
#endif
double coordinated_bm25(std::span<const double> idf, std::span<const std::int32_t> counts, double row_tokens,
                        double average_tokens) {
  const double k1 = kItalianK1;
  const double b = kItalianB;
  const double D = row_tokens;
  double score = 0.0;
  std::size_t held = 0;
  for (std::size_t i = 0; i < idf.size() && i < counts.size(); ++i) {
    if (counts[i] == 0) continue;
    ++held;
    const double f = static_cast<double>(counts[i]);
    score += idf[i] * ((f * (k1 + 1.0)) / (f + k1 * (1 - b + b * D / average_tokens)));
  }
  if (idf.empty()) return 0.0;
  return score * static_cast<double>(held) / static_cast<double>(idf.size());
}

int register_rank_function(sqlite3* db) {
  fts5_api* api = fts5_api_of(db);
  if (!api) return SQLITE_ERROR;
  return api->xCreateFunction(api, kRankFunction.data(), nullptr, rank, nullptr);
}

}  // namespace corvia::database
