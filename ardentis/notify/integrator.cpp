// Integrator forwarding: the post of one evaluated metric to every registered integrator, the
// stored endpoint list, and the routes through which the webserver manages that list.
#include <unistd.h>

#include <array>
#include <mutex>
#include <nlohmann/json.hpp>

#include "ardentis/agent.h"
#include "ardentis/crypto/secret.h"
#include "ardentis/log/logger.h"
#include "ardentis/notify/notify.h"
#include "ardentis/registration/registration.h"
#include "ardentis/settings/settings.h"
#include "ardentis/store/store.h"
#include "common/json_read.h"
#include "common/json_writer.h"
#include "common/text.h"

namespace ardentis::notify {

namespace {

constexpr std::chrono::seconds kPostTimeout{15};
constexpr std::chrono::seconds kCheckTimeout{10};
// Counts the tries after the first, so a post or a check is tried up to three times.
constexpr int kIntegratorRetries = 2;
constexpr std::chrono::milliseconds kIntegratorRetryWait{100};

// The flags travel in the post as the texts "true" and "false", not as JSON booleans.
std::string boolText(bool b) { return b ? "true" : "false"; }

// Returns the text quoted and escaped, ready to be pasted in as a JSON value.
std::string jsonString(std::string_view text) {
  common::JsonWriter w;
  w.value(text);
  return w.take();
}

// Whole numbers are printed from their own type, so large 64-bit values lose no digits by way of a
// double. A double is written with two decimals.
std::string valueText(const std::variant<double, uint64_t, int64_t>& v) {
  if (const auto* u = std::get_if<uint64_t>(&v)) return std::to_string(*u);
  if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  return common::jsonFixed(std::get<double>(v), 2);  // written into the post as a JSON number
}

// Used for log lines and the post, as in "pelorin web1 cpu total" for the name web1, metric cpu
// and item total.
std::string displayNameOf(const evaluation::IntegratorPost& p, const settings::Settings& s) {
  return "pelorin " + s.thisName + " " + p.metric + " " + p.item;
}

// Has no "pelorin" in front; integratorBody adds it where the $name placeholder needs it.
std::string shortNameOf(const evaluation::IntegratorPost& p, const settings::Settings& s) {
  return s.thisName + "-" + p.metric + "-" + p.item;
}

// One request item of /createJWT, /updateJWT and /checkConnectIntegrators.
struct TokenItem {
  std::string endPointName;
  std::string endPoint;
  std::string jwt;
};

// Decodes one item; nullopt when it is not a JSON object whose three members, when present, are
// texts (absent members stay empty).
std::optional<TokenItem> decodeTokenItem(std::string_view text) {
  auto parsed = common::parseJson(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& j = *parsed;
  TokenItem item;
  // Pairs each member name with the field it fills, so the three share one set of rules below.
  const std::array<std::pair<const char*, std::string*>, 3> members{
      {{"endPointName", &item.endPointName}, {"endPoint", &item.endPoint}, {"jwt", &item.jwt}}};
  for (const auto& [name, into] : members) {
    auto it = j.find(name);
    // An explicit null counts as absent. Another type that is not text, as in {"jwt":5}, rejects
    // the whole item.
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *into = it->get<std::string>();
  }
  return item;
}

// The items of a request body: split at ";", blank items (a trailing ";") left out.
std::vector<std::string_view> bodyItems(std::string_view body) {
  // The returned views point into body, which must outlive them. For "{..};{..};" the third piece
  // is empty and is dropped; the others are kept untrimmed.
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= body.size()) {
    size_t end = body.find(';', start);
    if (end == std::string_view::npos) end = body.size();
    std::string_view item = body.substr(start, end - start);
    if (!registration::trimSpace(item).empty()) out.push_back(item);
    start = end + 1;
  }
  return out;
}

// Only endPoint is escaped. The scheme goes in front unchanged and must bring its own separator;
// the path must begin with its slash.
std::string integratorURL(std::string_view scheme, std::string_view endPoint,
                          std::string_view path) {
  return std::string(scheme) + registration::pathEscape(endPoint) + std::string(path);
}

// The connection settings of the shared client now (a reload swaps the client; deliveries keep
// what they started with).
std::shared_ptr<const delivery::ClientOptions> sharedClient(const Agent& agent) {
  std::shared_ptr<const registration::Client> client = agent.outbound.client.get();
  if (client == nullptr) return nullptr;
  // This pointer refers to the options but shares ownership of the whole client, so the options
  // stay valid after a reload has swapped the client.
  return std::shared_ptr<const delivery::ClientOptions>(client, &client->options());
}

}  // namespace

// Handles the items one by one, and a failed one does not stop the rest. Returns the labels of the
// failures, each followed by a comma: if "b" cannot be stored and the third item is malformed, the
// result is "b,item 3,". An empty result means that all were stored. done and failure are the verb
// forms for the log lines on success and on failure.
std::string storeEndPointTokens(Agent& agent, std::string_view body, std::string_view who,
                                std::string_view done, std::string_view failure) {
  std::string failed;
  const std::string key = agent.keyEncryption.get();
  auto items = bodyItems(body);
  for (size_t i = 0; i < items.size(); ++i) {
    auto item = decodeTokenItem(items[i]);
    std::string label;
    std::string error;
    if (!item || item->endPointName.empty()) {
      // Nothing can be stored for it; it is named by its position (its text may hold a token).
      label = "item " + std::to_string(i + 1);
      error = item ? "endPointName is empty" : "item is not a valid JSON object";
    } else {
      label = item->endPointName;
      // The whole record is encrypted, with the name and address in it; the entry's own key is the
      // plain endPointName. buildIntegratorEPList reads the same "discovery" and "jwt" back with
      // the same kind of key.
      auto enc =
          crypto::encrypt(endPointRecord(item->endPointName, item->endPoint, item->jwt), key);
      if (!enc) {
        error = enc.error();
      } else if (auto st = agent.store.createKey("discovery", "jwt", item->endPointName, *enc);
                 !st) {
        error = st.error().message;
      }
    }
    if (error.empty()) {
      agent.logger.debug("{} - Successfully {} JWT token for endPoint {}", who, done, label);
    } else {
      agent.logger.error("{} - Could not {} JWT token for endPoint {}", who, failure, label);
      agent.logger.error("{} - endPoint {}: {}", who, label, error);
      failed += label + ",";
    }
  }
  return failed;
}

// Builds a post from loosely typed arguments, whose order is fixed: epoch, monTTL, status, since,
// status change, value, msg, tags. Entries after the eighth are ignored. The first entry of a
// wrong type ends the conversion with an error that names it, and no partly filled post gets out.
std::expected<evaluation::IntegratorPost, std::string> integratorPostFromArgs(
    std::string thresholdCritical, std::string thresholdMajor, std::string thresholdMinor,
    std::string item, bool alerting, std::string metric, const std::vector<IntegratorArg>& v) {
  // Must stay ahead of the reads below, which index v without a check of their own.
  if (v.size() < 8) return std::unexpected("insufficient parameters passed to dataSent2Integrator");
  evaluation::IntegratorPost p;
  p.thresholdCritical = std::move(thresholdCritical);
  p.thresholdMajor = std::move(thresholdMajor);
  p.thresholdMinor = std::move(thresholdMinor);
  p.item = std::move(item);
  p.alerting = alerting;
  p.metric = std::move(metric);
  auto text = [&](size_t i, std::string& into,
                  std::string_view name) -> std::expected<void, std::string> {
    const auto* s = std::get_if<std::string>(&v[i]);
    if (s == nullptr)
      return std::unexpected(fmt::format("invalid type for parameter '{}', expected string", name));
    into = *s;
    return {};
  };
  // Takes exactly int64_t; a double or uint64_t is refused, not converted.
  auto int64 = [&](size_t i, int64_t& into,
                   std::string_view name) -> std::expected<void, std::string> {
    const auto* n = std::get_if<int64_t>(&v[i]);
    if (n == nullptr)
      return std::unexpected(fmt::format("invalid type for parameter '{}', expected int64", name));
    into = *n;
    return {};
  };
  if (auto r = int64(0, p.epoch, "epoch"); !r) return std::unexpected(r.error());
  if (auto r = text(1, p.monTTL, "monTTL"); !r) return std::unexpected(r.error());
  if (auto r = text(2, p.status, "status"); !r) return std::unexpected(r.error());
  if (auto r = int64(3, p.since, "since"); !r) return std::unexpected(r.error());
  if (auto r = text(4, p.resultStatusChange, "result status change"); !r)
    return std::unexpected(r.error());
  // The value keeps the type it came with, which later decides in valueText whether it is written
  // as a whole number or with decimals.
  if (const auto* d = std::get_if<double>(&v[5])) {
    p.value = *d;
  } else if (const auto* u = std::get_if<uint64_t>(&v[5])) {
    p.value = *u;
  } else if (const auto* i = std::get_if<int64_t>(&v[5])) {
    p.value = *i;
  } else {
    return std::unexpected(
        "invalid type for parameter 'value', expected int64, float64, or uint64");
  }
  if (auto r = text(6, p.msg, "msg"); !r) return std::unexpected(r.error());
  if (auto r = text(7, p.tags, "tags"); !r) return std::unexpected(r.error());
  return p;
}

// The position in kNames is the number sent, so the order of the names must not change: "OK" is 0,
// "CRITICAL" is 3. The match is case-sensitive, and a text that is not in the list also gives 0.
int integratorStatusInt(std::string_view status) {
  static constexpr std::array<std::string_view, 8> kNames{
      "OK", "MINOR", "MAJOR", "CRITICAL", "ERROR", "EXCEPTION", "TIMEOUT", "CONFIG"};
  for (size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == status) return static_cast<int>(i);
  return 0;
}

// Works from its arguments alone, so one body can serve all endpoints of a metric. Several values
// are written twice, under a plain name and under a {#...} name; a change to one has to be made to
// the other as well.
std::string integratorBody(const evaluation::IntegratorPost& p, const settings::Settings& s,
                           std::string_view localHostname) {
  const std::string displayName = displayNameOf(p, s);
  const std::string shortName = shortNameOf(p, s);
  const std::string value = valueText(p.value);
  std::string script;
  // The script text is filled in only if there is one and at least one of its two switches is on.
  // Otherwise scriptAction is sent as an empty text, and the member itself stays in the post.
  if (!s.thisScriptAction.empty() && (s.thisScriptOnF || s.thisScriptOnSC)) {
    script = evaluation::replacePlaceholders(s.thisScriptAction,
                                             {{"$displayName", displayName},
                                              {"$name", "pelorin " + shortName},
                                              {"$location", s.location},
                                              {"$status", p.status},
                                              {"$hostname", std::string(localHostname)},
                                              {"$procName", p.item},
                                              {"$metric", p.metric},
                                              {"$tags", p.tags},
                                              {"$value", value},
                                              {"$thresholdCritical", p.thresholdCritical},
                                              {"$thresholdMajor", p.thresholdMajor},
                                              {"$thresholdMinor", p.thresholdMinor}});
  }
  common::JsonWriter w;
  w.beginObject();
  w.key("{#DISPLAYNAME}").value(displayName);
  w.key("{#NAME}").value(shortName);
  w.key("name").value(shortName);
  w.key("shortname").value(shortName);
  w.key("metric").value(p.metric);
  w.key("hostname").value(localHostname);
  w.key("timestampEpoch").value(p.epoch);
  w.key("{#LOCATION}").value(s.location);
  w.key("location").value(s.location);
  w.key("{#PROBE}").value(localHostname);
  w.key("probe").value(localHostname);
  w.key("ttl").value(p.monTTL);
  w.key("{#STATUS}").value(p.status);
  w.key("status").value(p.status);
  // Sent as text, so CRITICAL appears as "3" in quotes, unlike value below.
  w.key("statusInt").value(std::to_string(integratorStatusInt(p.status)));
  w.key("{#MONTYPE}").value("discovery");
  // Written raw because valueText has already produced a JSON number; value() would put it in
  // quotes.
  w.key("value").raw(value);
  w.key("tags").value(p.tags);
  w.key("{#MSG}").value(p.msg);
  w.key("msg").value(p.msg);
  w.key("emailR").value(s.thisEmailR);
  w.key("slackChan").value(s.thisSlackChan);
  w.key("slackTok").value(s.thisSlackTok);
  w.key("teamsWH").value(s.thisTeamsWH);
  w.key("pdAPI").value(s.thisPdAPI);
  w.key("scriptAction").value(script);
  w.key("scriptActionT").value(s.thisScriptActionT);
  w.key("alerting").value(boolText(p.alerting));
  w.key("emailOnSC").value(boolText(s.thisEmailOnSC));
  w.key("slackOnSC").value(boolText(s.thisSlackOnSC));
  w.key("teamsOnSC").value(boolText(s.thisTeamsOnSC));
  w.key("pdOnSC").value(boolText(s.thisPdOnSC));
  w.key("scriptOnSC").value(boolText(s.thisScriptOnSC));
  w.key("since").value(p.since);
  w.key("resSC").value(p.resultStatusChange);
  w.endObject();
  return w.take();
}

// Builds the stored form of an endpoint. What a request calls jwt is called token here, and
// dataSent2Integrator reads these same three names back.
std::string endPointRecord(std::string_view name, std::string_view endPoint,
                           std::string_view token) {
  // The values are JSON-escaped so that a quote in a name or token cannot change the record.
  return "{\"name\":" + jsonString(name) + ", \"endPoint\":" + jsonString(endPoint) +
         ", \"token\":" + jsonString(token) + "}";
}

// Decrypts the stored records and joins their texts into one JSON array, without parsing them. An
// error is reported beside the list, which is "[]" when the database cannot be opened.
EndPointList buildIntegratorEPList(Agent& agent, const std::string& database,
                                   const std::string& bucket) {
  EndPointList out{"[]", std::nullopt};
  auto db = agent.store.getDB(database);
  if (!db) {
    out.error = db.error().message;
    return out;
  }
  const std::string key = agent.keyEncryption.get();
  std::string text = "[";
  auto st = (*db)->view([&](store::Tx& tx) -> store::Status {
    auto b = tx.bucket(bucket);
    // A bucket that does not exist means that no endpoint is stored: the result is "[]" without an
    // error.
    if (!b) return {};
    auto c = b->cursor();
    for (auto e = c.first(); e; e = c.next()) {
      // Has to come before the value is read, since a nested bucket is no record to decrypt.
      if (e->isBucket()) continue;
      text += crypto::decrypt(*e->value, key, agent.logger);
      text += ",";
    }
    return {};
  });
  // Removes the comma after the last record: "[a,b," becomes "[a,b". The size test keeps the
  // opening bracket when there were no records.
  if (text.size() > 1) text.pop_back();
  text += "]";
  out.json = std::move(text);
  // If reading fails midway, the records gathered so far stay in json and the error is set next to
  // them.
  if (!st) out.error = st.error().message;
  return out;
}

// Loads the endpoints, submits one post for each and reports once through done: an early exit goes
// through finish, otherwise the last post to end makes the call. Results come back by callback, so
// the function does not wait for the posts.
void dataSent2Integrator(Agent& agent, const evaluation::IntegratorPost& post,
                         std::function<void(IntegratorResult)> done) {
  // Holds done by reference and is therefore only for the exits before done is moved into the
  // Fanout.
  auto finish = [&done](IntegratorResult r) {
    if (done) done(std::move(r));
  };
  auto s = agent.settings.get();
  const std::string hostname = registration::localHostnameOf(agent.outbound);
  const std::string displayName = displayNameOf(post, *s);

  auto list = buildIntegratorEPList(agent, "discovery", "jwt");
  if (list.json == "[]") return finish({});
  std::vector<EndPoint> endPoints;
  try {
    // A record that is not an object, or whose member is not a text, throws here, while an absent
    // member becomes an empty text. Parsing is finished before the first post is made, so one bad
    // record means that nothing is sent.
    auto j = nlohmann::json::parse(list.json);
    if (!j.is_array()) throw std::invalid_argument("the endpoint list is not a JSON array");
    for (const auto& e : j) {
      EndPoint ep;
      ep.name = e.value("name", "");
      ep.endPoint = e.value("endPoint", "");
      ep.token = e.value("token", "");
      endPoints.push_back(std::move(ep));
    }
  } catch (const std::exception& ex) {
    agent.logger.error("dataSent2Integrator - [{}] Failed to unmarshall JSON integratorEPList: {}",
                       displayName, ex.what());
    return finish(std::unexpected(std::string(ex.what())));
  }
  // Without endpoints no post would end, and done would not be called from below.
  if (endPoints.empty()) return finish({});

  // What the posts of this metric share: the errors, in endpoint order, and how many are left.
  struct Fanout {
    std::mutex mu;
    std::vector<std::string> errors;
    size_t left = 0;
    std::function<void(IntegratorResult)> done;
  };
  auto fan = std::make_shared<Fanout>();
  // One slot for each endpoint, so the joined errors follow the order of the list and not the
  // order in which the posts ended.
  fan->errors.resize(endPoints.size());
  // Set to the full count before the first submit. If it grew with each submit, a post that ended
  // at once would bring it to zero and report too early.
  fan->left = endPoints.size();
  fan->done = std::move(done);
  // Called once for each endpoint, with an empty error for success. With three endpoints left goes
  // 3, 2, 1, 0; the last caller joins the errors that are not empty. If only the second failed,
  // the result is an error with that single text in the brackets.
  auto ended = [fan](size_t i, std::string error) {
    std::function<void(IntegratorResult)> call;
    IntegratorResult result;
    {
      std::lock_guard lock(fan->mu);
      fan->errors[i] = std::move(error);
      if (--fan->left > 0) return;
      std::string joined;
      for (const auto& e : fan->errors) {
        if (e.empty()) continue;
        if (!joined.empty()) joined += " ";
        joined += e;
      }
      if (!joined.empty())
        result = std::unexpected("errors occurred during data integration: [" + joined + "]");
      // Taken out under the lock but called after it is released, so the callback does not run
      // with the mutex held.
      call = std::move(fan->done);
    }
    if (call) call(std::move(result));
  };

  Logger& log = agent.logger;
  auto client = sharedClient(agent);
  delivery::Engine& engine = agent.delivery;
  const std::string body = integratorBody(post, *s, hostname);
  for (size_t i = 0; i < endPoints.size(); ++i) {
    const EndPoint& ep = endPoints[i];
    // Copies the names it needs, because endPoints and post may be gone when an outcome arrives.
    // The logger is held by reference, so the agent has to outlive the deliveries. Logs the
    // details and returns the shorter text for the caller.
    auto failed = [&log, displayName, address = ep.endPoint](const std::string& cause, long status,
                                                             std::string_view answer) {
      log.debug(
          "dataSent2Integrator - [{}] - Failed to send to integrator: {} / statusCode: {} / "
          "resp.String() {}",
          displayName, cause, status, registration::trimSpace(answer));
      return fmt::format("failed to send to integrator {}: {}", address, cause);
    };
    // Each endpoint is still reported as ended, so the count reaches zero and done gets its
    // errors.
    if (client == nullptr) {
      ended(i, failed("outbound client not available", 0, ""));
      continue;
    }
    delivery::Request req;
    req.method = "POST";
    req.url = integratorURL(agent.httpMode, ep.endPoint, "/integrator/data2integratorDisco");
    req.headers.push_back({"Content-Type", "application/json"});
    req.bearerToken = ep.token;
    req.body = body;
    req.timeout = kPostTimeout;
    delivery::Job job;
    job.kind = delivery::Kind::integrator;
    job.destination = "integrator " + ep.endPoint;
    job.client = client;
    job.transfer = std::move(req);
    job.retries = kIntegratorRetries;
    job.retryWait = kIntegratorRetryWait;
    job.done = [&log, displayName, failed, ended, i](delivery::Outcome o) {
      // Only 200 is a success: an answer such as 201 or 204 is recorded as "unexpected status
      // code".
      if (o.status == delivery::Status::answered && o.httpStatus == 200) {
        log.trace("dataSent2Integrator - [{}] - Message sent: {}", displayName, o.body);
        return ended(i, "");
      }
      const std::string cause = o.status == delivery::Status::answered
                                    ? fmt::format("unexpected status code {}", o.httpStatus)
                                    : o.error.text;
      ended(i, failed(cause, o.httpStatus, o.body));
    };
    engine.submit(std::move(job));
  }
}

// The checks of one request: the names in request order and whether each integrator was reached.
// At most kChecksAtOnce run at once; each one that ends starts the next, so a long list costs a
// place in this list, not a connection. An item is decoded again when its turn comes, so what
// waits is its text in the body, not a prepared request.
struct IntegratorChecks::State {
  // Guards the progress of the checks once they run: the counters, reached, starting and done.
  std::mutex mu;
  std::string body;  // `items` point into it
  std::vector<std::string_view> items;
  // names, reached and items share one index, so a result finds its name in any order of arrival.
  std::vector<std::string> names;
  std::vector<uint8_t> reached;
  std::string scheme;
  std::shared_ptr<const delivery::ClientOptions> client;
  delivery::Engine* engine = nullptr;
  size_t next = 0;        // the first item not started
  size_t running = 0;     // checks on the engine
  size_t left = 0;        // checks not ended
  bool starting = false;  // a thread is in start(): a slot freed meanwhile is its to fill
  std::function<void(std::string)> done;

  // Asked by prepare to count and by start to skip, and both must get the same reply for an item.
  // If start skipped one that was counted, left would not reach zero and done would not be called.
  bool needsCheck(const std::optional<TokenItem>& item) const {
    return item.has_value() && client != nullptr;
  }

  // Takes no lock itself; ended calls it with mu held. An item that was not checked still has
  // reached at 0 and is shown as failed.
  std::string answer() const {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
      if (reached[i]) {
        out += "<span uk-icon='icon: check'></span> Success to reach integrator <b>" + names[i] +
               "</b><br>";
      } else {
        out += "<span uk-icon='icon: warning'></span> Failed to reach integrator <b>" + names[i] +
               "</b><br>";
      }
    }
    return out;
  }

  // Fills the free slots with the next items. A check whose outcome comes at once (the engine has
  // stopped) calls back into start() on the same thread; the loop here then goes on for it.
  static void start(const std::shared_ptr<State>& st) {
    // A unique_lock, because the lock is given up around each submit.
    std::unique_lock lock(st->mu);
    if (st->starting) return;
    st->starting = true;
    while (st->running < kChecksAtOnce && st->next < st->items.size()) {
      // Moves on before the item is judged, so a skipped one is not met again.
      const size_t i = st->next++;
      auto item = decodeTokenItem(st->items[i]);
      if (!st->needsCheck(item)) continue;
      // Raised before the submit: an outcome that comes at once lowers it in ended, and from zero
      // it would wrap around.
      ++st->running;
      delivery::Request req;
      req.method = "GET";
      req.url = integratorURL(st->scheme, item->endPoint, "/uptime");
      req.bearerToken = item->jwt;
      req.timeout = kCheckTimeout;
      delivery::Job job;
      job.kind = delivery::Kind::check;
      // Apart from the posts: a check never waits behind a backlog of metrics.
      job.destination = "check " + item->endPoint;
      job.client = st->client;
      job.transfer = std::move(req);
      job.retries = kIntegratorRetries;
      job.retryWait = kIntegratorRetryWait;
      // Holds the state, so it lives until the last check has ended even if the IntegratorChecks
      // object is gone.
      job.done = [st, i](delivery::Outcome o) { ended(st, i, o); };
      // ended takes mu and may run inside submit on this thread; locking a std::mutex twice there
      // would hang.
      lock.unlock();
      st->engine->submit(std::move(job));
      lock.lock();
    }
    // Cleared under the same hold of the lock as the last loop test. A slot freed by another
    // thread is thus either seen by that test or filled by that thread's own call to start.
    st->starting = false;
  }

  // Records one outcome, frees its slot and then either reports or starts more. With four checks,
  // the first three to end call start, and the fourth builds the page and passes it to done.
  static void ended(const std::shared_ptr<State>& st, size_t i, const delivery::Outcome& o) {
    std::function<void(std::string)> call;
    std::string page;
    {
      std::lock_guard lock(st->mu);
      st->reached[i] = o.status == delivery::Status::answered && o.httpStatus == 200;
      --st->running;
      if (--st->left == 0) {
        page = st->answer();
        call = std::move(st->done);
      }
    }
    // Nothing is left to start when left is zero. The callback runs without the lock.
    if (call) return call(std::move(page));
    start(st);
  }
};

// Decodes the items and counts the checks, but starts none; that is left to run. The agent must
// outlive the checks, as its engine is kept by pointer.
IntegratorChecks IntegratorChecks::prepare(Agent& agent, std::string_view body) {
  IntegratorChecks checks;
  auto& st = *checks.state_;
  st.body = body;
  // Splits the copy in the state, not the argument, since the views must last as long as the
  // checks. The state is held by pointer, so moving the returned object leaves that text where it
  // is.
  st.items = bodyItems(st.body);
  // Must be set before the loop below, because needsCheck looks at it: without a client no item is
  // counted.
  st.client = sharedClient(agent);
  st.engine = &agent.delivery;
  st.scheme = agent.httpMode;
  st.names.reserve(st.items.size());
  st.reached.assign(st.items.size(), 0);
  for (std::string_view text : st.items) {
    auto item = decodeTokenItem(text);
    // The name goes into the webserver's page: escaped, it can only ever be text there.
    st.names.push_back(item ? common::htmlEscape(item->endPointName, common::HtmlQuotes::named)
                            : std::string());
    // For three items of which one is malformed, left becomes 2.
    if (st.needsCheck(item)) ++st.left;
  }
  return checks;
}

IntegratorChecks::IntegratorChecks() : state_(std::make_shared<State>()) {}

// False means that run would start nothing and so would not call done; the page can then be taken
// from answer directly.
bool IntegratorChecks::pending() const { return state_->left > 0; }

// Reads the state without a lock, so it belongs before run or after the last check. If no check
// was needed, every listed item reads as failed, and an empty list gives an empty text.
std::string IntegratorChecks::answer() const { return state_->answer(); }

// Stores done first, since the last check may already end within start. The callback may run on
// this thread or on the one that delivers the outcome.
void IntegratorChecks::run(std::function<void(std::string)> done) {
  state_->done = std::move(done);
  State::start(state_);
}

}  // namespace ardentis::notify
