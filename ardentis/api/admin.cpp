/*
 * Turns administration requests into calls on the agent's store and answers with plain text, JSON
 * or a status code. Routes that take a database name get it from dbName, which either returns a
 * checked name or has already answered, so the handler then just returns. The two group-restricted
 * routes go through adminChecks, which judges the claims that the token guard left on the Context.
 * No state is kept here: what a request changes lives in the Agent. The steps of apiReinitKV build
 * on each other and must keep their order.
 */
#include "ardentis/api/admin.h"

#include <chrono>
#include <filesystem>

#include "ardentis/agent.h"
#include "ardentis/crypto/secret.h"
#include "ardentis/log/logger.h"
#include "ardentis/log/time_track.h"
#include "ardentis/store/backup.h"
#include "ardentis/store/layout.h"
#include "ardentis/store/store.h"
#include "common/json_read.h"
#include "common/json_writer.h"
#include "common/text.h"

namespace ardentis::api {

namespace {

namespace layout = store::layout;

// Gives the text as one JSON string literal, which is a complete JSON body by itself and also
// serves to quote names inside plain messages.
std::string jsonText(std::string_view s) {
  std::string out;
  common::appendJsonString(out, s);
  return out;
}

std::string jsonArray(const std::vector<std::string>& items) {
  common::JsonWriter w;
  w.beginArray();
  for (const auto& i : items) w.value(i);
  w.endArray();
  return w.take();
}

// Tells dbName whether the request may bring a new database file into being. With `no` the limit
// on new files is not consulted, which suits deletion and the early name check of the key-list
// routes.
enum class Creates { no, yes };

// The path parameter "dbname", or nullopt after answering: 400 when the name could leave dbs/,
// 507 when the route would create a new database file and dbs/ holds as many as requests may
// fill it with.
std::optional<std::string> dbName(Agent& agent, Context& ctx, std::string_view handler,
                                  Creates creates = Creates::yes) {
  std::string name(ctx.param("dbname"));
  // JSON quoting turns a line break or a quote in the name into an escape, so the log entry and
  // the reply stay on one line.
  std::string shown = jsonText(name);
  if (!store::checkDatabaseName(name)) {
    agent.logger.error("{} - refused database name {}", handler, shown);
    ctx.text(400, "Invalid database name: " + shown);
    return std::nullopt;
  }
  if (creates == Creates::yes) {
    // A value here is the reason for a refusal; an empty result lets the name through.
    if (auto refused = agent.store.refuseNewDatabase(name)) {
      agent.logger.error("{} - refused database name {}: {}", handler, shown, *refused);
      ctx.text(507, std::string(handler) + " - Could not create DB: " + *refused);
      return std::nullopt;
    }
  }
  return name;
}

// Success is spelled "<nil>" so that a log line listing several results shows which of them
// failed.
std::string errText(const store::Status& st) { return st ? "<nil>" : st.error().message; }

// Who is calling, according to the token's claims. The defaults are the refusing ones, no group
// and expired, so a claim that is absent or of the wrong type makes adminChecks fail.
struct Caller {
  std::string name;
  std::string group;
  bool expired = true;  // exp missing or not later than now (whole seconds)
};

// Fills a Caller from the claims on the context. Claims that are no JSON object leave the defaults
// in place apart from the name, which comes from ctx.userName().
Caller caller(Agent& agent, const Context& ctx) {
  Caller c{ctx.userName(), "", true};
  const auto& claims = ctx.claims();
  if (!claims.is_object()) return c;
  if (auto it = claims.find("group"); it != claims.end() && it->is_string())
    c.group = it->get<std::string>();
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(agent.clock.now().time_since_epoch())
          .count();
  // The fraction is cut off before comparing: an exp of 1000.9 becomes 1000 and counts as expired
  // from second 1000 on, while second 999 still passes.
  if (auto it = claims.find("exp"); it != claims.end() && it->is_number())
    c.expired = static_cast<int64_t>(it->get<double>()) <= now;
  return c;
}

// The same code goes to the HTTP status and to codeMessage, so the status and the body cannot
// disagree.
void reply(Context& ctx, int code, std::string_view message) {
  ctx.text(static_cast<unsigned>(code), codeMessage(code, message));
}

// The group and expiry checks of the two admin-only routes, in their order. False after answering.
bool adminChecks(Agent& agent, Context& ctx, std::string_view handler) {
  Caller c = caller(agent, ctx);
  // The group comes first: an expired token of another group gets the 401 and not the expiry
  // reply.
  if (c.group != "admin") {
    agent.logger.error("{} - [{}][{}] You don't have the rights to perform this action", handler,
                       c.name, c.group);
    reply(ctx, 401, "You don't have the rights to perform this action");
    return false;
  }
  // Expiry is answered with status 200, so a client has to read the message to tell it from a
  // completed action.
  if (c.expired) {
    agent.logger.debug("{} - Token expired!", handler);
    reply(ctx, 200, "token expired");
    return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> keyList(const Context& ctx) {
  std::vector<std::string> keys;
  // Not a JSON array of texts: the query parameter decides.
  if (auto j = common::parseJson(ctx.body()); j && j->is_array()) {
    // One element that is not text rejects the whole array: ["a", 1] falls through to the query
    // value and does not yield just "a".
    bool allText = true;
    for (const auto& e : *j) allText = allText && e.is_string();
    if (allText) {
      for (const auto& e : *j) keys.push_back(e.get<std::string>());
      // An empty array also returns here, with no keys, and the query value is not looked at.
      return keys;
    }
  }
  // Blanks stay part of a key: "a, b" gives "a" and " b".
  if (auto q = ctx.query("keys"); q && !q->empty()) keys = common::split(*q, ',');
  return keys;
}

void handleCreateDB(Agent& agent, Context& ctx) {
  TimeTrack tt(agent.logger, "==> handleCreateDB");
  auto name = dbName(agent, ctx, "handleCreateDB");
  if (!name) return;
  // Opening is what creates the database; the handle itself is not used. The detailed error goes
  // to the log and the client gets a fixed text.
  if (auto db = agent.store.getDB(*name); !db) {
    agent.logger.error("handleCreateDB - Could not create DB with error: {}", db.error().message);
    return ctx.text(500, "handleCreateDB - Could not create DB");
  }
  ctx.json(200, jsonText("Created EXEC db done"));
}

void handleDeleteDB(Agent& agent, Context& ctx) {
  TimeTrack tt(agent.logger, "==> handleDeleteDB");
  // Removing a file needs no free place under dbs/, so deletion still works when the limit on new
  // databases is reached.
  auto name = dbName(agent, ctx, "handleDeleteDB", Creates::no);
  if (!name) return;
  if (auto st = store::deleteDatabase(agent.store, *name); !st) {
    agent.logger.error("handleDeleteDB - Could not delete DB with error: {}", st.error().message);
    return ctx.text(500, "handleDeleteDB - Could not delete DB");
  }
  ctx.text(200, "Deleted database");
}

void handleBackupDB(Agent& agent, Context& ctx) {
  TimeTrack tt(agent.logger, "==> handleBackupDB");
  // Every database is tried even after one has failed. The results keep the order of
  // layout::kDatabases, and the log line below reads entries 0 to 3, so that table must have at
  // least four entries.
  std::vector<store::Status> results;
  for (const auto& db : layout::kDatabases)
    results.push_back(store::backupDatabase(agent.store, std::string(db.name)));
  for (const auto& r : results) {
    if (r) continue;
    agent.logger.error("handleBackupDB - Could not backup DB with errors: {} / {} / {} / {}",
                       errText(results[0]), errText(results[1]), errText(results[2]),
                       errText(results[3]));
    return ctx.text(500, "handleBackupDB - Could not backup DB");
  }
  ctx.json(200, jsonText("Backup database done"));
}

void handleReInitDB(Agent& agent, Context& ctx) {
  TimeTrack tt(agent.logger, "==> handleReInitDB");
  agent.logger.info("handleReInitDB - start reinit KV stores");
  // The whole work is left to this call; no encryption key and no default users are made here, as
  // apiReinitKV does.
  layout::reinitEvaluationHistory(agent.store);
  ctx.json(200, jsonText("Reinitialized database done"));
}

void handleGetDBStats(Agent& agent, Context& ctx) {
  TimeTrack tt(agent.logger, "==> handleGetDBStats");
  // Read routes keep the default Creates::yes too, because reading opens the database by name and
  // an unknown name would become a new file.
  auto name = dbName(agent, ctx, "handleGetDBStats");
  if (!name) return;
  auto buckets = agent.store.getBucketNames(*name);
  if (!buckets) return ctx.text(500, buckets.error().message);
  // Bucket names come in byte order, which is the order of a JSON object's sorted keys.
  common::JsonWriter w;
  w.beginObject();
  for (const auto& b : *buckets) {
    // One store call per bucket, so the counts are separate readings and not one snapshot. The
    // body is sent only after the last count succeeded: an error at any bucket gives 500 and no
    // partial object.
    auto n = agent.store.getNumberKeysInBucket(*name, b);
    if (!n) return ctx.text(500, n.error().message);
    w.key(b).value(*n);
  }
  w.endObject();
  ctx.json(200, w.take());
}

void handleGetBuckets(Agent& agent, Context& ctx) {
  TimeTrack tt(agent.logger, "==> handleGetBuckets");
  auto name = dbName(agent, ctx, "handleGetBuckets");
  if (!name) return;
  auto buckets = agent.store.getBucketNames(*name);
  if (!buckets) return ctx.text(500, buckets.error().message);
  ctx.json(200, jsonArray(*buckets));
}

void handleCreateBucket(Agent& agent, Context& ctx) {
  TimeTrack tt(agent.logger, "==> handleCreateBucket");
  auto name = dbName(agent, ctx, "handleCreateBucket");
  if (!name) return;
  if (auto st = agent.store.createBucket(*name, std::string(ctx.param("bucket"))); !st) {
    agent.logger.error("handleCreateBucket - Could not delete DB with errors: {}",
                       st.error().message);
    // The store's own message goes to the client here, where handleCreateDB sends a fixed text.
    return ctx.text(500, st.error().message);
  }
  ctx.json(200, jsonText("Created Bucket"));
}

void handleDeleteBucket(Agent& agent, Context& ctx) {
  TimeTrack tt(agent.logger, "==> handleDeleteBucket");
  auto name = dbName(agent, ctx, "handleDeleteBucket");
  if (!name) return;
  if (auto st = agent.store.deleteBucket(*name, std::string(ctx.param("bucket"))); !st) {
    agent.logger.error("handleDeleteBucket - Could not delete bucket with error: {}",
                       st.error().message);
    return ctx.text(500, st.error().message);
  }
  ctx.text(200, "Deleted bucket");
}

// Sends the text from getAllValues as it is. handleGetAll fetches the same text but wraps it into
// a single JSON string, so its clients have to unwrap it before reading the content.
void handleGetAllJSON(Agent& agent, Context& ctx) {
  TimeTrack tt(agent.logger, "==> handleGetAllJSON");
  auto name = dbName(agent, ctx, "handleGetAllJSON");
  if (!name) return;
  auto all = agent.store.getAllValues(*name, std::string(ctx.param("bucket")));
  if (!all) return ctx.text(500, all.error().message);
  ctx.text(200, std::move(*all));
}

void handleGetAll(Agent& agent, Context& ctx) {
  TimeTrack tt(agent.logger, "==> handleGetAll");
  auto name = dbName(agent, ctx, "handleGetAll");
  if (!name) return;
  auto all = agent.store.getAllValues(*name, std::string(ctx.param("bucket")));
  if (!all) return ctx.text(500, all.error().message);
  ctx.json(200, jsonText(*all));
}

void handleGet(Agent& agent, Context& ctx) {
  // Only keys from the query show up in this line; a key list sent in the body leaves the brackets
  // empty.
  TimeTrack tt(agent.logger, "==> handleGet - [" + ctx.query("keys").value_or("") + "]");
  // The name is checked first, but a database is made only for a request that can be served.
  auto name = dbName(agent, ctx, "handleGet", Creates::no);
  if (!name) return;
  auto keys = keyList(ctx);
  if (keys.empty()) return ctx.text(400, "Must provide keys");
  // The second call adds the limit on new files, which the first one skipped. A request without
  // keys has been answered with 400 by now and never reaches it. The returned name is the same as
  // before, so only its presence matters.
  if (!dbName(agent, ctx, "handleGet")) return;
  auto values = agent.store.getFromDatabase(*name, std::string(ctx.param("bucket")), keys);
  if (!values) return ctx.text(500, values.error().message);
  common::JsonWriter w;
  w.beginObject();
  // A key asked for twice appears once in the reply, since the map holds each key a single time.
  for (const auto& [k, v] : *values) w.key(k).value(v);  // std::map: sorted keys
  w.endObject();
  ctx.json(200, w.take());
}

void handleDeleteKeys(Agent& agent, Context& ctx) {
  TimeTrack tt(agent.logger, "==> handleDeleteKeys - [" + ctx.query("keys").value_or("") + "]");
  // The name is checked first, but a database is made only for a request that can be served.
  auto name = dbName(agent, ctx, "handleDeleteKeys", Creates::no);
  if (!name) return;
  auto keys = keyList(ctx);
  if (keys.empty()) return ctx.text(400, "Must provide keys");
  // As in handleGet, this applies the limit on new files once the key list is known to be usable;
  // dbName has already answered when it refuses.
  if (!dbName(agent, ctx, "handleDeleteKeys")) return;
  if (auto st = agent.store.deleteKeys(*name, std::string(ctx.param("bucket")), keys); !st) {
    agent.logger.error("handleDeleteKeys - Could not delete keys with error: {}",
                       st.error().message);
    return ctx.text(500, st.error().message);
  }
  ctx.text(200, "Deleted keys");
}

void handleGetKeys(Agent& agent, Context& ctx) {
  TimeTrack tt(agent.logger, "==> handleGetKeys");
  auto name = dbName(agent, ctx, "handleGetKeys");
  if (!name) return;
  auto keys = agent.store.getKeysFromDatabase(*name, std::string(ctx.param("bucket")));
  if (!keys) return ctx.text(500, keys.error().message);
  ctx.json(200, jsonArray(*keys));
}

void handleGetNumKeys(Agent& agent, Context& ctx) {
  TimeTrack tt(agent.logger, "==> handleGetNumKeys");
  auto name = dbName(agent, ctx, "handleGetNumKeys");
  if (!name) return;
  auto n = agent.store.getNumberKeysInBucket(*name, std::string(ctx.param("bucket")));
  if (!n) return ctx.text(500, n.error().message);
  // A bare number is a complete JSON document, so no writer is needed.
  ctx.json(200, std::to_string(*n));
}

// Answers with the value quoted as a JSON string: a stored {"a":1} arrives as "{\"a\":1}".
// getObjThisKey reads the same value and sends it unquoted.
void handleGetThisKey(Agent& agent, Context& ctx) {
  std::string key(ctx.param("key"));
  TimeTrack tt(agent.logger, "==> handleGetThisKey - [" + key + "]");
  auto name = dbName(agent, ctx, "handleGetThisKey");
  if (!name) return;
  auto value = agent.store.getThisKey(*name, std::string(ctx.param("bucket")), key);
  if (!value) return ctx.text(500, value.error().message);
  ctx.json(200, jsonText(*value));
}

// For values that are themselves JSON or other finished text: the stored bytes become the body
// without quoting or a check of their form.
void getObjThisKey(Agent& agent, Context& ctx) {
  std::string key(ctx.param("key"));
  TimeTrack tt(agent.logger, "==> getObjThisKey - [" + key + "]");
  auto name = dbName(agent, ctx, "getObjThisKey");
  if (!name) return;
  auto value = agent.store.getThisKey(*name, std::string(ctx.param("bucket")), key);
  if (!value) return ctx.text(500, value.error().message);
  ctx.text(200, std::move(*value));
}

// Looks for the key in the database as a whole, since the route passes no bucket. The reply is an
// array of two texts, first the bucket and then the answer, which clients tell apart by position.
void hasKey(Agent& agent, Context& ctx) {
  TimeTrack tt(agent.logger, "==> hasKey");
  auto name = dbName(agent, ctx, "hasKey");
  if (!name) return;
  auto r = agent.store.dbHasKey(*name, std::string(ctx.param("key")));
  if (!r) return ctx.text(500, "hasKey failed");
  ctx.json(200, jsonArray({r->bucket, r->doesHaveKey}));
}

// The same two-element reply as hasKey, but the search is given a bucket as well as the key.
void otherHasKey(Agent& agent, Context& ctx) {
  TimeTrack tt(agent.logger, "==> otherHasKey");
  auto name = dbName(agent, ctx, "otherHasKey");
  if (!name) return;
  auto r = agent.store.dbOtherHasKey(*name, std::string(ctx.param("bucket")),
                                     std::string(ctx.param("key")));
  if (!r) return ctx.text(500, "otherHasKey failed");
  ctx.json(200, jsonArray({r->bucket, r->doesHaveKey}));
}

void apiBackupKV(Agent& agent, Context& ctx) {
  TimeTrack tt(agent.logger, "==> apiBackupKV");
  if (!adminChecks(agent, ctx, "apiBackupKV")) return;
  // Both backups run before either result is looked at, so a failure of the first does not skip
  // the second and the log shows the outcome of both.
  auto discovery = store::backupDatabase(agent.store, std::string(layout::kDiscoveryDB));
  auto metrics = store::backupDatabase(agent.store, std::string(layout::kMetricsDB));
  if (!discovery || !metrics) {
    agent.logger.error("apiBackupKV - Could not backup DB with errors: {} / {}", errText(discovery),
                       errText(metrics));
    return reply(ctx, 500, "Could not backup KV store");
  }
  reply(ctx, 200, "KV store was successfully backup");
}

// Deletes, re-creates and refills the two databases step by step. Nothing is rolled back: a
// failure answers 500 and leaves the stores as far as the steps got, and a repeated request starts
// again at the deletion.
void apiReinitKV(Agent& agent, Context& ctx) {
  TimeTrack tt(agent.logger, "==> apiReinitKV");
  Logger& log = agent.logger;
  if (!adminChecks(agent, ctx, "apiReinitKV")) return;
  store::Store& st = agent.store;
  const std::string discoveryDB(layout::kDiscoveryDB), metricsDB(layout::kMetricsDB);

  auto delDiscovery = store::deleteDatabase(st, discoveryDB);
  auto delMetrics = store::deleteDatabase(st, metricsDB);
  if (!delDiscovery || !delMetrics) {
    log.error("apiReinitKV - Could not delete KV store with errors: {} / {}", errText(delDiscovery),
              errText(delMetrics));
    return reply(ctx, 500, "Could not delete KV store");
  }

  // The collector's files go with the store they were read into; a failure leaves them behind.
  std::error_code ec;
  // With ec passed in, a file error is reported there and not thrown, so the rebuild goes on. A
  // folder that does not exist is no error.
  std::filesystem::remove_all(std::filesystem::path(agent.installDir) / "data", ec);

  auto openDiscovery = st.getDB(discoveryDB);
  auto openMetrics = st.getDB(metricsDB);
  if (!openDiscovery || !openMetrics) {
    log.error("apiReinitKV - Could not create DB with errors: {} / {}",
              openDiscovery ? "<nil>" : openDiscovery.error().message,
              openMetrics ? "<nil>" : openMetrics.error().message);
    return reply(ctx, 500, "Could not create KV store");
  }
  // Opening has proved possible, so this function gives up its own handles; the steps below reach
  // the databases by name through st.
  openDiscovery->reset();
  openMetrics->reset();

  // The two calls after this take entries 0 and 1 of kDatabases to be the databases just
  // re-created, so the order of that table matters here.
  log.info("apiReinitKV - start reinit KV stores");
  (void)layout::createBuckets(st, layout::kDatabases[0]);
  (void)layout::createBuckets(st, layout::kDatabases[1]);

  // The stored key lives in the discovery database's setting bucket and went with it, so a new one
  // has to be made.
  auto key = crypto::generateKeyHex();
  if (!key) {
    log.error("apiReinitKV - Failed with err: {}", key.error());
    return reply(ctx, 500, "Could not create key setting");
  }
  // Secrets written from now on must be readable after a restart: the key goes into use only
  // once it is stored.
  if (auto put = st.createKey(discoveryDB, std::string(layout::kSettingBucket),
                              std::string(layout::kEncryptionKeyKey), *key);
      !put) {
    log.error("apiReinitKV - Failed: could not create key for encryption with err: {}",
              put.error().message);
    return reply(ctx, 500, "Could not create key setting");
  }
  // On both error returns above, the key in memory stays as it was.
  agent.keyEncryption.set(*key);

  // Calling an empty std::function would throw, so a missing creator counts as a failure like any
  // other.
  auto create = [&](const std::string& user) -> bool {
    if (!agent.createDefaultUser) return false;
    return agent.createDefaultUser(user).has_value();
  };
  if (!create("admin")) {
    log.error("apiReinitKV - Could not create default admin user");
    return reply(ctx, 500, "Could not create default admin user");
  }
  if (!create("adminXMV")) {
    log.error("apiReinitKV - could not create default adminXMV user");
    return reply(ctx, 500, "Could not create default adminXMV user");
  }
  reply(ctx, 200, "KV store reinitialized successfully");
}

}  // namespace ardentis::api
