// Request targets against the agent's route table: path splitting, ":param" and "*any"
// parameters, the trailing-slash redirect, and the query and cookie readers the handlers use.
#include "ardentis/api/router.h"
#include "fuzz_support.h"

using namespace ardentis::api;

namespace {

// The parameter values a handler saw; checked after the run.
struct Seen {
  std::vector<std::pair<std::string, std::string>> params;
};
Seen seen;

Handler recorder(std::vector<std::string> names) {
  return [names = std::move(names)](Context& ctx) {
    for (const auto& n : names) seen.params.emplace_back(n, std::string(ctx.param(n)));
    (void)ctx.query("db");
    (void)ctx.query("key");
    (void)ctx.cookie("jwt");
    ctx.text(200, "ok");
  };
}

const Router& router() {
  static Router r = [] {
    Router t;
    using http::verb;
    t.add(verb::get, "/docs/*any", recorder({"any"}), {}, Exec::Inline);
    t.add(verb::get, "/ping", recorder({}));
    t.add(verb::get, "/api/users", recorder({}));
    t.add(verb::post, "/api/users", recorder({}));
    t.add(verb::get, "/api/users/:username", recorder({"username"}));
    t.add(verb::delete_, "/api/users/:username", recorder({"username"}));
    t.add(verb::get, "/v1/db/:dbname/stats", recorder({"dbname"}));
    t.add(verb::get, "/v1/db/:dbname/bucket/:bucket/key/:key",
          recorder({"dbname", "bucket", "key"}));
    t.add(verb::get, "/v1/db/:dbname/backup", recorder({"dbname"}));
    t.add(verb::post, "/setsetting", recorder({}));
    t.setNotFound({}, [](Context& ctx) { ctx.text(404, "404 page not found"); });
    return t;
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static constexpr http::verb kVerbs[] = {http::verb::get, http::verb::post, http::verb::delete_,
                                          http::verb::patch};
  std::string_view rest = fuzz::asText(data + 1, size - 1);
  // Target first, then an optional Cookie header after a line feed.
  const size_t nl = rest.find('\n');
  const std::string_view target = rest.substr(0, nl);
  const std::string_view cookie = nl == std::string_view::npos ? "" : rest.substr(nl + 1);

  RawRequest req;
  req.method(kVerbs[data[0] & 3]);
  req.target(target);
  if (!cookie.empty() && cookie.find_first_of("\r\n") == std::string_view::npos) {
    req.set(http::field::cookie, cookie);
  }
  seen.params.clear();
  Reply reply = router().handle(req);
  fuzz::check(reply.status != 500, "a handler failed");
  for (const auto& [name, value] : seen.params) {
    // A matched parameter is never empty; "*any" always keeps its leading slash.
    fuzz::check(!value.empty(), "empty path parameter");
    if (name == "any")
      fuzz::check(value.front() == '/', "catch-all without its slash");
    else
      fuzz::check(value.find('/') == std::string::npos, "':param' spans segments");
  }
  return 0;
}
